// The tray's widgets offscreen: icons and theme, the pairing dialog, the window manager's status,
// notifications and pairing dialogs.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "app/appconfig.h"
#include "desktop/app_state.h"
#include "desktop/log_bus.h"
#include "support/test_support.h"
#include "ui/icons.h"
#include "ui/pairing_dialog.h"
#include "ui/theme.h"
#include "ui/window_manager.h"

using namespace kestrel;
using app::Json;

namespace {

// x and y count the image's own pixels from the top-left corner. The whole pixmap is converted on
// each call, which suits a few samples but not a scan.
QColor at(const QPixmap& pixmap, int x, int y) {
    return pixmap.toImage().pixelColor(x, y);
}
// The view's length is passed along because a string_view need not end in a null character.
QColor hex(std::string_view text) {
    return QColor(QString::fromLatin1(text.data(), int(text.size())));
}

app::Job job(std::string action, std::string state, std::string spool_id = "") {
    app::Job j;
    j.id = 1;
    j.action = std::move(action);
    j.state = std::move(state);
    j.state_text = app::state_text(j.state);
    j.spool_id = std::move(spool_id);
    j.title = "faktura.pdf";
    j.printer = "Office";
    j.message = "Сайтът е блокиран";
    return j;
}

}  // namespace

// Qt Test runs the private slots one by one as separate tests. Those for the window manager feed
// events into an AppState and read the outcome from the manager's menu, tray, dialogs and its
// notified signal. They create the data folder, state and bus before the manager, so the manager
// is destroyed first, while what it was given still exists.
class TrayTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Qt Test calls this once before the other slots, so the program directories point at the
    // source tree before a test asks for a picture.
    void initTestCase() {
        app::set_program_dirs(KESTREL_SOURCE_TREE "/resources", KESTREL_SOURCE_TREE, false);
    }

    // ---- icons and theme ----
    void badgeSitsInTheTopLeftCornerOverTheIcon() {
        // The undecorated icon is the reference for pixels the badge must leave alone. Its width
        // is checked because the sample points below assume a picture 256 pixels wide.
        QPixmap plain(QString::fromStdString((app::ASSETS() / "icon-256.png").string()));
        QVERIFY(!plain.isNull());
        QCOMPARE(plain.width(), 256);
        struct Case {
            const char* state;
            std::string_view colour;
        } cases[] = {{"running", "#22c55e"},
                     {"busy", "#f59e0b"},
                     {"error", "#ef4444"},
                     {"stopped", "#9ca3af"},
                     {"no-such-state", "#9ca3af"}};
        // The disc spans 12 to 108, so its centre is 60 and its radius 48; the ring reaches out to
        // 58. x = 15 is 45 from the centre and falls in the disc, while 7 and 112 are 53 and 52
        // away and fall in the ring. The corner (0, 0) is about 85 away, outside both. The unknown
        // state must look like "stopped".
        for (const auto& c : cases) {
            QPixmap badge = ui::state_pixmap(c.state);
            QCOMPARE(at(badge, 60, 60), hex(c.colour));     // the disc's centre
            QCOMPARE(at(badge, 15, 60), hex(c.colour));     // inside the disc (12..108)
            QCOMPARE(at(badge, 7, 60), QColor(Qt::white));  // the white ring (2..12)
            QCOMPARE(at(badge, 112, 60), QColor(Qt::white));
            QCOMPARE(at(badge, 200, 200), at(plain, 200, 200));  // the picture beyond the badge
            QCOMPARE(at(badge, 0, 0), at(plain, 0, 0));          // the corner outside the ring
        }
    }

    void dotFillsItsWholeSquare() {
        // At size 12 the centre is (6, 6) and the disc's radius 6, while the nearest point of the
        // corner pixel is about 7.1 away, so it stays transparent. At the edges only some opacity
        // is asked for, as a smoothed rim covers its pixels partly.
        for (int size : {12, 20, 64}) {
            QPixmap d = ui::dot_pixmap("error", size);
            QCOMPARE(d.width(), size);
            QCOMPARE(at(d, size / 2, size / 2), hex("#ef4444"));
            QCOMPARE(at(d, 0, 0).alpha(), 0);         // corners stay clear
            QVERIFY(at(d, 0, size / 2).alpha() > 0);  // the disc reaches every edge
            QVERIFY(at(d, size - 1, size / 2).alpha() > 0);
        }
        // A state with no colour of its own falls back to grey here too, with the size left to its
        // default.
        QCOMPARE(at(ui::dot_pixmap("nothing"), 6, 6), hex("#9ca3af"));
    }

    void darkThemeBelowLightness128() {
        QPalette saved = QGuiApplication::palette();
        // 128 and 127 lie on either side of the limit; 20 and 240 are clear cases. Hue and
        // saturation stay fixed, so lightness alone decides.
        for (auto [lightness, dark] :
             {std::pair{128, false}, std::pair{127, true}, std::pair{20, true}, std::pair{240, false}}) {
            QPalette p = saved;
            p.setColor(QPalette::Window, QColor::fromHsl(200, 30, lightness));
            // The palette belongs to the whole application, so the theme is asked again after each
            // change, and the saved palette is put back at the end for the tests that follow.
            QGuiApplication::setPalette(p);
            QCOMPARE(ui::is_dark(), dark);
            QCOMPARE(ui::colors().info, dark ? ui::DARK.info : ui::LIGHT.info);
        }
        QGuiApplication::setPalette(saved);
    }

    void hintsOfEmptyFieldsStayReadableOnADarkPalette() {
        QPalette saved = QGuiApplication::palette();
        QPalette dark = saved;
        dark.setColor(QPalette::Base, QColor(20, 22, 24));
        dark.setColor(QPalette::Text, QColor(252, 252, 252));
        // Half-transparent black would vanish on the nearly black Base colour set above.
        QColor light_theme_hint(0, 0, 0, 128);
        dark.setColor(QPalette::PlaceholderText, light_theme_hint);
        QGuiApplication::setPalette(dark);
        ui::keep_placeholders_readable();
        // The repair is made in the application's palette, so it is read back from there. The
        // expected hint is the Text colour, 252 in each channel, at alpha 128: as faint as before,
        // but light instead of dark.
        QColor hint = QGuiApplication::palette().color(QPalette::Active, QPalette::PlaceholderText);
        QCOMPARE(hint, QColor(252, 252, 252, 128));

        QPalette light = saved;  // a hint that already stands out is left as the desktop has it
        light.setColor(QPalette::Base, Qt::white);
        light.setColor(QPalette::PlaceholderText, QColor(120, 120, 120));
        QGuiApplication::setPalette(light);
        ui::keep_placeholders_readable();
        QCOMPARE(QGuiApplication::palette().color(QPalette::PlaceholderText), QColor(120, 120, 120));
        QGuiApplication::setPalette(saved);
    }

    // ---- the pairing dialog ----
    void enterApprovesForGood() {
        // The decided signal carries the origin first and the decision second; the tests below
        // read it by these positions.
        ui::PairingDialog dialog("https://shop.example", "4821");
        QSignalSpy decided(&dialog, &ui::PairingDialog::decided);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The key goes to the dialog itself, not to a chosen button, so this checks what Enter
        // means when the user has selected nothing.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(decided.count(), 1);
        QCOMPARE(decided.at(0).at(0).toString(), QString("https://shop.example"));
        QCOMPARE(decided.at(0).at(1).toString(), QString("always"));
        QVERIFY(!dialog.isVisible());
    }

    void everyButtonGivesItsDecisionOnce() {
        for (const char* decision : {"always", "once", "deny", "block"}) {
            ui::PairingDialog dialog("https://a.example", "1111");
            QSignalSpy decided(&dialog, &ui::PairingDialog::decided);
            dialog.show();
            dialog.button(decision)->click();
            // Closing an unanswered dialog counts as "deny", so without a guard this would add a
            // second, contradictory decision after the click.
            dialog.close();  // a later close adds nothing
            QCOMPARE(decided.count(), 1);
            QCOMPARE(decided.at(0).at(1).toString(), QString(decision));
        }
    }

    void closingOrEscapeDenies() {
        // The two ways out get a fresh dialog each, because a dialog gives its decision only once.
        for (bool escape : {false, true}) {
            ui::PairingDialog dialog("https://a.example", "1111");
            QSignalSpy decided(&dialog, &ui::PairingDialog::decided);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            if (escape)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                dialog.close();
            QCOMPARE(decided.count(), 1);
            QCOMPARE(decided.at(0).at(1).toString(), QString("deny"));
        }
    }

    void closedSilentlyItDecidesNothing() {
        ui::PairingDialog dialog("https://a.example", "1111");
        QSignalSpy decided(&dialog, &ui::PairingDialog::decided);
        dialog.show();
        dialog.close_silently();
        // click() works on a button of a hidden dialog too, so this shows that an answer arriving
        // after the silent close is dropped.
        dialog.button("always")->click();
        QCOMPARE(decided.count(), 0);
        QVERIFY(!dialog.isVisible());
    }

    void theOriginIsShownAsText() {
        // The origin comes from outside and a QLabel can render markup, so the tags must reach the
        // label escaped and be seen as characters.
        ui::PairingDialog dialog("https://x.example/<b>bold</b>", "1234");
        QCOMPARE(dialog.windowTitle(), QString("Velmo Kestrel — нов сайт"));
        QVERIFY(dialog.minimumWidth() >= 480);
        QVERIFY(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
        auto* origin = dialog.findChild<QLabel*>("origin");
        QVERIFY(origin->text().contains("&lt;b&gt;bold&lt;/b&gt;"));
        QVERIFY(dialog.findChild<QLabel*>("code")->text().contains("1234"));
        // The buttons are compared in the order in which the dialog holds them as children, so
        // adding or moving one changes this list.
        QStringList order;
        for (auto* b : dialog.findChildren<QPushButton*>()) order << b->text();
        QCOMPARE(order, (QStringList{"Разреши винаги", "Само този път", "Откажи", "Блокирай"}));
    }

    // ---- the window manager ----
    void menuListsItsEntries() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        ui::WindowManager manager(state, bus);
        QStringList entries;
        // Separators become "-" so that they keep their place in the list. The indices used on the
        // menu count them as well: 0 is the status line, 1 a separator and 2 the entry "Отвори".
        for (auto* a : manager.menu().actions()) entries << (a->isSeparator() ? "-" : a->text());
        QCOMPARE(entries, (QStringList{"Спрян", "-", "Отвори", "Настройки", "Как да използваме", "Дебъг", "-",
                                       "За нас", "Изход"}));
        QVERIFY(!manager.menu().actions()[0]->isEnabled());
        QVERIFY(manager.menu().actions()[2]->font().bold());
    }

    void theDisabledStatusLineKeepsItsDotsColour() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        ui::WindowManager manager(state, bus);
        // The events are handled within the call, so the menu can be read straight afterwards
        // without running the event loop.
        state.on_event("state", Json{{"state", "running"}, {"message", "ws://localhost:8765"}});
        QAction* line = manager.menu().actions()[0];
        QVERIFY(!line->isEnabled());
        // Qt greys an icon for the disabled mode unless it is given a picture for that mode. The
        // status line is disabled, so the green must be present in exactly this variant.
        QPixmap shown = line->icon().pixmap(QSize(12, 12), QIcon::Disabled);
        // The centre comes from the pixmap's real size, which can differ from the 12 by 12 asked
        // for on a scaled screen.
        QCOMPARE(at(shown, shown.width() / 2, shown.height() / 2), hex("#22c55e"));
    }

    void statusFollowsTheServerAndAFailureNotifiesOnce() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        ui::WindowManager manager(state, bus);
        QSignalSpy notified(&manager, &ui::WindowManager::notified);

        // The status text joins two events: the printer count comes from this array of two, and
        // port 8765 from the address in the state message below.
        state.on_event("printers", Json::array({Json{{"name", "A"}}, Json{{"name", "B"}}}));
        state.on_event("state", Json{{"state", "running"}, {"message", "ws://localhost:8765"}});
        QCOMPARE(manager.status_text(), QString("Работи · 2 принтера · порт 8765"));
        QCOMPARE(manager.icon_state(), QString("running"));
        QCOMPARE(manager.tray().toolTip(), QString("Velmo Kestrel\nРаботи · 2 принтера · порт 8765"));

        // A job in progress changes the icon only; the status line keeps its text.
        state.on_event("job", app::to_json(job("print", "printing")));
        QCOMPARE(manager.icon_state(), QString("busy"));
        QCOMPARE(manager.menu().actions()[0]->text(), QString("Работи · 2 принтера · порт 8765"));

        state.on_event("state", Json{{"state", "error"}, {"message", "Портът 8765 е зает"}});
        // The same failure reported again must stay quiet. The single notification counted below
        // also shows that neither the running state nor the printing job raised one.
        state.on_event("state", Json{{"state", "error"}, {"message", "Портът 8765 е зает"}});
        QCOMPARE(manager.status_text(), QString("Грешка: Портът 8765 е зает"));
        QCOMPARE(notified.count(), 1);
        QCOMPARE(notified.at(0).at(1).toString(), QString("Сървърът не тръгна: Портът 8765 е зает"));
        QCOMPARE(notified.at(0).at(2).toInt(), int(QSystemTrayIcon::Critical));

        state.on_event("state", Json{{"state", "stopped"}, {"message", ""}});
        QCOMPARE(manager.status_text(), QString("Спрян"));
        state.on_event("state", Json{{"state", "error"}, {"message", "пак"}});
        QCOMPARE(notified.count(), 2);  // a failure after a recovery notifies again
    }

    // A job with a spool id is followed, so "sent" is not yet its outcome: with id "17" it stays
    // silent at "sent" and notifies at "printed". Without an id "sent" is the last news to expect,
    // so it notifies then. A refused connection falls under the failure setting, not one of its
    // own.
    void jobsNotifyByTheirOutcome() {
        struct Case {
            const char* why;
            app::Job job;
            bool notify_success, notify_error;
            QString title, text;  // empty title: no notification
        } cases[] = {
            {"unfollowed job tells at sent", job("print", "sent"), true, true, "Velmo Kestrel",
             "Изпратено: faktura.pdf → Office"},
            {"followed job waits for printed", job("print", "sent", "17"), true, true, "", ""},
            {"followed job tells at printed", job("print", "printed", "17"), true, true, "Velmo Kestrel",
             "Отпечатано: faktura.pdf → Office"},
            {"success notifications off", job("print", "printed"), false, true, "", ""},
            {"a failed job", job("print", "error"), false, true, "Velmo Kestrel — Грешка",
             "Сайтът е блокиран"},
            {"a refused site", job("connect", "denied"), false, true, "Velmo Kestrel — Отказан достъп",
             "Сайтът е блокиран"},
            {"failure notifications off", job("connect", "denied"), false, false, "", ""},
            {"other actions say nothing", job("status", "error"), true, true, "", ""},
        };
        for (auto& c : cases) {
            // Each case gets its own data folder, so no settings carry over. They are saved before
            // the manager is made and hold from its first moment.
            test::IsolatedData data;
            app::Config config = app::DEFAULT_CONFIG();
            config["notify_success"] = c.notify_success;
            config["notify_error"] = c.notify_error;
            app::save_config(config);
            desktop::AppState state;
            desktop::LogBus bus;
            ui::WindowManager manager(state, bus);
            QSignalSpy notified(&manager, &ui::WindowManager::notified);
            state.on_event("job", app::to_json(c.job));
            if (c.title.isEmpty()) {
                QVERIFY2(notified.count() == 0, c.why);
            } else {
                // The reason is printed on failure because the cases share these lines and could
                // not be told apart otherwise.
                QVERIFY2(notified.count() == 1, c.why);
                QCOMPARE(notified.at(0).at(0).toString(), c.title);
                QCOMPARE(notified.at(0).at(1).toString(), c.text);
            }
        }
    }

    void oneDialogPerOriginClosedSilentlyByTheServer() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        ui::WindowManager manager(state, bus);
        QSignalSpy notified(&manager, &ui::WindowManager::notified);
        Json request{{"id", 1}, {"origin", "https://shop.example"}, {"code", "4821"}};
        state.on_event("pairing", request);
        // The repeated request must neither open a second dialog nor notify again.
        state.on_event("pairing", request);
        // A QPointer turns null when its object is deleted, so the test can watch for the deletion
        // without holding a dangling pointer.
        QPointer<ui::PairingDialog> dialog = manager.pairing("https://shop.example");
        QVERIFY(dialog);
        QCOMPARE(dialog->code(), QString("4821"));
        QCOMPARE(notified.count(), 1);
        QCOMPARE(notified.at(0).at(1).toString(),
                 QString("https://shop.example иска да печата — потвърди в прозореца"));
        QSignalSpy decided(dialog.data(), &ui::PairingDialog::decided);
        state.on_event("pairing_closed", Json{{"origin", "https://shop.example"}});
        QCOMPARE(decided.count(), 0);
        // The manager forgets the dialog at once, while the object itself may go later, when the
        // event loop runs; that is why the next check retries.
        QVERIFY(!manager.pairing("https://shop.example"));
        QTRY_VERIFY(!dialog);  // gone with the close

        // A new request after that opens a new dialog; its answer is stored.
        state.on_event("pairing", request);
        manager.pairing("https://shop.example")->button("block")->click();
        QVERIFY(!manager.pairing("https://shop.example"));
        // The configuration is loaded anew, so the answer must have been saved and not merely kept
        // in the manager.
        QCOMPARE(app::load_config()["blocked_origins"], Json({"https://shop.example"}));
    }

    void windowsAreMadeOnceAndKept() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        ui::WindowManager manager(state, bus);
        QWidget* first = manager.open("status");
        QVERIFY(first && first->isVisible());
        QCOMPARE(first->windowTitle(), QString("Velmo Kestrel — Състояние"));
        // Closing only hides the window. The pointer stays valid, and opening the same name gives
        // back the same widget.
        first->close();
        QVERIFY(!first->isVisible());
        QCOMPARE(manager.open("status"), first);
        QCOMPARE(manager.open("nothing"), nullptr);
    }

    void answeringNoToQuitLeavesEverythingRunning() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        ui::WindowManager manager(state, bus);
        int asked = 0;
        // The question is replaced by a function that answers no, so no box waits for a user.
        manager.confirm_quit = [&] {
            ++asked;
            return false;
        };
        // Quit is reached as the last entry of the menu, so an entry added after it would break
        // this test.
        manager.menu().actions().last()->trigger();
        QCOMPARE(asked, 1);
        // A desktop without a system tray cannot show the icon, so its visibility is required only
        // where there is one.
        QVERIFY(manager.tray().isVisible() || !QSystemTrayIcon::isSystemTrayAvailable());
    }
};

// This supplies main() with the application object that widgets need. The class is declared in a
// .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TrayTest)
#include "tray_qtest.moc"
