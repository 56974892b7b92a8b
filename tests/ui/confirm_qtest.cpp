// The program's yes/no question: Bulgarian buttons, and which answer each way of closing it gives; Qt's
// own dialogs (the folder chooser) speak Bulgarian too where Qt's translations are installed.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "ui/confirm.h"
#include "ui/gui_application.h"

using namespace kestrel;

namespace {

// Asks, and answers the box with `act` once it is up.
bool answered(bool default_yes, std::function<void(QMessageBox&)> act) {
    // Armed before the question because confirm blocks until it is answered; the zero timer fires
    // inside the box's own event loop.
    QTimer::singleShot(0, [act] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Aborts the run, since without a box there is nothing for act to answer.
        if (!box) qFatal("no question box");
        act(*box);
    });
    return ui::confirm(nullptr, "Да изтрия ли историята?", default_yes);
}

void press(QMessageBox& box, QMessageBox::StandardButton which) {
    box.button(which)->click();
}

}  // namespace

class ConfirmTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void theButtonsSpeakBulgarian() {
        answered(true, [](QMessageBox& box) {
            QStringList texts;
            for (auto* b : box.buttons()) texts << b->text();
            // The order of the buttons depends on the platform's style, so the texts are sorted
            // before comparing.
            texts.sort();
            QCOMPARE(texts, (QStringList{"Да", "Не"}));
            QCOMPARE(box.text(), QString("Да изтрия ли историята?"));
            press(box, QMessageBox::No);
        });
    }

    // Return follows the default, so it gives yes with default_yes and no without it. Escape gives
    // no even where yes is the default.
    void eachWayOfClosingGivesItsAnswer() {
        QVERIFY(answered(true, [](QMessageBox& box) { press(box, QMessageBox::Yes); }));
        QVERIFY(!answered(true, [](QMessageBox& box) { press(box, QMessageBox::No); }));
        QVERIFY(!answered(true, [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }));
        QVERIFY(answered(true, [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }));
        QVERIFY(!answered(false, [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }));
    }

    void qtsOwnDialogsSpeakBulgarian() {
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!ui::install_qt_translation(*app)) {
            // A missing translation normally skips the test; with KESTREL_REQUIRE_PEERS set to 1
            // it fails, so a complete setup cannot skip it silently.
            if (qgetenv("KESTREL_REQUIRE_PEERS") == "1") QFAIL("Qt's Bulgarian translation is not installed");
            QSKIP("Qt's Bulgarian translation is not installed");
        }
        // Asks for one of Qt's own texts, in its own context, to prove that the translator is
        // really in use.
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QString("Преглед на:"));
    }
};

QTEST_MAIN(ConfirmTest)
#include "confirm_qtest.moc"
