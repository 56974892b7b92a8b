// The about window offscreen: its contact links, and its update group over a real updater that asks a
// release service on a loopback port, offering a build signed with a key pair made for the test.
#include <QLabel>
#include <QPushButton>
#include <QtTest>
#include <mutex>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "desktop/app_state.h"
#include "desktop/updater.h"
#include "maintenance/release_keys.h"
#include "maintenance/release_verify.h"
#include "maintenance/update_install.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "ui/about_window.h"
#include "ui/theme.h"

using namespace kestrel;
namespace fs = std::filesystem;
using maintenance::Json;

namespace {

// Both scripts write their version mark and arguments to a file named "started" beside themselves,
// so a test can tell which one ran and how it was called.
const std::string OLD_PROGRAM = "#!/bin/sh\necho old \"$@\" > \"$(dirname \"$0\")/started\"\n";
const std::string NEW_PROGRAM = "#!/bin/sh\necho 2.2 \"$@\" > \"$(dirname \"$0\")/started\"\n";

// The release service and an updater of a small "program" in a temporary folder, which starts at
// version 2.1.0. The service offers 2.2, signed with the test's key unless `foreign_key`.
class Release {
  public:
    // Only keys_ gives the updater its public key, so an offer signed by `other` fails the
    // signature check while its digest and size still match. With service false the server runs
    // all the same but the updater gets an empty base_url, so asked() can show that no request
    // came.
    explicit Release(bool foreign_key = false, bool service = true)
        : server_([this](const test::SeenRequest& r) { return answer(r); }),
          program_(dir_.path() / "kestrel") {
        app::write_file_atomic(program_, OLD_PROGRAM);
        // The file has to be executable, because the restart test really runs the program at this
        // path.
        fs::permissions(program_, fs::perms(0755));
        test::KeyPair other;
        offer_ = signed_offer(foreign_key ? other : keys_);
        desktop::UpdaterSettings s;
        s.base_url = service ? server_.url("") : "";
        s.public_key = keys_.public_base64();
        s.executable = program_;
        s.running_version = "2.1.0";
        // An hour is far longer than the waits in these tests, so the checks they observe are the
        // ones they ask for.
        s.poll_interval = std::chrono::hours(1);
        // Counts the request to end instead of ending, since the process here is the test itself.
        s.end_process = [this] { ++ended; };
        updater = std::make_unique<desktop::Updater>([] { return true; }, [] {}, std::move(s));
    }

    // Looks for the release description only; a request for the download under /files/ does not
    // count.
    bool asked() const {
        for (const auto& r : server_.requests())
            if (r.target == "/kestrel_linux/latest.json") return true;
        return false;
    }
    // The path comes from the program's own rule, so a test that spoils the download hits the file
    // the updater will install from.
    fs::path downloaded() const { return maintenance::download_target(program_); }
    std::string program_text() const { return app::read_file(program_).value_or(""); }
    // What the restarted program noted of its start.
    std::string started() const { return app::read_file(dir_.path() / "started").value_or(""); }

    std::unique_ptr<desktop::Updater> updater;
    int ended = 0;

  private:
    // The digest is taken from a short-lived file with the same bytes that answer() serves. The
    // signature covers app code, version, digest and size together, so changing one of these here
    // without signing again makes the offer invalid. Needs server_ for the URL, hence the call
    // from the constructor's body.
    Json signed_offer(const test::KeyPair& key) const {
        fs::path file = dir_.path() / "release";
        app::write_file_atomic(file, NEW_PROGRAM);
        std::string sha = maintenance::file_digest(file).sha256;
        fs::remove(file);
        std::string message =
            maintenance::release_message(maintenance::APP_CODE(), "2.2", sha, NEW_PROGRAM.size());
        return Json{{"version", "2.2"},
                    {"download_url", server_.url("/files/kestrel-2.2")},
                    {"sha256", sha},
                    {"size", NEW_PROGRAM.size()},
                    {"signature", test::base64(key.sign(message))},
                    {"mandatory", false},
                    {"changelog", "по-бързо"}};
    }

    // Serves the offer wrapped in an "offer" object, the new program for whatever name stands
    // under /files/, and 404 for the rest. It reads offer_, which the constructor fills before it
    // creates the updater.
    test::Answer answer(const test::SeenRequest& r) {
        if (r.target == "/kestrel_linux/latest.json")
            return {200, {{"Content-Type", "application/json"}}, Json{{"offer", offer_}}.dump()};
        if (r.target.starts_with("/files/"))
            return {200, {{"Content-Type", "application/octet-stream"}}, NEW_PROGRAM};
        return {404, {}, ""};
    }

    test::TempDir dir_;
    test::KeyPair keys_;
    Json offer_;
    test::HttpServer server_;
    fs::path program_;
};

QLabel* update_label(QWidget& w) {
    return w.findChild<QLabel*>("update_label");
}
bool shown(QWidget& w, const char* button) {
    // isHidden() reports the button's own state, so the answer does not depend on whether the
    // window is on screen, as isVisible() would. The name must belong to an existing button, as
    // the pointer is not checked.
    return !w.findChild<QPushButton*>(button)->isHidden();
}

// Compared with the label's whole text, markup included, so a change of wording or tags in the
// window has to be repeated here.
const QString DOWNLOADED =
    "<b>Новата версия 2.2 е свалена</b> — ще се сложи при изход или когато няма печат.";

}  // namespace

// Qt Test runs the private slots in the order they are declared. The tests with a Release declare
// it before the state and the window, so the window goes first at the end of the scope and the
// updater outlives both users of its raw pointer.
class AboutWindowTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Runs once, before the first test. The next two tests make no IsolatedData, so they run with
    // these folders of the source tree.
    void initTestCase() {
        app::set_program_dirs(KESTREL_SOURCE_TREE "/resources", KESTREL_SOURCE_TREE, false);
    }

    void contactLinks() {
        struct Case {
            QString got, want;
        };
        const QList<Case> cases = {
            {ui::map_link("ул. Витоша 12, София"),
             "https://www.google.com/maps/search/?api=1&query=ул.+Витоша+12,+София"},
            {ui::map_link("Sofia"), "https://www.google.com/maps/search/?api=1&query=Sofia"},
            {ui::phone_link("+359 2 123 45 67"), "tel:+35921234567"},
            {ui::phone_link("(02) 123-45-67"), "tel:021234567"},
            {ui::mail_link("office@velmo.example"), "mailto:office@velmo.example"},
            {ui::site_text("https://velmo.example"), "velmo.example"},
            {ui::site_text("http://velmo.example"), "http://velmo.example"},
        };
        for (const auto& c : cases) QCOMPARE(c.got, c.want);
    }

    void theWindowShowsTheProgramAndItsMaker() {
        ui::AboutWindow window;
        QCOMPARE(window.windowTitle(), QString("Velmo Kestrel — За нас"));
        QCOMPARE(window.width(), 460);
        QVERIFY(!window.findChild<QLabel*>("logo")->pixmap().isNull());
        QCOMPARE(window.findChild<QLabel*>("logo")->pixmap().width(), 300);
        QString intro = window.findChild<QLabel*>("intro")->text();
        // Taken from the program's constant, so raising the version needs no change here.
        QVERIFY(intro.contains("Версия " + QString::fromUtf8(app::APP_VERSION.data())));
        QVERIFY(intro.contains("Директен печат от уеб сайтове към принтерите на този компютър."));
        QString contacts = window.findChild<QLabel*>("contacts")->text();
        QVERIFY2(contacts.contains("href=\"" + ui::phone_link(app::CONTACTS.phone) + "\""),
                 qPrintable(contacts));
        QVERIFY(contacts.contains("href=\"https://velmo.example\">velmo.example</a>"));
        QString author = window.findChild<QLabel*>("author")->text();
        QVERIFY(author.contains("Разработчик: <b>"));
        QVERIFY(author.contains(QString::number(QDate::currentDate().year())));
    }

    // Without an updater (none at all, or the stand-in of a build without a release service).
    void withoutAnUpdaterTheLineIsADash() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::NoUpdates none;
        state.set_updater(&none);
        // The cast gives both list elements one type, which the loop needs to deduce it. The first
        // pass has no state at all, the second a state whose updater is NoUpdates.
        for (desktop::AppState* s : {static_cast<desktop::AppState*>(nullptr), &state}) {
            ui::AboutWindow window(s);
            window.show();
            QCOMPARE(update_label(window)->text(), QString("—"));
            // The button stays clickable without an updater, and the click must neither crash on
            // the null state nor change the dash.
            QTest::mouseClick(window.findChild<QPushButton*>("check_now"), Qt::LeftButton);
            QCOMPARE(update_label(window)->text(), QString("—"));
            QVERIFY(!shown(window, "apply_now"));
        }
    }

    void nothingOfferedLeavesTheLabelEmpty() {
        test::IsolatedData data;
        Release release;
        desktop::AppState state;
        state.set_updater(release.updater.get());
        ui::AboutWindow window(&state);
        window.show();
        // Empty, unlike the dash above: an updater exists but has nothing to tell yet.
        QCOMPARE(update_label(window)->text(), QString());
        QVERIFY(shown(window, "check_now"));
        QVERIFY(!shown(window, "apply_now"));
    }

    // A build without a release service: the check asks nothing and the line does not stay at
    // "Проверява се…".
    void checkingWithoutAServiceReturnsToTheRecord() {
        test::IsolatedData data;
        Release release(/*foreign_key=*/false, /*service=*/false);
        desktop::AppState state;
        state.set_updater(release.updater.get());
        ui::AboutWindow window(&state);
        window.show();
        QTest::mouseClick(window.findChild<QPushButton*>("check_now"), Qt::LeftButton);
        // Compared without waiting, so the label must already have left the "checking" text when
        // the click returns.
        QCOMPARE(update_label(window)->text(), QString());
        QVERIFY(!release.asked());
    }

    void aRefusedDownloadShowsWhyInTheErrorColour() {
        test::IsolatedData data;
        Release release(/*foreign_key=*/true);
        desktop::AppState state;
        state.set_updater(release.updater.get());
        ui::AboutWindow window(&state);
        window.show();
        QTest::mouseClick(window.findChild<QPushButton*>("check_now"), Qt::LeftButton);
        // The check, the download and the refusal need the event loop, which QTRY_VERIFY keeps
        // running until the reason appears or its time is up.
        QTRY_VERIFY(!release.updater->rejected().isEmpty());
        // The reason is taken from the updater, so this checks how it is shown, not its wording.
        // It is escaped because the label holds markup, and both values go into one arg() call so
        // that a "%1" inside the reason would not be replaced in turn.
        const QString want = QString(
                                 "<span style=\"color:%1\">Обновяването е спряно — %2</span><br>Има нова "
                                 "версия 2.2 — сваля се…")
                                 .arg(QString::fromUtf8(ui::colors().error.data()),
                                      release.updater->rejected().toHtmlEscaped());
        QCOMPARE(update_label(window)->text(), want);
        QVERIFY(!shown(window, "apply_now"));
    }

    // "Провери сега" says so at once and asks the service; the download follows the answer; a release
    // spoiled on disk after its check is refused at "Обнови сега" and the refusal shows.
    void checkDownloadAndAFailedInstall() {
        test::IsolatedData data;
        Release release;
        desktop::AppState state;
        state.set_updater(release.updater.get());
        ui::AboutWindow window(&state);
        window.show();
        QTest::mouseClick(window.findChild<QPushButton*>("check_now"), Qt::LeftButton);
        // No waiting here: the click itself has to set this text, before an answer is handled.
        QCOMPARE(update_label(window)->text(), QString("Проверява се…"));
        QTRY_VERIFY(release.asked());
        QTRY_COMPARE(update_label(window)->text(), DOWNLOADED);
        QVERIFY(shown(window, "apply_now"));

        // The download has already passed its check, as the text above shows. Replacing its bytes
        // now makes the install refuse only if it verifies the file again.
        app::write_file_atomic(release.downloaded(), "#!/bin/sh\necho evil\n");
        QTest::mouseClick(window.findChild<QPushButton*>("apply_now"), Qt::LeftButton);
        // The old program must be untouched and no end requested: a refused install may not stop a
        // running program.
        QCOMPARE(release.program_text(), OLD_PROGRAM);
        QCOMPARE(release.ended, 0);
        QString text = update_label(window)->text();
        QVERIFY2(text.contains("Обновяването е спряно — 2.2: "), qPrintable(text));
        // The refused file no longer counts as downloaded, so the line returns to the offer and
        // the install button goes away.
        QVERIFY2(text.contains("Има нова версия 2.2 — сваля се…"), qPrintable(text));
        QVERIFY(!shown(window, "apply_now"));
    }

    void installingFromTheWindowRestartsTheProgram() {
        test::IsolatedData data;
        Release release;
        desktop::AppState state;
        state.set_updater(release.updater.get());
        ui::AboutWindow window(&state);
        // Started on the updater directly, not through the button, so the label has to follow
        // changes that the window did not cause.
        release.updater->check_now();
        QTRY_COMPARE(update_label(window)->text(), DOWNLOADED);  // followed while hidden
        window.show();
        QTest::mouseClick(window.findChild<QPushButton*>("apply_now"), Qt::LeftButton);
        QCOMPARE(release.ended, 1);
        QCOMPARE(release.program_text(), NEW_PROGRAM);
        // Another process writes this file, hence the wait. The new script echoes 2.2 and then its
        // arguments, so the line proves both that the replaced program ran and that it got the two
        // restart flags.
        QTRY_COMPARE(release.started(), std::string("2.2 --background --after-update\n"));
    }
};

// QTEST_MAIN supplies main() with the application object that widgets need. As the Q_OBJECT class
// is defined in a .cpp file, moc's code for it has to be included after it, or its meta-object
// would be missing at link time.
QTEST_MAIN(AboutWindowTest)
#include "about_window_qtest.moc"
