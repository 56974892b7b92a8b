// The self-updater against a release service on a loopback port, offering a build signed with a key pair
// made for the test. The "program" is a small shell script in a temporary folder; the release is another
// script that notes how it was started, so a restart can be seen.
#include "desktop/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app/fsutil.h"
#include "app/traced_error.h"
#include "maintenance/release_keys.h"
#include "maintenance/update_install.h"
#include "maintenance/update_transfer.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::desktop {
namespace {

namespace fs = std::filesystem;
using maintenance::Json;
using namespace std::chrono_literals;

// Runs the Qt event loop on the calling thread while it waits, so queued signals and timers get
// their turn. The condition is tested before the deadline, so one that already holds succeeds
// without handling any event.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10'000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Hashes through the updater's own file_digest, which takes a path, hence the temporary file.
std::string sha256_hex(const std::string& bytes) {
    test::TempDir dir;
    fs::path file = dir.path() / "f";
    app::write_file_atomic(file, bytes);
    return maintenance::file_digest(file).sha256;
}

// Both scripts write a first word and their arguments to "started" beside themselves, so that word
// tells which of them was run.
const std::string OLD_PROGRAM = "#!/bin/sh\necho old \"$@\" > \"$(dirname \"$0\")/started\"\n";
const std::string NEW_PROGRAM = "#!/bin/sh\necho 2.2 \"$@\" > \"$(dirname \"$0\")/started\"\n";

// Holds a release service, a program on disk and the counters that stand in for stopping and
// ending the process. A test changes the offer, the release bytes or the status codes, then drives
// an Updater and looks at its signals, the log and the files.
class UpdaterTest : public ::testing::Test {
  protected:
    UpdaterTest()
        : server_([this](const test::SeenRequest& r) { return answer(r); }),
          program_(dir_.path() / "kestrel") {
        app::write_file_atomic(program_, OLD_PROGRAM);
        fs::permissions(program_, fs::perms(0755));
        release_ = NEW_PROGRAM;
        // Has to wait for the constructor body, because the offer contains the server's address
        // and a signature by keys_.
        offer_ = signed_offer("2.2", release_);
    }

    // The signature covers the program code, version, hash and size, but not the address, the
    // mandatory flag or the changelog. A test can therefore change download_url and still have a
    // valid signature, so the refusal must come from the address check.
    Json signed_offer(const std::string& version, const std::string& bytes) const {
        std::string sha = sha256_hex(bytes);
        std::string message =
            maintenance::release_message(maintenance::APP_CODE(), version, sha, bytes.size());
        return Json{{"version", version},
                    {"download_url", server_.url("/files/kestrel-" + version)},
                    {"sha256", sha},
                    {"size", bytes.size()},
                    {"signature", test::base64(keys_.sign(message))},
                    {"mandatory", false},
                    {"changelog", "по-бързо"}};
    }

    test::Answer answer(const test::SeenRequest& r) {
        // Shared with set_offer(), so a request never reads an offer or release that is half
        // replaced.
        std::lock_guard lock(mutex_);
        if (r.target == "/kestrel_linux/latest.json") {
            if (service_status_ != 200) return {service_status_, {}, "грешка"};
            return {200, {{"Content-Type", "application/json"}}, Json{{"offer", offer_}}.dump()};
        }
        // Any path below /files/ gets the current release_, whatever version its name carries.
        if (r.target.starts_with("/files/")) {
            if (download_status_ != 200) return {download_status_, {}, "няма"};
            return {200, {{"Content-Type", "application/octet-stream"}}, release_};
        }
        return {404, {}, ""};
    }

    // Running as 2.1.0 makes 2.2 an update and 2.0.9 a step back. The one-hour poll keeps regular
    // checks out of a test, while the 50 ms first retry makes the back-off test quick. Ending the
    // process is only counted, since a real exit would take the test program with it.
    UpdaterSettings settings() {
        UpdaterSettings s;
        s.base_url = server_.url("");
        s.public_key = keys_.public_base64();
        s.executable = program_;
        s.running_version = "2.1.0";
        s.idle_minutes = 0min;
        s.poll_interval = 1h;
        s.first_retry = 50ms;
        s.end_process = [this] { ++ended_; };
        return s;
    }

    // The callbacks use the fixture's fields through `this`, so the updater must not outlive the
    // fixture. idle_ is read at each call, so a test can change it after the updater is made.
    std::unique_ptr<Updater> make_updater() {
        return std::make_unique<Updater>([this] { return idle_; }, [this] { ++stopped_; }, settings());
    }

    void set_offer(Json offer, std::string release) {
        std::lock_guard lock(mutex_);
        offer_ = std::move(offer);
        release_ = std::move(release);
    }

    std::string program_text() const { return app::read_file(program_).value_or(""); }
    fs::path target() const { return maintenance::download_target(program_); }

    test::LogCapture logs_;
    test::TempDir dir_;
    test::KeyPair keys_;
    mutable std::mutex mutex_;
    Json offer_;
    std::string release_;
    int service_status_ = 200, download_status_ = 200;
    // Declared after everything answer() reads, so those fields exist before the first request
    // and, as members are destroyed in reverse, are still there when the server goes.
    test::HttpServer server_;
    fs::path program_;
    bool idle_ = true;
    int stopped_ = 0, ended_ = 0;
};

TEST_F(UpdaterTest, DownloadsVerifiesAndRestartsAsTheNewVersion) {
    auto updater = make_updater();
    QSignalSpy ready(updater.get(), &UpdaterLink::update_ready);
    updater->start();
    ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));
    EXPECT_TRUE(updater->has_verified_update());
    EXPECT_EQ(ready.at(0).at(0).value<Json>()["version"], "2.2");
    EXPECT_EQ(updater->info(), (Json{{"update", "2.2"}, {"pending", "2.2"}, {"rejected", ""}}));
    // The checked release lies in its own file until it is applied; the program is replaced only
    // then.
    EXPECT_EQ(app::read_file(target()), NEW_PROGRAM);
    EXPECT_TRUE(logs_.has("Сваля се новата версия 2.2"));
    for (const auto& r : server_.requests())
        EXPECT_EQ(r.header("User-Agent"), "VelmoKestrelUpdater/kestrel_linux/2.1.0") << r.target;

    // "Обнови сега" in the dialog.
    updater->apply(true);
    EXPECT_EQ(stopped_, 1);
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(program_text(), NEW_PROGRAM);
    // The download must end up executable like the program it replaces, or the restart could not
    // run it.
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(logs_.has("Обновено до версия 2.2"));
    // The shell creates the file before echo fills it, so its existence is not enough: the second
    // wait looks for the closing line break.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.path() / "started"); }));
    ASSERT_TRUE(
        wait_until([&] { return app::read_file(dir_.path() / "started").value_or("").ends_with("\n"); }));
    EXPECT_EQ(app::read_file(dir_.path() / "started"), "2.2 --background --after-update\n");
}

// Each refused release: its reason, the rejection in the About window's record, nothing left on disk,
// the program untouched.
TEST_F(UpdaterTest, RefusedReleasesSayWhyAndLeaveTheProgram) {
    // `spoil` changes an honest offer or release after signing, and `version` and `reason` are
    // what the updater must then report.
    struct Case {
        const char* name;
        std::function<void(Json& offer, std::string& release)> spoil;
        std::string version, reason;
    };
    const std::string size = std::to_string(NEW_PROGRAM.size());
    // The first case flips one bit and keeps the length, so only the hash can catch it. The next
    // two change the length and must be reported as a size difference, although their hashes are
    // wrong too; "#junk\n" adds the 6 bytes in the expected text.
    std::vector<Case> cases = {
        {"tampered", [](Json&, std::string& r) { r[12] ^= 1; }, "2.2",
         "Свалената версия е повредена (SHA-256 не съвпада) — не е инсталирана"},
        {"one byte short", [](Json&, std::string& r) { r.pop_back(); }, "2.2",
         fmt::format("Свалената версия е с друг размер ({} вместо {}) — не е инсталирана",
                     NEW_PROGRAM.size() - 1, size)},
        {"longer than announced", [](Json&, std::string& r) { r += "#junk\n"; }, "2.2",
         fmt::format("Свалената версия е с друг размер ({} вместо {}) — не е инсталирана",
                     NEW_PROGRAM.size() + 6, size)},
        {"foreign host",
         [this](Json& o, std::string&) {
             // Same port and same machine, but base_url spells the host differently, and that is
             // enough to make it foreign.
             o["download_url"] = fmt::format("http://localhost:{}/files/kestrel-2.2", server_.port());
         },
         "2.2", "Новата версия е от чужд адрес (localhost) — не е инсталирана"},
        {"older", [this](Json& o, std::string& r) { o = signed_offer("2.0.9", r); }, "2.0.9",
         "Версия 2.0.9 не е по-нова от 2.1.0 — не е инсталирана"},
        {"signed with another key",
         [](Json& o, std::string&) {
             // Both the key and the signed text are wrong here, while the offer's other fields
             // stay honest.
             test::KeyPair other;
             o["signature"] = test::base64(other.sign("x"));
         },
         "2.2", "Новата версия не е подписана — не е инсталирана (подписът не съвпада)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's damage does not reach the next.
        Json offer = signed_offer("2.2", NEW_PROGRAM);
        std::string release = NEW_PROGRAM;
        c.spoil(offer, release);
        set_offer(offer, release);
        auto updater = make_updater();
        QSignalSpy rejected(updater.get(), &UpdaterLink::update_rejected);
        updater->check_now();
        ASSERT_TRUE(wait_until([&] { return rejected.count() == 1; }));
        EXPECT_EQ(rejected.at(0).at(0).toString().toStdString(), c.reason);
        EXPECT_EQ(updater->info()["rejected"], c.version + ": " + c.reason);
        EXPECT_TRUE(logs_.has("Обновяване до " + c.version + " отказано: " + c.reason));
        // logs_ lives as long as the fixture, so this also goes through the refusals of the
        // earlier cases.
        for (const auto& r : logs_.records()) {  // the refusal once, not again as an error it was handling
            if (!r.message.starts_with("Обновяване до ")) continue;
            try {
                // Rethrowing is the way to look inside an exception_ptr: each refusal's record
                // must hold a ReleaseError, and one without an outer exception as its context.
                std::rethrow_exception(r.exception);
            } catch (const maintenance::ReleaseError& e) {
                EXPECT_FALSE(e.context()) << r.message;
            } catch (...) {
                ADD_FAILURE() << "not a refusal: " << r.message;
            }
        }
        EXPECT_FALSE(updater->has_verified_update());
        EXPECT_FALSE(fs::exists(target()));
        // With nothing verified, install() must return false even when a restart is asked for, and
        // neither touch the program nor end the process.
        EXPECT_FALSE(updater->install(true));
        EXPECT_EQ(program_text(), OLD_PROGRAM);
        EXPECT_EQ(ended_, 0);
    }
}

TEST_F(UpdaterTest, AFailedDownloadOnlyLogsAndTheSameOfferIsTriedAgain) {
    download_status_ = 404;
    auto updater = make_updater();
    QSignalSpy rejected(updater.get(), &UpdaterLink::update_rejected);
    QSignalSpy ready(updater.get(), &UpdaterLink::update_ready);
    updater->check_now();
    // The log line alone is not enough: the wait also needs downloading() to be false, so the
    // second check below starts with no download under way.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& m : logs_.messages())
            if (m.starts_with("Сваляне на новата версия: ") && m.find("HTTP 404") != std::string::npos)
                return !updater->downloading();
        return false;
    }));
    // A failed transfer says nothing against the release, so it is not recorded as rejected and
    // the same version may be fetched later.
    EXPECT_EQ(rejected.count(), 0);
    EXPECT_EQ(updater->info()["rejected"], "");
    EXPECT_FALSE(fs::exists(target()));

    download_status_ = 200;
    updater->check_now();
    ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));
}

TEST_F(UpdaterTest, ANewerOfferWaitsWhileOneIsPending) {
    auto updater = make_updater();
    QSignalSpy ready(updater.get(), &UpdaterLink::update_ready);
    updater->check_now();
    ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));
    // Counts over all requests since the fixture began, so 1 means that only 2.2 was ever fetched.
    auto downloads = [&] {
        int n = 0;
        for (const auto& r : server_.requests()) n += r.target.starts_with("/files/");
        return n;
    };
    // Hands over the offer directly, without asking the service, so the state can be checked right
    // after the call.
    updater->take_offer(signed_offer("2.3", NEW_PROGRAM));
    EXPECT_FALSE(updater->downloading());
    EXPECT_EQ(downloads(), 1);
    // "update" names the latest version offered and "pending" the one already checked and waiting,
    // so the two differ here.
    EXPECT_EQ(updater->info()["update"], "2.3");
    EXPECT_EQ(updater->info()["pending"], "2.2");
}

// A release changed on disk after its check is checked again before it replaces anything.
TEST_F(UpdaterTest, InstallChecksTheFileAgain) {
    auto updater = make_updater();
    QSignalSpy ready(updater.get(), &UpdaterLink::update_ready);
    updater->check_now();
    ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));
    // Swaps the file after update_ready, when the updater already counts it as verified. install()
    // must then refuse, forget the pending update and delete the file.
    app::write_file_atomic(target(), "#!/bin/sh\necho evil\n");
    EXPECT_FALSE(updater->install(false));
    EXPECT_EQ(program_text(), OLD_PROGRAM);
    EXPECT_FALSE(updater->has_verified_update());
    EXPECT_FALSE(fs::exists(target()));

    updater->check_now();
    // The second signal shows that the refusal at install does not bar the version: the unchanged
    // offer is downloaded and verified again.
    ASSERT_TRUE(wait_until([&] { return ready.count() == 2; }));
    fs::remove(target());
    EXPECT_FALSE(updater->install(false));
    // Only the beginning is compared; the detail in the parentheses is left open.
    EXPECT_TRUE(updater->rejected().startsWith("2.2: Свалената версия липсва ("));
}

TEST_F(UpdaterTest, QuittingInstallsWithoutRestartAndTheNextStartCleansUp) {
    auto updater = make_updater();
    QSignalSpy ready(updater.get(), &UpdaterLink::update_ready);
    updater->check_now();
    ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));
    EXPECT_TRUE(updater->install(false));
    EXPECT_EQ(program_text(), NEW_PROGRAM);
    // Without a restart, install() only swaps the file: the caller is already quitting, so neither
    // callback may run.
    EXPECT_EQ(stopped_, 0);
    EXPECT_EQ(ended_, 0);
    EXPECT_FALSE(updater->install(false));  // nothing pending any more
    // Ends the first updater before the next is made, as when the program quits and is started
    // again.
    updater.reset();

    for (const char* name : {"kestrel.new", "kestrel.new.part"})
        app::write_file_atomic(dir_.path() / name, "x");
    // Its name also begins with "kestrel.", so a cleanup that went by prefix would delete it.
    app::write_file_atomic(dir_.path() / "kestrel.conf", "keep");
    // The constructor alone does the cleanup; start() is not called here.
    updater = make_updater();
    EXPECT_FALSE(fs::exists(dir_.path() / "kestrel.new"));
    EXPECT_FALSE(fs::exists(dir_.path() / "kestrel.new.part"));
    EXPECT_TRUE(fs::exists(dir_.path() / "kestrel.conf"));
    EXPECT_TRUE(fs::exists(program_));
}

TEST_F(UpdaterTest, APostponedUpdateInstallsItselfOnlyWhenIdle) {
    auto updater = make_updater();
    QSignalSpy ready(updater.get(), &UpdaterLink::update_ready);
    updater->check_now();
    ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));

    updater->idle_tick();  // not postponed: the dialog's answer is awaited
    EXPECT_TRUE(updater->has_verified_update());
    updater->postpone();
    EXPECT_TRUE(logs_.has("Обновяването е отложено — ще се сложи при изход или бездействие"));
    // A postponed update still needs an idle program: the first tick must leave it pending, and
    // the same call installs it once idle_ is true.
    idle_ = false;
    updater->idle_tick();
    EXPECT_TRUE(updater->has_verified_update());
    idle_ = true;
    updater->idle_tick();
    EXPECT_FALSE(updater->has_verified_update());
    EXPECT_TRUE(logs_.has("Програмата е бездейна — слагам новата версия"));
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(program_text(), NEW_PROGRAM);
}

TEST_F(UpdaterTest, AServiceFailureIsRetriedWithBackOff) {
    service_status_ = 500;
    auto updater = make_updater();
    updater->start();
    auto questions = [&] {
        int n = 0;
        for (const auto& r : server_.requests()) n += r.target == "/kestrel_linux/latest.json";
        return n;
    };
    // The first question and two retries. The regular one-hour poll could not bring them within
    // the 10 seconds wait_until() allows, so they must come from the shorter failure pauses.
    ASSERT_TRUE(wait_until([&] { return questions() >= 3; }));
    EXPECT_TRUE(logs_.has(fmt::format("Проверка за нова версия: {}: сървърът отговори с HTTP 500",
                                      maintenance::offer_url(server_.url(""), "kestrel_linux"))));
    // The same updater must recover by itself: its next retry finds the offer, with no new start()
    // or check_now().
    service_status_ = 200;
    QSignalSpy ready(updater.get(), &UpdaterLink::update_ready);
    ASSERT_TRUE(wait_until([&] { return ready.count() == 1; }));
}

// The program's release service, key and version are the ones it was built with: a file in its data
// folder naming another service (which the update session's test programs read) or variables in its
// environment change none of them.
TEST(UpdaterSettingsTest, TheProgramTakesItsServiceAndKeyOnlyFromItsBuild) {
    test::IsolatedData data;
    test::write_text(data.data() / "release_service.url", "http://127.0.0.1:1\n");
    test::ScopedEnv url("KESTREL_RELEASE_URL", "http://127.0.0.1:2"), key("KESTREL_RELEASE_KEY", "AAAA");
    // Called only after the file and both variables are in place, since otherwise the comparison
    // with the built-in values would prove nothing.
    UpdaterSettings s = UpdaterSettings::standard();
    EXPECT_EQ(s.base_url, KESTREL_BUILT_RELEASE_URL);
    EXPECT_EQ(s.public_key, KESTREL_BUILT_RELEASE_KEY);
    EXPECT_EQ(s.running_version, KESTREL_BUILT_VERSION);
}

// The schedule takes the regular pause first and the shortest one second.
TEST(PollScheduleTest, FailuresDoubleThePauseUpToTheRegularOneAndAnAnswerResetsIt) {
    PollSchedule s(std::chrono::minutes(60), std::chrono::minutes(1));
    std::vector<long> minutes;
    for (int i = 0; i < 8; ++i)
        minutes.push_back(std::chrono::duration_cast<std::chrono::minutes>(s.after_failure()).count());
    // Doubling from 1 gives 32 on the sixth failure; the seventh would be 64 and is held at 60.
    EXPECT_EQ(minutes, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_EQ(s.after_answer(), std::chrono::minutes(60));
    // The answer just before has reset the doubling, so this failure starts at 1 again instead of
    // staying at 60.
    EXPECT_EQ(s.after_failure(), std::chrono::minutes(1));
    EXPECT_EQ(s.after_answer(std::chrono::seconds(10)), std::chrono::minutes(1));  // never below the floor
    // A pause named by the service may exceed the regular one: 7200 s is 2 hours against 60
    // minutes.
    EXPECT_EQ(s.after_answer(std::chrono::seconds(7200)), std::chrono::hours(2));
}

TEST(OfferDocumentTest, ReadsOffersAndRefusesOtherAnswers) {
    auto a = maintenance::parse_offer_document(R"({"offer": {"version": "2.2"}, "check_after": 600})");
    ASSERT_TRUE(a.offer);
    EXPECT_EQ((*a.offer)["version"], "2.2");
    EXPECT_EQ(a.check_after, 600);
    // A null offer is a proper answer meaning there is nothing to offer, while a document without
    // the "offer" key is refused below.
    EXPECT_FALSE(maintenance::parse_offer_document(R"({"offer": null})").offer);
    // In turn: an empty body, a page that is not JSON, JSON that is not an object, an object
    // without "offer", and an offer that is a string.
    for (const char* bad : {"", "<html>", "[]", R"({"version": "2.2"})", R"({"offer": "2.2"})"})
        EXPECT_THROW(maintenance::parse_offer_document(bad), app::TracedError) << bad;
}

}  // namespace
}  // namespace kestrel::desktop
