#pragma once
// The question a ready update raises: install now (the program restarts by itself) or later.
#include <QString>

#include "app/appconfig.h"

class QMessageBox;

namespace kestrel::desktop {
class UpdaterLink;
}

namespace kestrel::ui {

// The box's text for an offer record (version, mandatory).
QString update_text(const app::Json& offer);
// The box, not yet shown: information icon, "Обнови сега" (accept) and "По-късно" (reject).
QMessageBox* make_update_box(const app::Json& offer);
// Shows the box modally; "Обнови сега" installs with restart, any other end postpones.
void ask_update(desktop::UpdaterLink& updater, const app::Json& offer);

}  // namespace kestrel::ui
