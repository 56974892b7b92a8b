// Job updates: the history, the desktop, the subscribed sites, the waiting request and the completion
// callback all hear of every change, on a print server driven by a loop the test runs.
#include "server/job_updates.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/clock.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "server/printer_server.h"
#include "server/server_thread.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::test {
namespace {

namespace net = boost::asio;
using app::Job;
using app::Json;
using server::PrinterServer;

// A site connection that keeps what it is sent; one that fails throws instead.
class FakeConnection : public server::Connection {
  public:
    // A connection built with `true` fails on its first send and on later ones alike; the flag is
    // fixed for its lifetime.
    explicit FakeConnection(bool fails = false) : fails_(fails) {}
    // The throw comes before the text is stored, so a failing connection keeps an empty list.
    void send(std::string text) override {
        if (fails_) throw std::runtime_error("connection lost");
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(text));
    }
    std::string header(std::string_view) const override { return ""; }
    std::string target() const override { return "/"; }
    std::string peer() const override { return "127.0.0.1:1"; }
    // Returns a copy made under the lock, so the list a test looks at does not change when more
    // texts arrive.
    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    bool fails_;
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
};

// No thread runs the loop here: work handed to `ctx` waits until settle() or run_until() runs it,
// so a test can look at the state between an update and its deliveries. The store thread does run
// by itself, so tests drain it before they read back what an update wrote.
class JobUpdates : public ::testing::Test {
  protected:
    JobUpdates() {
        // soon_update() needs a loop; on a server without one it does nothing.
        server.loop = &ctx;
        // The time between a job's final event and the dropping of its subscribers. settle() does
        // not wait for this timer, so tests that need the drop use run_until().
        server.subscriber_linger = std::chrono::milliseconds(1);
    }
    // The body of a destructor runs before the members are destroyed, so the maps are emptied
    // while the server, the event list and the loop all still exist.
    ~JobUpdates() override { server.drop_jobs_in_flight(); }

    // A job in flight, as the print server's own creation leaves it.
    Job new_job() {
        // The row is written straight to the store, not by way of the store thread, so it is there
        // before the first update. remember() then gives the server its own record of the job.
        Job job = server.store->create({{"printer", "Laser"}, {"title", "Фактура №5"}, {"copies", 2}});
        server.remember(job);
        return job;
    }
    // Runs what is ready on the loop and the store thread, without waiting for timers.
    void settle() {
        // The two sides can feed each other: a store task may post to the loop and a loop handler
        // may give work to the store thread. The rounds end only when a poll that follows a drain
        // ran no handler.
        for (;;) {
            server.store_thread->drain();
            // An io_context that ran out of work is stopped, and poll() on a stopped one returns 0
            // at once; without the restart a later round would run nothing and look settled.
            ctx.restart();
            if (ctx.poll() == 0) break;
        }
    }
    // Runs the loop until the condition holds (timers included); false after 10 s.
    template <class Pred>
    bool run_until(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ctx.restart();
            // Short slices, so that the condition is looked at again about every 5 ms while timers
            // get their chance to fire.
            ctx.run_for(std::chrono::milliseconds(5));
        }
        // Asked once more, so a condition met in the last slice before the deadline still counts.
        return done();
    }
    // Leaves out events of other kinds, so that counts and indexes in the tests refer to job
    // changes alone.
    std::vector<Json> job_events() {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (auto& [kind, data] : events)
            if (kind == "job") out.push_back(data);
        return out;
    }
    // A coroutine that waits on the job's result, as a print request does.
    std::shared_ptr<std::optional<Job>> await_result(std::shared_ptr<server::JobResult> result) {
        auto got = std::make_shared<std::optional<Job>>();
        // The captures live in the lambda, not in the coroutine's frame. co_spawn keeps the lambda
        // as long as the coroutine runs, and both captures are shared pointers, so the wait may
        // outlast this function.
        net::co_spawn(
            ctx, [result, got]() -> net::awaitable<void> { *got = co_await result->wait(); }, net::detached);
        // Brings the coroutine to its wait before the test makes the next update. From here an
        // empty optional means that no answer has come yet.
        settle();
        return got;
    }

    // Declared first, so the data folder is set up before the server opens its store in it and is
    // still there when the server goes.
    IsolatedData data;
    net::io_context ctx;
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
    // Declared last, because its callback uses `mutex` and `events`: they must exist before the
    // server does and outlive it.
    PrinterServer server{app::DEFAULT_CONFIG(), [this](const std::string& kind, const Json& d) {
                             std::lock_guard lock(mutex);
                             events.emplace_back(kind, d);
                         }};
};

// Tells two timings apart: the desktop's event is there as soon as update() has returned, while
// the sites' texts wait for the loop. The failing connection sits among the subscribers because an
// exception that left its task would come out of ctx.poll() and end the test.
TEST_F(JobUpdates, UpdateWritesTellsTheDesktopAndEverySubscribedSite) {
    Job job = new_job();
    auto site = std::make_shared<FakeConnection>();
    auto broken = std::make_shared<FakeConnection>(true);
    auto other = std::make_shared<FakeConnection>();
    server.subscribe(job.id, site);
    server.subscribe(job.id, broken);
    // Subscribed to another number, to show that an event goes by job id and not to whoever is
    // connected.
    server.subscribe(job.id + 1, other);

    auto updated = server.update(job.id, {{"state", "printing"}, {"message", "Опит 2/3"}, {"attempts", 2}});
    ASSERT_TRUE(updated);
    // The write may still be under way in the store thread when update() returns; reading before
    // the drain could give the old message.
    server.store_thread->drain();
    EXPECT_EQ(server.store->get(job.id)->message, "Опит 2/3");
    auto jobs = job_events();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], app::to_json(*updated));

    EXPECT_TRUE(site->sent().empty()) << "each send is a task of its own";
    settle();
    ASSERT_EQ(site->sent().size(), 1u);
    // The whole text is compared, key order and spaces included, so a renamed, moved or added
    // field fails here. `attempts` was part of the update but is not among the fields a site is
    // told. `created` goes through app::dumps to be written as the server writes it.
    EXPECT_EQ(site->sent()[0],
              fmt::format(R"({{"event": "job", "job": {{"id": {}, "state": "printing", )"
                          R"("state_text": "Печат", "message": "Опит 2/3", "printer": "Laser", )"
                          R"("pages": 0, "copies": 2, "created": {}, "finished": null, )"
                          R"("title": "Фактура №5", "final": false}}}})",
                          job.id, app::dumps(Json(job.created))));
    EXPECT_TRUE(other->sent().empty());
}

// Number 41 was never created. Subscribing to it is accepted, but the update comes back empty,
// tells nobody and does not create the row.
TEST_F(JobUpdates, AJobTheHistoryDoesNotHoldChangesNothing) {
    auto site = std::make_shared<FakeConnection>();
    server.subscribe(41, site);
    EXPECT_FALSE(server.update(41, {{"state", "printed"}}));
    settle();
    EXPECT_TRUE(job_events().empty());
    EXPECT_TRUE(site->sent().empty());
    EXPECT_FALSE(server.store->get(41));
}

// When a waiting request is answered: one row per wait mode, followed or not, and the states the job
// goes through; `answered_at` is the index of the update that answers it (-1: never).
struct WaitCase {
    const char* name;
    // The `wait` value as a request gives it, a mode name or a bool; the row with `true` expects
    // the same as `sent`.
    Json mode;
    bool followed;  // in `spools` from its first `sent` update until the last state
    std::vector<std::string> states;
    int answered_at;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing row instead
// of the bytes of the struct.
void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class WaitModes : public JobUpdates, public ::testing::WithParamInterface<WaitCase> {};

// Walks one row's states and checks the waiter after each. For PrintedFollowedAtPrinted:
// `printing` (0) answers nothing; at `sent` (1) the job enters `spools` and gets a spool id, so a
// `printed` waiter goes on waiting; at `printed` (2) both are taken back and the answer is due.
TEST_P(WaitModes, TheWaiterIsAnsweredOnceAtTheRightState) {
    const auto& c = GetParam();
    Job job = new_job();
    // Registered before the first update, since a row such as DeniedAnswers is over at index 0.
    auto result = server.add_waiter(job, c.mode);
    auto got = await_result(result);
    bool in_spools = false;
    for (size_t i = 0; i < c.states.size(); ++i) {
        const bool last = i + 1 == c.states.size();
        Json fields = {{"state", c.states[i]}};
        // A `sent` that is the row's last state does not start a following. In the row that ends
        // `sent`, `sent` the first one starts it and the second one ends it.
        if (c.followed && c.states[i] == "sent" && !in_spools && !last) {
            server.jobs->spools[job.id] = {};  // recorded before the sent update, as the lifecycle does
            fields["spool_id"] = "17";
            in_spools = true;
        } else if (in_spools && last) {
            // The entry and the spool id go together: with either left, the job would still look
            // followed and its last state would not count as the end.
            server.jobs->spools.erase(job.id);  // the following ended
            fields["spool_id"] = "";
        }
        server.update(job.id, fields);
        settle();
        // The cast matters, because comparing a size_t with -1 would turn the -1 into a huge
        // number. With -1 the first test is false for every index, so the second one keeps the
        // checks on for rows that are not answered at all.
        if (static_cast<int>(i) < c.answered_at || c.answered_at < 0) {
            EXPECT_FALSE(*got) << "answered early, at " << c.states[i];
            EXPECT_TRUE(server.jobs->waiters.contains(job.id));
        }
    }
    if (c.answered_at < 0) return;
    ASSERT_TRUE(*got);
    // In TrueMeansSent the job has gone on to `printed` by now, but the record must still be the
    // `sent` one from index 1, so a second answer would be noticed.
    EXPECT_EQ((*got)->state, c.states[c.answered_at]);
    EXPECT_FALSE(server.jobs->waiters.contains(job.id)) << "the finished job's waiter is gone";
}

// Without a following, `sent` is the last thing heard of a job, so it answers a `printed` waiter
// too. `retry_wait` is no end: in its row the answer comes only with `error`, at index 3.
const WaitCase WAIT_CASES[] = {
    {"SentModeAtSent", "sent", false, {"downloading", "preparing", "queued", "printing", "sent"}, 4},
    {"TrueMeansSent", true, true, {"printing", "sent", "printed"}, 1},
    {"PrintedWithoutSpoolHandleAtSent", "printed", false, {"printing", "sent"}, 1},
    {"PrintedFollowedAtPrinted", "printed", true, {"printing", "sent", "printed"}, 2},
    {"PrintedFollowedEndingAsFinalSent", "printed", true, {"printing", "sent", "sent"}, 2},
    {"PrintedFollowedCanceled", "printed", true, {"printing", "sent", "canceled"}, 2},
    {"ErrorAnswersAnyMode", "printed", false, {"downloading", "error"}, 1},
    {"DeniedAnswers", "sent", false, {"denied"}, 0},
    {"RetryWaitDoesNot", "sent", false, {"printing", "retry_wait", "printing", "error"}, 3},
    {"ActiveStatesNever", "printed", false, {"queued", "waiting_printer", "printing"}, -1},
};
// The names become part of the test names, so each must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(All, WaitModes, ::testing::ValuesIn(WAIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// For the callback `sent` is final even while the job is followed, unlike for a `printed` waiter.
// Its entry is removed when it runs, so the later `printed` finds nothing to call.
TEST_F(JobUpdates, CompletionCallbackRunsOnceAtTheFirstFinalState) {
    Job job = new_job();
    std::vector<std::string> seen;
    server.jobs->on_job_done[job.id] = [&seen](const Job& j) { seen.push_back(j.state); };
    server.update(job.id, {{"state", "printing"}});
    EXPECT_TRUE(seen.empty());
    server.jobs->spools[job.id] = {};
    server.update(job.id, {{"state", "sent"}, {"spool_id", "5"}});
    server.jobs->spools.erase(job.id);
    server.update(job.id, {{"state", "printed"}, {"spool_id", ""}});
    EXPECT_EQ(seen, std::vector<std::string>{"sent"});
    EXPECT_FALSE(server.jobs->on_job_done.contains(job.id));
}

TEST_F(JobUpdates, AThrowingCallbackIsLoggedAndTheUpdateGoesOn) {
    test::LogCapture log;
    Job job = new_job();
    server.jobs->on_job_done[job.id] = [](const Job&) { throw std::runtime_error("hot folder gone"); };
    auto result = server.add_waiter(job, "sent");
    auto updated = server.update(job.id, {{"state", "error"}, {"message", "Няма хартия"}});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->state, "error");
    // Looked at without running the loop: the result is set within update() itself, despite the
    // exception the callback threw.
    EXPECT_TRUE(result->resolved());
    std::vector<std::string> errors;
    for (const auto& r : log.records())
        if (r.level >= app::Level::error) errors.push_back(r.message);
    EXPECT_EQ(errors, std::vector<std::string>{"on_job_done"});
}

TEST_F(JobUpdates, CancellationMarkStaysOnlyForCanceledJobsAndWhileFollowed) {
    struct Case {
        std::string state;
        bool followed, mark_stays;
    };
    // Each row gives the state, whether the job is followed, and whether the mark stays. `sent`
    // appears twice because only the following makes the difference there.
    for (const Case& c : {Case{"canceled", false, true}, Case{"sent", false, false},
                          Case{"error", false, false}, Case{"sent", true, true}}) {
        Job job = new_job();
        server.jobs->canceled.insert(job.id);
        if (c.followed) server.jobs->spools[job.id] = {};
        server.update(job.id, {{"state", c.state}});
        EXPECT_EQ(server.jobs->canceled.contains(job.id), c.mark_stays)
            << c.state << (c.followed ? " followed" : "");
    }
}

TEST_F(JobUpdates, SubscribersGetTheFinalEventAndAreDroppedAfterTheLinger) {
    Job job = new_job();
    auto site = std::make_shared<FakeConnection>();
    server.subscribe(job.id, site);
    // `sent` without a spool id is final, so the linger begins here. Its timer can fire only while
    // the loop runs, and that is not before settle(), so the next update surely comes in time.
    server.update(job.id, {{"state", "sent"}});
    // Before the linger has passed, later events still reach the site.
    server.update(job.id, {{"message", "още едно"}});
    settle();
    ASSERT_EQ(site->sent().size(), 2u);
    EXPECT_NE(site->sent()[0].find(R"("final": true)"), std::string::npos);

    ASSERT_TRUE(run_until([&] { return !server.jobs->subscribers.contains(job.id); }));
    server.update(job.id, {{"message", "късно"}});
    settle();
    EXPECT_EQ(site->sent().size(), 2u);
}

// Job 1 loses its only connection and its whole entry goes with it; job 2 keeps its entry for the
// other site.
TEST_F(JobUpdates, UnsubscribeRemovesAConnectionFromEveryJob) {
    auto site = std::make_shared<FakeConnection>();
    auto other = std::make_shared<FakeConnection>();
    server.subscribe(1, site);
    server.subscribe(2, site);
    server.subscribe(2, other);
    server.unsubscribe(site);
    EXPECT_FALSE(server.jobs->subscribers.contains(1));
    EXPECT_EQ(server.jobs->subscribers.at(2).size(), 1u);
}

TEST_F(JobUpdates, PublicJobFinalDependsOnTheSpoolId) {
    Job job = new_job();
    auto followed = server.store->update(job.id, {{"state", "sent"}, {"spool_id", "12"}});
    Json pub = server::public_job(*followed);
    // The expected list is not alphabetical: the Json type keeps keys in the order they were
    // added, and that order is part of what is checked.
    std::vector<std::string> keys;
    for (auto& [key, value] : pub.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "state", "state_text", "message", "printer", "pages",
                                              "copies", "created", "finished", "title", "final"}));
    EXPECT_EQ(pub["final"], false);
    // The finish time is already set at `sent`, although `final` is still false while the spool id
    // is there.
    EXPECT_EQ(pub["finished"], *followed->finished);
    EXPECT_EQ(server::public_job(*server.store->update(job.id, {{"spool_id", ""}}))["final"], true);
    for (auto [state, final] :
         {std::pair{"printing", false}, std::pair{"printed", true}, std::pair{"ok", true}}) {
        Job j = new_job();
        // Only the local copy changes, so the record has a final state but no finish time;
        // public_job() works from the record it is given.
        j.state = state;
        EXPECT_EQ(server::public_job(j)["final"], final) << state;
        EXPECT_TRUE(server::public_job(j)["finished"].is_null());
    }
}

TEST_F(JobUpdates, SoonUpdateRunsOnTheLoopInTheOrderHandedOver) {
    Job job = new_job();
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) server.soon_update(job.id, {{"message", std::to_string(i)}});
    });
    // After the join all 50 updates have been handed over, and the drain would let any write
    // already made reach the row. The message still being empty shows that they all wait for the
    // loop.
    worker.join();
    server.store_thread->drain();
    EXPECT_EQ(server.store->get(job.id)->message, "") << "nothing runs before the loop does";
    settle();
    auto jobs = job_events();
    ASSERT_EQ(jobs.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(jobs[i]["message"], std::to_string(i));
    EXPECT_EQ(server.store->get(job.id)->message, "49");
}

TEST_F(JobUpdates, SoonUpdateWithoutALoopDoesNothing) {
    // Shares the fixture's store, so the job's row exists and the missing loop is the only thing
    // that can hold the update back.
    PrinterServer bare(app::DEFAULT_CONFIG(), {}, server.store);
    Job job = new_job();
    bare.soon_update(job.id, {{"message", "x"}});
    EXPECT_EQ(server.store->get(job.id)->message, "");
}

// A followed job whose history row the user deletes gets no final update; its waiter is released with
// the last record the server saw (the `sent` one) at the job's next update, and everything else of the
// job goes as for a finished job.
TEST_F(JobUpdates, AWaiterOfADeletedFollowedJobIsReleasedWithItsLastRecord) {
    Job job = new_job();
    auto site = std::make_shared<FakeConnection>();
    server.subscribe(job.id, site);
    server.jobs->canceled.insert(job.id);
    auto got = await_result(server.add_waiter(job, "printed"));
    server.jobs->spools[job.id] = {};
    server.update(job.id, {{"state", "sent"}, {"spool_id", "33"}, {"message", "Изпратено към Laser"}});
    settle();
    ASSERT_FALSE(*got);
    EXPECT_FALSE(server.is_idle());

    // The followed job is `sent`, and clearing the history takes its row although the spooler is
    // still being watched.
    EXPECT_EQ(server.store->clear_history(), 1);
    // The tracker's progress (or its final update) finds no row.
    server.jobs->spools.erase(job.id);
    EXPECT_FALSE(server.update(job.id, {{"message", "Изпратено към Laser · печата"}}));
    settle();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->state, "sent");
    // The text of the `sent` update, not the one just refused: an update without a row does not
    // change the server's record.
    EXPECT_EQ((*got)->message, "Изпратено към Laser");
    EXPECT_TRUE(server.is_idle());
    EXPECT_FALSE(server.jobs->canceled.contains(job.id));
    EXPECT_TRUE(run_until([&] { return !server.jobs->subscribers.contains(job.id); }));
    // Only the `sent` event was delivered; the release of the waiter is not announced to the
    // sites.
    EXPECT_EQ(site->sent().size(), 1u);
}

// Puts one entry in each of the five maps, so that one forgotten by drop_jobs_in_flight() shows
// up. The fixture's destructor then calls it again on empty maps.
TEST_F(JobUpdates, DroppingJobsInFlightEmptiesEveryMap) {
    Job job = new_job();
    server.add_waiter(job, "sent");
    server.subscribe(job.id, std::make_shared<FakeConnection>());
    server.jobs->canceled.insert(job.id);
    server.jobs->spools[job.id] = {};
    server.jobs->on_job_done[job.id] = [](const Job&) {};
    server.drop_jobs_in_flight();
    EXPECT_TRUE(server.jobs->waiters.empty() && server.jobs->subscribers.empty() && server.jobs->canceled.empty() &&
                server.jobs->spools.empty() && server.jobs->on_job_done.empty());
}

// The print server and its thread: the given store is used, or one of their own opened.
TEST(PrinterServerStore, OpensItsOwnStoreInTheDataFolderUnlessGivenOne) {
    IsolatedData data;
    PrinterServer own(app::DEFAULT_CONFIG());
    EXPECT_EQ(own.store->path(), data.data() / "jobs.sqlite");
    // Placed outside the default path, so a server that opened its own store could not pass by
    // accident.
    auto shared = std::make_shared<app::JobStore>(data.root() / "other.sqlite");
    server::ServerThread thread(app::DEFAULT_CONFIG(), {}, shared);
    EXPECT_EQ(thread.server().store, shared);
}

// The housekeeping's first round, as soon as the server listens: the cache is trimmed with cache_hours
// and cache_max_mb, then the history pruned with history_days.
TEST(Housekeeping, FirstRoundTrimsTheCacheAndPrunesTheHistory) {
    IsolatedData data;
    auto store = std::make_shared<app::JobStore>();
    auto old_file = app::JobStore::cache_dir() / "1.pdf";
    auto young_file = app::JobStore::cache_dir() / "2.pdf";
    write_text(old_file, "old");
    write_text(young_file, "young");
    // With cache_hours at 2, a file aged 3 hours is due and the one just written is not. The size
    // limit of 500 MB is far above these few bytes, so age alone decides.
    fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(3));
    // With history_days at 2, the row from 3 days ago (259200 s) goes and the one from a day ago
    // stays.
    auto old_job = store->create({{"created", app::now() - 3 * 86400.0}, {"state", "printed"}}).id;
    auto young_job = store->create({{"created", app::now() - 86400.0}, {"state", "printed"}}).id;

    Json config = app::DEFAULT_CONFIG();
    config["host"] = "127.0.0.1";
    config["port"] = 0;
    config["cache_hours"] = 2;
    config["cache_max_mb"] = 500;
    config["history_days"] = 2;
    server::ServerThread thread(config, {}, store);
    thread.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for both the file and the row, because stopping after the first alone could cut the
    // round off before the history is pruned.
    while ((fs::exists(old_file) || store->get(old_job)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread.stop();
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(young_file));
    EXPECT_FALSE(store->get(old_job));
    EXPECT_TRUE(store->get(young_job));
}

// Trimming once deleted the prepared file of a job still queued or waiting for its printer, which then
// failed. Files of active jobs stay, however old; a finished job's file of the same age goes.
TEST(Housekeeping, FilesOfActiveJobsAreNeverTrimmed) {
    IsolatedData data;
    auto store = std::make_shared<app::JobStore>();
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(3);
    std::map<std::string, fs::path> files;
    // All four files get the same age, an hour past the limit, so only the state of the job can
    // tell them apart.
    for (const char* state : {"queued", "waiting_printer", "printing", "printed"}) {
        files[state] = app::JobStore::cache_dir() / (std::string(state) + ".pdf");
        write_text(files[state], state);
        fs::last_write_time(files[state], when);
        // The row's `file` is what ties a cached file to its job; these file names hold no job
        // number.
        store->create({{"state", state}, {"file", app::path_text(files[state])}});
    }
    Json config = app::DEFAULT_CONFIG();
    config["host"] = "127.0.0.1";
    config["port"] = 0;
    config["cache_hours"] = 2;
    server::ServerThread thread(config, {}, store);
    thread.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The disappearance of the `printed` file shows that a round has run. Without it the survival
    // of the other three would prove nothing.
    while (fs::exists(files["printed"]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread.stop();
    EXPECT_FALSE(fs::exists(files["printed"]));
    for (const char* state : {"queued", "waiting_printer", "printing"}) EXPECT_TRUE(fs::exists(files[state])) << state;
}

}  // namespace
}  // namespace kestrel::test
