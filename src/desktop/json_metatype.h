#pragma once
// The JSON record as a Qt meta-type, so queued signals can carry it.
//
// On Windows QDebug declares a stream operator for the system's MSG, whose struct is only forward
// declared there; the meta-type's check for a debug stream operator then weighs nlohmann's implicit
// conversion to that incomplete struct, which is a hard error. With the system's headers included
// first the struct is complete and the conversion is simply not viable.
#ifdef _WIN32
// winsock2.h first: windows.h alone brings the old winsock.h, which Boost.Asio refuses to follow.
#include <winsock2.h>
#include <windows.h>
#endif
#include <QMetaType>

#include "app/appconfig.h"

Q_DECLARE_METATYPE(kestrel::app::Json)
