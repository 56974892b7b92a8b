// The moc output of the updater interface is built with this unit.
#include "desktop/updater_link.h"
