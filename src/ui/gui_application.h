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

// Qt's own words (the file and folder choosers, standard buttons) in Bulgarian, from Qt's translations
// when they are installed; false when they are not (Qt's English stays).
bool install_qt_translation(QApplication& application);

}  // namespace kestrel::ui
