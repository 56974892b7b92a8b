#pragma once
// With KESTREL_SHOTS set to a folder, a test also saves a window there as a picture of what a person
// sees (run under a real display and desktop palette to see its colours), in Qt's Bulgarian words as
// the program loads them.
#include <QApplication>
#include <QWidget>
#include <QtTest>

#include "ui/gui_application.h"

namespace kestrel::test {

inline void keep_picture(QWidget& window, const QString& name) {
    QByteArray folder = qgetenv("KESTREL_SHOTS");
    if (folder.isEmpty()) return;
    static bool translated = ui::install_qt_translation(*qApp);
    (void)translated;
    bool shown = window.isVisible();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.grab().save(QString::fromUtf8(folder) + "/" + name + ".png"));
    if (!shown) window.hide();
}

}  // namespace kestrel::test
