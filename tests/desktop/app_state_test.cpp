/*
 * Feeds AppState with server events and user actions and reads back its job list, signals, log
 * lines and stored configuration. Tests that call on_event directly see the effect at once;
 * results that come from another thread are delivered by the Qt event loop, so those tests must
 * run it through wait_until. RunningServer adds a real server on a loopback port for restarts,
 * bind failures and files from watched folders. An IsolatedData is created before each AppState,
 * because the configuration and the job database are found through it.
 */
#include "desktop/app_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/logging.h"
#include "app/sqlite.h"
#include "desktop/hot_folders.h"
#include "server/server_thread.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::desktop {
namespace {

using test::IsolatedData;
namespace fs = std::filesystem;

// Runs the Qt event loop until `done` holds, at most `timeout_ms`.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10'000) {
    // A steady clock keeps the limit right if the system time is changed meanwhile.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline and before any event runs, so one that already
    // holds returns true at once, with nothing processed.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Delivers what other threads have queued for this one. It returns when nothing is
        // pending, so the short sleep below keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

app::Job job(std::int64_t id, std::string state = "queued", std::string action = "print") {
    app::Job j;
    j.id = id;
    j.state = std::move(state);
    j.action = std::move(action);
    return j;
}

// The ids in the map's own order, the least recently changed first, which is also the next to be
// dropped.
std::vector<std::int64_t> ids(const JobMap& map) {
    std::vector<std::int64_t> out;
    for (const auto& j : map.items()) out.push_back(j.id);
    return out;
}

// A configuration whose server listens on a free loopback port.
void write_config(const IsolatedData& data, Json extra = Json::object()) {
    // Call it before the AppState is built, which takes its configuration from the saved file.
    // `data` is not read; asking for it makes the caller hold an isolated folder, so that
    // save_config does not write to the user's own.
    Config config = app::DEFAULT_CONFIG();
    config["host"] = "127.0.0.1";
    config["port"] = test::free_port();
    // Applied last, so a test can also replace the host and the port set above.
    for (auto& [k, v] : extra.items()) config[k] = v;
    app::save_config(config);
}

// ---- the job map ----

TEST(JobMap, KeepsTheOrderOfLastChangeAndDropsTheLeastRecentlyChanged) {
    JobMap map(3);
    for (int id : {1, 2, 3}) map.put(job(id));
    map.put(job(1, "printing"));  // 1 changed last: it goes to the end
    EXPECT_EQ(ids(map), (std::vector<std::int64_t>{2, 3, 1}));
    EXPECT_EQ(map.find(1)->state, "printing");
    map.put(job(4));  // full: 2 changed least recently, not the lowest id 1
    EXPECT_EQ(ids(map), (std::vector<std::int64_t>{3, 1, 4}));
    EXPECT_EQ(map.find(2), nullptr);
}

TEST(AppState, FillsTheJobListWithTheStoresRecentJobsOldestFirst) {
    IsolatedData data;
    auto store = std::make_shared<app::JobStore>();
    for (int i = 0; i < 3; ++i) store->create({{"title", fmt::format("t{}", i)}, {"state", "printed"}});
    AppState state(store);
    auto listed = ids(state.jobs());
    ASSERT_EQ(listed.size(), 3u);
    // Ids grow as jobs are created, so ascending ids mean oldest first. The map drops from its
    // front, and the oldest jobs must therefore stand there.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    // Building the state starts no server; that takes a call of start_server.
    EXPECT_EQ(state.state(), "stopped");
    EXPECT_EQ(state.thread(), nullptr);
}

// ---- the server's events ----

TEST(AppState, TurnsEveryServerEventIntoItsEffect) {
    IsolatedData data;
    AppState state;
    NoUpdates updater;
    state.set_updater(&updater);
    // on_event is called on this thread and emits directly, so the spies can be read after each
    // call without running the event loop.
    QSignalSpy changed(&state, &AppState::changed);
    QSignalSpy job_changed(&state, &AppState::job_changed);
    QSignalSpy pairing(&state, &AppState::pairing_request);
    QSignalSpy closed(&state, &AppState::pairing_closed);

    state.on_event("state", Json{{"state", "error"}, {"message", "Портът е зает"}});
    EXPECT_EQ(state.state(), "error");
    EXPECT_EQ(state.state_message(), "Портът е зает");
    EXPECT_EQ(changed.count(), 1);

    state.on_event("printers", Json::array({Json{{"name", "P1"}}, Json{{"name", "P2"}}}));
    EXPECT_EQ(state.printers().size(), 2u);
    EXPECT_EQ(changed.count(), 2);

    state.on_event("clients", 3);  // counted, but shown only at the next change
    EXPECT_EQ(state.clients(), 3);
    EXPECT_EQ(changed.count(), 2);

    // The job travels as JSON in the event and arrives in the signal as an app::Job. Only
    // job_changed is emitted: the count of `changed` stays at 2.
    state.on_event("job", app::to_json(job(7, "printing")));
    state.on_event("job", app::to_json(job(8, "denied", "connect")));
    ASSERT_EQ(job_changed.count(), 2);
    // The first index picks the emission, the second its argument.
    EXPECT_EQ(job_changed.at(0).at(0).value<app::Job>().id, 7);
    EXPECT_EQ(state.jobs().find(7)->state, "printing");
    EXPECT_EQ(updater.activity(), 1);  // print jobs only
    EXPECT_EQ(changed.count(), 2);

    state.on_event("pairing", Json{{"id", 1}, {"origin", "https://shop.example"}, {"code", "1234"}});
    ASSERT_EQ(pairing.count(), 1);
    EXPECT_EQ(pairing.at(0).at(0).value<Json>()["code"], "1234");
    state.on_event("pairing_closed", Json{{"origin", "https://shop.example"}});
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed.at(0).at(0).toString(), "https://shop.example");
}

TEST(AppState, EventsFromAnotherThreadArriveOnTheGuiThread) {
    IsolatedData data;
    AppState state;
    std::thread::id seen;
    // Connected without a receiver object, so the lambda runs on whichever thread emits
    // job_changed. The id it stores thus tells where AppState handled the event.
    QObject::connect(&state, &AppState::job_changed, [&] { seen = std::this_thread::get_id(); });
    std::thread other([&] { Q_EMIT state.event("job", app::to_json(job(5))); });
    // Joined before the check below, so an empty job list means the event is waiting in the queue,
    // not that it has yet to be sent.
    other.join();
    EXPECT_EQ(state.jobs().find(5), nullptr);  // not yet: queued for the GUI thread
    ASSERT_TRUE(wait_until([&] { return state.jobs().find(5) != nullptr; }));
    EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(AppState, FiveHundredAndOneJobsKeepTheFiveHundredLastChanged) {
    IsolatedData data;
    AppState state;
    for (int id = 1; id <= 500; ++id) state.on_event("job", app::to_json(job(id)));
    // The list is exactly full here. Changing job 1 moves it to the end, which leaves job 2 at the
    // front, and 501 then pushes out 2 instead of the lowest id.
    state.on_event("job", app::to_json(job(1, "printing")));
    state.on_event("job", app::to_json(job(501)));
    EXPECT_EQ(state.jobs().size(), AppState::MAX_JOBS);
    EXPECT_NE(state.jobs().find(1), nullptr);
    EXPECT_EQ(state.jobs().find(2), nullptr);
}

// ---- queries ----

TEST(AppState, ClearingTheHistoryKeepsActiveJobsAndEventsThatArriveMeanwhile) {
    IsolatedData data;
    auto store = std::make_shared<app::JobStore>();
    store->create({{"title", "old"}, {"state", "printed"}});
    std::int64_t waiting = store->create({{"title", "waiting"}, {"state", "queued"}}).id;
    AppState state(store);
    ASSERT_EQ(state.jobs().size(), 2u);
    QSignalSpy changed(&state, &AppState::changed);

    // Only starts the clearing: the new list comes back through the event loop, which does not run
    // before wait_until. The event on the next line therefore falls in between.
    state.clear_jobs();
    state.on_event("job", app::to_json(job(waiting, "printing")));  // before the new list comes back
    // A job event does not emit `changed`, so the single emission marks the arrival of the new
    // list.
    ASSERT_TRUE(wait_until([&] { return changed.count() == 1; }));

    EXPECT_EQ(ids(state.jobs()), (std::vector<std::int64_t>{waiting}));
    // The store still holds this job as queued, since the event touched only the list in memory.
    // Replacing the list with the store's rows alone would set the job back to that older state.
    EXPECT_EQ(state.jobs().find(waiting)->state, "printing");
    EXPECT_EQ(store->recent(10).size(), 1u);
}

TEST(AppState, CanReprintOnlyFinishedPrintJobsWhoseFileStillExists) {
    IsolatedData data;
    AppState state;
    test::TempDir dir;
    auto kept = dir.path() / "kept.pdf";
    test::write_text(kept, "%PDF-1.4");
    struct Case {
        const char* why;
        // Each refused case breaks one condition: the state must be printed or error, the action
        // print, and the file named and still on disk.
        std::string action, state, file;
        bool expected;
    } cases[] = {
        {"printed, file there", "print", "printed", app::path_text(kept), true},
        {"error, file there", "print", "error", app::path_text(kept), true},
        {"still printing", "print", "printing", app::path_text(kept), false},
        {"cache trimmed the file", "print", "printed", app::path_text(dir.path() / "gone.pdf"), false},
        {"no file", "print", "printed", "", false},
        {"a connect record", "connect", "denied", app::path_text(kept), false},
    };
    for (const auto& c : cases) {
        app::Job j = job(1, c.state, c.action);
        j.file = c.file;
        // The job is passed in and never put in the list, so the answer rests on its own fields
        // and the disk.
        EXPECT_EQ(state.can_reprint(j), c.expected) << c.why;
    }
}

TEST(AppState, BusyOnlyWhileAJobDownloadsPreparesOrPrints) {
    IsolatedData data;
    // A job that waits for its turn, for a printer or for a retry does not count as busy, though
    // it is not finished either.
    struct Case {
        std::string state;
        bool busy;
    } cases[] = {{"queued", false},     {"waiting_printer", false}, {"retry_wait", false},
                 {"downloading", true}, {"preparing", true},        {"printing", true},
                 {"printed", false}};
    for (const auto& c : cases) {
        // A new state for each case, so that busy() depends on this one job.
        AppState state;
        state.on_event("job", app::to_json(job(1, c.state)));
        EXPECT_EQ(state.busy(), c.busy) << c.state;
    }
}

// ---- configuration ----

TEST(AppState, SitesApprovedOrBlockedForGoodAreStoredInTheConfiguration) {
    IsolatedData data;
    write_config(data,
                 {{"blocked_origins", {"https://shop.example"}}, {"allowed_origins", {"https://b.example"}}});
    AppState state;
    // Written with other case and a slash, this is still the blocked site: it leaves that list and
    // is stored as a plain origin. The second call must not add it again.
    state.resolve_pairing("https://SHOP.example/", "always");
    state.resolve_pairing("https://shop.example", "always");
    EXPECT_EQ(state.config()["allowed_origins"], Json({"https://b.example", "https://shop.example"}));
    EXPECT_EQ(state.config()["blocked_origins"], Json::array());
    // The file has to agree with the configuration in memory, or the decision would be lost at the
    // next start.
    EXPECT_EQ(app::load_config()["allowed_origins"], state.config()["allowed_origins"]);

    // Blocking works in the other direction too: the site leaves the allowed list as it enters the
    // blocked one.
    state.resolve_pairing("https://b.example", "block");
    EXPECT_EQ(app::load_config()["blocked_origins"], Json({"https://b.example"}));
    EXPECT_EQ(app::load_config()["allowed_origins"], Json({"https://shop.example"}));

    // "once" and "deny" hold for the request at hand, so the saved configuration must stay equal
    // as a whole, not just in its site lists.
    Config before = app::load_config();
    state.resolve_pairing("https://c.example", "once");
    state.resolve_pairing("https://d.example", "deny");
    EXPECT_EQ(app::load_config(), before);
}

TEST(AppState, PrinterEnginesAreSetAndRemoved) {
    IsolatedData data;
    AppState state;
    state.set_printer_engine("Label", "raw");
    EXPECT_EQ(app::load_config()["printer_engines"], Json({{"Label", "raw"}}));
    // An empty engine removes the printer's entry instead of storing an empty text.
    state.set_printer_engine("Label", "");
    EXPECT_EQ(app::load_config()["printer_engines"], Json::object());
}

TEST(AppState, DebugIsWrittenAndSwitchesTheLogLevel) {
    IsolatedData data;
    AppState state;
    QSignalSpy changed(&state, &AppState::changed);
    test::LogCapture log;
    state.set_debug(true);
    EXPECT_TRUE(app::load_config()["debug"].get<bool>());
    EXPECT_EQ(app::logger("kestrel").level(), app::Level::debug);
    EXPECT_TRUE(log.has("Дебъг режим: ВКЛЮЧЕН"));
    // Also puts the shared "kestrel" logger back to info, so debug output does not carry over into
    // later tests.
    state.set_debug(false);
    EXPECT_EQ(app::logger("kestrel").level(), app::Level::info);
    EXPECT_TRUE(log.has("Дебъг режим: изключен"));
    EXPECT_EQ(changed.count(), 2);
}

TEST(AppState, AConfigurationThatCannotBeWrittenChangesNothing) {
    IsolatedData data;
    AppState state;
    std::filesystem::create_directories(app::config_path());  // a folder where the file should be
    Config next = state.config();
    next["notify_success"] = true;
    EXPECT_THROW(state.apply_config(next), std::runtime_error);
    // The write fails before the new values are taken over, so memory and disk do not drift apart.
    // The setting is false by default.
    EXPECT_FALSE(state.config()["notify_success"].get<bool>());
}

// ---- the server ----

class RunningServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Written first, so that the state built next reads the loopback address and a free port.
        write_config(data);
        state = std::make_unique<AppState>();
        state->start_server();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // running server and a thread that exists.
        ASSERT_TRUE(wait_until([&] { return state->state() == "running"; })) << state->state_message();
    }
    // Releases the state, and the server with it, while the data folder still exists.
    void TearDown() override { state.reset(); }
    IsolatedData data;
    std::unique_ptr<AppState> state;
};

TEST_F(RunningServer, ARunningServerTakesAConfigurationInPlaceUnlessTheAddressChanges) {
    // Kept for comparison: the same pointer later means the server was not replaced.
    auto* first = state->thread();
    QSignalSpy changed(state.get(), &AppState::changed);
    Config next = state->config();
    next["notify_success"] = true;
    state->apply_config(next);
    EXPECT_EQ(state->thread(), first);
    EXPECT_EQ(state->state(), "running");
    // At least one, not exactly one: the running server's own events, such as a printer list, can
    // emit `changed` as well.
    EXPECT_GE(changed.count(), 1);

    // A new port restarts: "Рестартиране…" shows until the new server reports.
    std::vector<std::string> messages;
    QObject::connect(state.get(), &AppState::changed, [&] { messages.push_back(state->state_message()); });
    next["port"] = test::free_port();
    state->apply_config(next);
    // Checked without running the event loop: the new thread and the restart message are already
    // in place when apply_config returns.
    EXPECT_NE(state->thread(), first);
    EXPECT_EQ(state->state(), "stopped");
    EXPECT_EQ(state->state_message(), "Рестартиране…");
    ASSERT_TRUE(wait_until([&] { return state->state() == "running"; }));
    EXPECT_EQ(state->state_message(), fmt::format("ws://127.0.0.1:{}", next["port"].get<int>()));
    for (const auto& m : messages) EXPECT_NE(m, "Спрян");  // the old server's last word does not count
}

TEST_F(RunningServer, AConfigurationAppliedWhileTheServerFailedRestartsIt) {
    auto* first = state->thread();
    // Another listener takes the port; the restarted server fails to bind it.
    auto taken = test::listen_tcp("127.0.0.1", 0);
    Config next = state->config();
    next["port"] = taken.port;
    state->apply_config(next);
    ASSERT_TRUE(wait_until([&] { return state->state() == "error"; }));
    EXPECT_FALSE(state->state_message().empty());
    auto* failed = state->thread();
    EXPECT_NE(failed, first);

    // Same address, but the state is `error`: restarted anyway.
    ::close(taken.fd);
    next["notify_success"] = true;
    state->apply_config(next);
    EXPECT_NE(state->thread(), failed);
    ASSERT_TRUE(wait_until([&] { return state->state() == "running"; }));
}

TEST_F(RunningServer, AnUnreadableFolderFileIsReportedAsAnError) {
    test::LogCapture log;
    std::optional<app::Job> done;
    std::string path = app::path_text(data.root() / "missing.pdf");
    // True means the file was accepted, not that it could be read: the outcome comes through the
    // callback. Here it has already come when the call returns, as `done` is checked without
    // waiting.
    EXPECT_TRUE(state->submit_folder_file(path, Json{{"path", app::path_text(data.root())}},
                                          [&](const app::Job& j) { done = j; }));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, "error");
    bool warned = false;
    // rfind with position 0 tests for a prefix. The rest of the message is the reason from the
    // system, which is not compared.
    for (const auto& m : log.messages())
        warned = warned || m.rfind("Папка: " + path + " не се прочете: ", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST_F(RunningServer, AFolderFileBecomesALocalJobOfTheFolder) {
    auto file = data.root() / "faktura.pdf";
    test::write_text(file, "%PDF-1.4\n");
    // Set last in the callback, after `result` is filled. Being atomic, it makes the finished job
    // readable here whichever thread ran the callback.
    std::atomic<bool> finished{false};
    app::Job result;
    // No printer has this name, so the job goes through the server and ends with an error without
    // needing a device.
    Json folder{{"path", app::path_text(data.root())}, {"printer", "Няма такъв принтер"}, {"copies", 2}};
    ASSERT_TRUE(state->submit_folder_file(app::path_text(file), folder, [&](const app::Job& j) {
        result = j;
        finished = true;
    }));
    ASSERT_TRUE(wait_until([&] { return finished.load(); }));
    EXPECT_EQ(result.state, "error");
    EXPECT_EQ(result.message, "Принтерът не е намерен");
    EXPECT_EQ(result.source, "folder");
    // A folder job has no web site: its origin is the folder's path, and its title is the file's
    // name.
    EXPECT_EQ(result.origin, app::path_text(data.root()));
    EXPECT_EQ(result.title, "faktura.pdf");
    EXPECT_EQ(result.copies, 2);
}

// The history refuses the job (a trigger stands for a full or broken disk): the file's completion still
// comes, as an error that says why, and the watcher moves the file to the errors folder.
TEST_F(RunningServer, AFolderFileTheServerCannotTakeEndsAsAnErrorWithTheReason) {
    // The temporary connection closes at the end of the statement, but the trigger stays in the
    // database file and so also stops the inserts of the running server.
    app::sqlite::Database(data.data() / "jobs.sqlite")
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'диск пълен'); END");
    auto file = data.root() / "faktura.pdf";
    test::write_text(file, "%PDF-1.4\n");
    // A counter instead of a flag, so that a second completion of the same file would show.
    std::atomic<int> calls{0};
    app::Job result;
    Json folder{{"path", app::path_text(data.root())}};
    ASSERT_TRUE(state->submit_folder_file(app::path_text(file), folder, [&](const app::Job& j) {
        result = j;
        ++calls;
    }));
    ASSERT_TRUE(wait_until([&] { return calls > 0; }));
    EXPECT_EQ(result.state, "error");
    EXPECT_NE(result.message.find("диск пълен"), std::string::npos) << result.message;
    EXPECT_EQ(result.title, "faktura.pdf");
    EXPECT_EQ(result.source, "folder");

    test::TempDir hot;
    test::write_text(hot.path() / "label.pdf", "%PDF-1.4\n");
    // The watcher gets the folder list and the submit step as functions and looks every 40 ms. Its
    // submit step leads to the same state, whose database still refuses jobs.
    HotFolders watcher(
        [&] {
            return Json::array({Json{{"path", app::path_text(hot.path())}}});
        },
        [&](const std::string& path, const Json& f, HotFolders::Done done) {
            return state->submit_folder_file(path, f, std::move(done));
        },
        std::chrono::milliseconds(40));
    watcher.start();
    EXPECT_TRUE(wait_until([&] { return fs::exists(hot.path() / app::u8path(ERROR_DIR) / "label.pdf"); }));
    // The error must also release the file from the watcher's list, or it would count as in
    // progress for good.
    EXPECT_TRUE(wait_until([&] { return watcher.in_progress().empty(); }));
    // The watcher passes its own completion, so this counter still stands for the first file
    // alone.
    EXPECT_EQ(calls, 1);
}

TEST(AppState, WithoutAServerNothingIsSubmittedOrScheduled) {
    IsolatedData data;
    AppState state;
    bool called = false;
    // False tells the caller that no completion will follow, which is why the callback must not
    // have run.
    EXPECT_FALSE(
        state.submit_folder_file("/nope.pdf", Json::object(), [&](const app::Job&) { called = true; }));
    EXPECT_FALSE(called);
    // There is no thread to hand these calls to; they have to return without effect.
    state.cancel(1);
    state.reprint(1);
    state.print_test_page("P");
    state.refresh_printers();
    // A missing server does not count as idle, even though no job is being worked on.
    EXPECT_FALSE(state.is_idle());
    EXPECT_FALSE(state.is_probing("P"));
}

TEST(FolderOptions, PassesOnlyTheKnownKeysThatHaveAValue) {
    Json folder{{"path", "/in"},    {"printer", "P"}, {"orientation", "horizontal"},
                {"copies", 0},      {"paper", ""},    {"scale", "fit"},
                {"duplex", "long"}, {"color", false}, {"after", "move"}};
    // path, printer and after have values but are not print options. copies, paper and color are
    // known keys dropped for their values: 0, an empty text and false count as not set.
    EXPECT_EQ(folder_options(folder),
              Json({{"orientation", "horizontal"}, {"scale", "fit"}, {"duplex", "long"}}));
}

}  // namespace
}  // namespace kestrel::desktop
