#include "ui/gui_application.h"

#include "maintenance/vigil.h"

namespace kestrel::ui {

bool GuiApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        maintenance::vigil::unhandled_error(std::current_exception());
        return false;
    }
}

}  // namespace kestrel::ui
