#pragma once
// The Qt application of the tray mode: an error that escapes a GUI event handler is logged, shown
// through the error hooks' callback and the event loop goes on.
#include <QApplication>

namespace kestrel::ui {

class GuiApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace kestrel::ui
