/*
 * Stops exceptions from event handlers before they pass through Qt's event loop, which is not
 * built to carry them, and loads Qt's own translated texts.
 */
#include "ui/gui_application.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "maintenance/vigil.h"

namespace kestrel::ui {

bool GuiApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        maintenance::vigil::unhandled_error(std::current_exception());
        // False reports the event as not handled.
        return false;
    }
}

bool install_qt_translation(QApplication& application) {
    auto* words = new QTranslator(&application);
    if (!words->load(QLocale(QLocale::Bulgarian, QLocale::Bulgaria), "qtbase", "_",
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete words;
        return false;
    }
    // Installing does not transfer ownership; the application deletes the translator as its
    // parent.
    return QApplication::installTranslator(words);
}

}  // namespace kestrel::ui
