// The settings window offscreen over a real configuration file: what it shows for stored values, what
// it writes, the keys it keeps, the sites it adds and a write that fails. With KESTREL_SHOTS set to a
// folder, its tabs are also saved there as pictures.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "desktop/app_state.h"
#include "keep_picture.h"
#include "next_modal.h"
#include "support/test_support.h"
#include "ui/folder_dialog.h"
#include "ui/settings_window.h"

using namespace kestrel;
using app::Config;
using app::Json;

namespace {

// Overlays only the top-level keys it is given on the defaults, so an object such as
// "printer_engines" replaces the default one whole. Tests call it before they build the AppState,
// which then starts from this file.
void write_config(Json values) {
    Config c = app::DEFAULT_CONFIG();
    for (auto& [k, v] : values.items()) c[k] = v;
    app::save_config(c);
}

// Reads the file itself rather than the state's copy, so that a check on the result shows what
// save() really put on disk.
Json stored() {
    return Json::parse(test::read_text(app::config_path()));
}

}  // namespace

// In these tests the IsolatedData comes first, then the file, then the AppState, then the window.
// Locals are destroyed in reverse, so the window goes before the state it was built on, and the
// state before the data folder.
class SettingsTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // The stored numbers lie below what the window allows: 3 days becomes 7 and port 80 becomes
    // 1024. The unknown access mode falls back to "ask". Saving with no edit must write these
    // corrected values, not the ones first read.
    void shows_stored_values_within_their_ranges_and_saves_them_so() {
        test::IsolatedData data;
        write_config({{"host", "::"},
                      {"print_engine", "sumatra"},
                      {"history_days", 3},
                      {"port", 80},
                      {"access_mode", "weird"},
                      {"allowed_origins", {"https://B.example", "https://a.example"}}});
        desktop::AppState state;
        ui::SettingsWindow w(state);
        w.load();
        QVERIFY(w.network->isChecked());
        // The stored engine ends on the first entry. The check after saving compares with that
        // entry's own data, so it holds whatever engine is listed first.
        QCOMPARE(w.engine->currentIndex(), 0);
        QCOMPARE(w.history_days->value(), 7);
        QCOMPARE(w.port->value(), 1024);
        QCOMPARE(w.access_mode->currentData().toString(), QString("ask"));
        QCOMPARE(w.allowed->count(), 2);
        QVERIFY(
            w.engine_hint->text().endsWith("За отделен принтер: Отвори → Принтери → „Начин за избрания“."));
        QVERIFY(w.save());
        Json s = stored();
        // The box can only say open or not, so "::" is not kept as typed: ticked is written as one
        // fixed form.
        QCOMPARE(s["host"].get<std::string>(), std::string("0.0.0.0"));
        QCOMPARE(s["print_engine"].get<std::string>(), w.engine->itemData(0).toString().toStdString());
        QCOMPARE(s["history_days"].get<int>(), 7);
        QCOMPARE(s["port"].get<int>(), 1024);
        QCOMPARE(s["access_mode"].get<std::string>(), std::string("ask"));
        // Stored as shown, in their order (the file was read normalised).
        QCOMPARE(s["allowed_origins"].dump(), std::string("[\"https://b.example\",\"https://a.example\"]"));

        // A single network address does not count as open to the network. The box is cleared, and
        // the next save writes localhost in its place, even though the user touched nothing.
        Config other = state.config();
        other["host"] = "192.168.1.5";
        state.apply_config(other);
        w.load();
        QVERIFY(!w.network->isChecked());
        QVERIFY(w.save());
        QCOMPARE(stored()["host"].get<std::string>(), std::string("localhost"));
    }

    void its_tabs_are_pictured_on_request() {
        if (qEnvironmentVariableIsEmpty("KESTREL_SHOTS")) QSKIP("KESTREL_SHOTS names no folder");
        test::IsolatedData data;
        write_config({{"allowed_origins", {"https://shop.example", "https://labels.example"}}});
        desktop::AppState state;
        ui::SettingsWindow w(state);
        w.load();
        w.resize(760, 620);
        const char* names[] = {"general", "access", "print", "queue", "folders"};
        // The second bound keeps the index inside the five names if the window gains a tab.
        for (int i = 0; i < w.tabs->count() && i < 5; ++i) {
            w.tabs->setCurrentIndex(i);
            // The window is hidden here, so each call shows it, grabs it and hides it again. A
            // failed check inside the helper returns from the helper only, and the loop goes on to
            // the next tab.
            test::keep_picture(w, QString("settings-") + names[i]);
        }
    }

    // Three sorts of value must come through one save: keys the window does not show, a key added
    // to the file after load(), and the window's own edits.
    void keeps_settings_it_does_not_show_and_hand_edits_made_while_open() {
        test::IsolatedData data;
        write_config({{"debug", true}, {"cache_max_mb", 700}, {"printer_engines", {{"P", "ipp"}}}});
        desktop::AppState state;
        ui::SettingsWindow w(state);
        w.load();
        // The user edits the file by hand while the window is open.
        Json hand = stored();
        // Added after load(), so neither the window nor the state had it when they read the file.
        // It survives because save() takes in the file as it stands at that moment.
        hand["update_idle_minutes"] = 42;
        test::write_text(app::config_path(), hand.dump(2));
        w.notify_success->setChecked(true);
        w.folders->set_folders({Json{{"path", "/in"}, {"copies", 2}}});
        QVERIFY(w.save());
        Json s = stored();
        QCOMPARE(s["debug"].get<bool>(), true);
        QCOMPARE(s["cache_max_mb"].get<int>(), 700);
        QCOMPARE(s["printer_engines"], (Json{{"P", "ipp"}}));
        QCOMPARE(s["update_idle_minutes"].get<int>(), 42);
        QCOMPARE(s["notify_success"].get<bool>(), true);
        // Compared whole, so that "copies" must come through beside the path.
        QCOMPARE(s["hot_folders"], (Json::array({Json{{"path", "/in"}, {"copies", 2}}})));
    }

    void a_file_that_did_not_parse_is_kept_aside_when_saving() {
        test::IsolatedData data;
        std::filesystem::create_directories(app::config_path().parent_path());
        // The doubled comma makes the text invalid JSON, which is what sends save() down the path
        // that sets the old file aside.
        test::write_text(app::config_path(), "{\"port\": 9000,, oops");
        desktop::AppState state;
        ui::SettingsWindow w(state);
        w.load();
        QVERIFY(w.save());
        std::vector<std::string> aside;
        for (const auto& e : std::filesystem::directory_iterator(app::config_path().parent_path()))
            if (e.path().filename().string().rfind("config.json.broken-", 0) == 0)
                aside.push_back(e.path().string());
        // Checked before aside[0] is read: a failing QCOMPARE returns from the test, so the index
        // is never used on an empty list.
        QCOMPARE(aside.size(), std::size_t(1));
        QCOMPARE(test::read_text(aside[0]), std::string("{\"port\": 9000,, oops"));
        QVERIFY(stored().is_object());
    }

    void cancelled_edits_do_not_reach_the_configuration() {
        test::IsolatedData data;
        write_config({{"hot_folders", Json::array({Json{{"path", "/a"}}})}});
        desktop::AppState state;
        ui::SettingsWindow w(state);
        // Shown rather than loaded by hand, because showing the window is what reads the settings;
        // the second show() below depends on this.
        w.show();
        w.folders->set_folders({});
        w.port->setValue(2000);
        w.reject();
        w.show();  // shown again: loaded afresh
        QCOMPARE(w.folders->folders().size(), std::size_t(1));
        QVERIFY(w.port->value() != 2000);
        // The file still holds its one folder, so neither the edits nor reject() wrote anything.
        QCOMPARE(stored()["hot_folders"].size(), std::size_t(1));
        w.hide();
    }

    void adds_sites_normalised_once_and_refuses_null() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::SettingsWindow w(state);
        w.load();
        struct Case {
            const char* typed;
            int count;
            const char* last;
        };
        // The cases share one list, so each count is a running total. The second is the first site
        // again without case or spaces and stays at 1; the third brings it to 2; blank text adds
        // nothing and is no error. An empty `last` skips the text check.
        for (auto c :
             {Case{"  MAGAZIN.Example/ ", 1, "https://magazin.example"}, Case{"magazin.example", 1, ""},
              Case{"http://Local.test:8080", 2, "http://local.test:8080"}, Case{"   ", 2, ""}}) {
            QCOMPARE(w.add_origin_text(w.allowed, c.typed), QString());
            QCOMPARE(w.allowed->count(), c.count);
            if (*c.last) QCOMPARE(w.allowed->item(c.count - 1)->text(), QString(c.last));
        }
        // The refusal comes back as the returned message, where an accepted entry returns an empty
        // string.
        QVERIFY(w.add_origin_text(w.blocked, "null").startsWith("„null“ (страница, отворена като файл)"));
        QCOMPARE(w.blocked->count(), 0);
    }

    void addresses_shown_to_the_user_name_the_configured_port() {
        // The second port differs from the default, so a text with the default port written into
        // it would fail on that pass.
        for (int port : {app::DEFAULT_PORT, 9123}) {
            test::IsolatedData data;
            write_config({{"port", port}});
            desktop::AppState state;
            ui::SettingsWindow w(state);
            w.load();
            QString local = QString("ws://localhost:%1/?token=…").arg(port);
            QVERIFY2(w.local_hint->text().contains(local), qPrintable(w.local_hint->text()));
            QString page = QString("http://localhost:%1/").arg(port);
            QVERIFY(w.add_origin_text(w.allowed, "null").contains(page));
        }
    }

    void a_write_that_fails_is_reported_and_keeps_the_window_open() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::SettingsWindow w(state);
        w.show();
        std::filesystem::remove(app::config_path());
        // A folder cannot be overwritten as a file, so the write fails whatever rights the user
        // running the test has.
        std::filesystem::create_directories(app::config_path());  // a folder where the file should be
        w.notify_success->setChecked(true);
        QString warned;
        // Set up before save(), which does not return while its message box is open; a step
        // prepared afterwards would come too late.
        test::close_next_modal(&warned);
        QVERIFY(!w.save());
        QVERIFY(warned.startsWith("Настройките не се записаха:\n"));
        QVERIFY(w.isVisible());
        QVERIFY(w.notify_success->isChecked());
        // The default covers a missing key. The state must not take the new value when the file
        // did not, or the two would disagree.
        QCOMPARE(state.config().value("notify_success", false), false);
        w.hide();
    }

    void renewing_the_token_after_yes_replaces_it() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::SettingsWindow w(state);
        std::string old = app::local_token();
        QCOMPARE(w.token->text().toStdString(), old);
        QCOMPARE(w.token->echoMode(), QLineEdit::Password);
        // Polls by itself instead of using close_next_modal(), because closing the box would not
        // answer Yes. It must be running before renew_token(), which waits inside the box.
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                timer->stop();
                timer->deleteLater();
                box->button(QMessageBox::Yes)->click();
            }
        });
        timer->start(10);
        w.renew_token();
        QVERIFY(app::local_token() != old);
        // The field must follow the new token at once, without another load().
        QCOMPARE(w.token->text().toStdString(), app::local_token());
    }
};

QTEST_MAIN(SettingsTest)
#include "settings_window_qtest.moc"
