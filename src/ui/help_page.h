#pragma once
// The user manual of the help window as rich text: how the program works, first steps, the print
// engines, the browser script and the WebSocket protocol for programmers, hot folders, the debug window
// and common problems. Built from the port and colours it is given, so a changed port or theme shows
// the next time it is built. Pure: no state, any thread.
#include <QString>

#include "ui/theme.h"

namespace kestrel::ui {

QString help_page(int port, const Palette& palette);

// The two code examples as plain text (the page shows them HTML-escaped).
QString help_js_example(int port);
QString help_ws_example(int port);

}  // namespace kestrel::ui
