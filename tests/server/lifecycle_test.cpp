// The job lifecycle on a running server: queues and their messages, pages and sheets, the readiness
// wait, attempts, following in the spooler, cancelling, local submissions and reprints. Printers come
// from a scripted Windows spooler, so every step is under the test's control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "printing/tcp_sink.h"
#include "server/printer_corrections.h"
#include "server/requests.h"
#include "server/server_thread.h"
#include "support/fake_spooler.h"
#include "support/http_server.h"
#include "support/job_history.h"
#include "support/log_capture.h"
#include "support/test_pdf.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

using printing::SpoolerJob;
using printing::SpoolerPrinter;
using printing::SpoolerPrinterInfo;
using namespace std::chrono_literals;

// The same bit in two separate sets of flags: this one is a printer's status, JOB_PRINTING is a
// job's. The equal values do not make them interchangeable.
constexpr std::uint32_t PAPER_OUT = 0x10;
constexpr std::uint32_t JOB_PRINTING = 0x10;
constexpr std::uint32_t JOB_PRINTED = 0x80;

// The server runs on threads of its own, so a test reaches it in three ways: on_loop() for calls
// that belong on the loop, the scripted spooler for what the printers do, and `jobs`, which
// records each change the server reports. Each test calls start() itself, because the
// configuration differs.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        spooler = std::make_shared<test::FakeSpooler>();
        spooler->add_printer(SpoolerPrinter{"Office", "", "USB001", "Driver"});
        spooler->add_printer(SpoolerPrinter{"Backup", "", "USB002", "Driver"});
        spooler->set_default("Office");
        // Installed before a server exists, so the server meets only the scripted printers;
        // TearDown takes it out again for the tests that follow.
        printing::install_spooler(spooler);
    }
    // Starts the server with short timings. A retry pause is `retry_delay` times `retry_unit`, so
    // the 1 set here means 20 ms and a test that asks for 10 gets 200 ms.
    void start(Config extra = Json::object()) {
        Config c = app::DEFAULT_CONFIG();
        c["host"] = "127.0.0.1";
        // Port 0 lets the system pick a free port; bound_port() tells which one once the server
        // listens.
        c["port"] = 0;
        c["retry_delay"] = 1;
        // Copied last, so a test's own value wins over the defaults and over the ones just set.
        for (auto& [k, v] : extra.items()) c[k] = v;
        // The callback writes into `jobs`, which is declared after `thread` and so destroyed
        // before it. That is why TearDown has to stop the server before the members go.
        thread = std::make_unique<ServerThread>(
            c, [this](const std::string& kind, const Json& data) { jobs.record(kind, data); });
        auto& s = thread->server();
        // The timings are changed between construction and start(), while no server thread is
        // reading them yet.
        s.watch_timing.interval = 10ms;
        s.ready_poll = 20ms;
        s.retry_unit = 20ms;
        thread->start();
        // Gives the server up to 5 s (500 times 10 ms) to bind its port.
        for (int i = 0; i < 500 && !thread->bound_port(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_NE(thread->bound_port(), 0);
    }
    void TearDown() override {
        // Stopped before the spooler is taken out, since the server's threads may still be calling
        // it. A test that failed before start() has no thread.
        if (thread) thread->stop();
        printing::install_spooler(nullptr);
    }
    PrinterServer& server() { return thread->server(); }

    // Runs a coroutine on the loop and waits for its result.
    template <class T>
    T on_loop(net::awaitable<T> coroutine) {
        // Blocks the calling thread until the coroutine ends, so it must not be called from the
        // loop itself, which could then never finish it.
        return test::run_on_loop(*thread, std::move(coroutine));
    }
    // Submits as a watched folder would and returns the job's id. Raw content goes without a
    // content type, anything else as a PDF. The name „Проба“ is what the spooler sees as the
    // document's name, so a test can count the calls that carry it.
    std::int64_t submit(const std::string& content, const std::string& kind, std::optional<std::string> printer,
                        Json settings = Json::object(), JobCallback done = {}) {
        return on_loop(server().submit_local(content, kind == "raw" ? "" : "application/pdf", printer, settings,
                                             "Проба", "folder", "/srv/hot", kind, std::move(done)));
    }
    // Waits until the job reaches one of the states; its record then.
    app::Job wait_state(std::int64_t id, std::set<std::string> states, std::chrono::milliseconds limit = 10s) {
        // Tests usually name `error` next to the state they hope for, so that a failing job ends
        // the wait at once and shows its message, instead of using up the time limit.
        return jobs.wait_state(id, states, limit);
    }
    // The cancellation flags the server still holds for pool threads (read on the loop, which owns them).
    std::size_t cancel_flags_held() {
        // The server is passed as a parameter and not captured: parameters are kept in the
        // coroutine's frame, captures are not.
        return on_loop([](PrinterServer& s) -> net::awaitable<std::size_t> { co_return s.jobs->cancel_flags.size(); }(
            server()));
    }
    std::vector<app::Job> changes(std::int64_t id) { return jobs.changes(id); }
    // The answer to a cancel asked while the spooler holds the attempt's end (hold_end_doc), which
    // must not come before the attempt is over; the attempt ends once the cancel waits.
    bool cancel_during_held_attempt(std::int64_t id) {
        while (!spooler->holding()) std::this_thread::sleep_for(5ms);
        // Asked from another thread, because on_loop() blocks until the answer is there and the
        // answer needs the release that this thread makes below.
        auto answer = std::async(std::launch::async, [&] { return on_loop(server().cancel_job(id)); });
        // Time for the cancel to reach the loop; if it were released earlier, the attempt could
        // end before the cancel was asked.
        std::this_thread::sleep_for(50ms);
        // An EXPECT and not an ASSERT: the function must go on to release the hold even when this
        // check fails, or the attempt would never end.
        EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout)
            << "answered before the attempt was over";
        spooler->hold_end_doc(false);
        return answer.get();
    }
    // A network printer whose port 9100 is on this computer's `port`, printed to over port 9100.
    Config network_printer(const std::string& name, int port) {
        // Called as the argument of start(), so the printer and its port exist before the server
        // does. The returned configuration picks the port 9100 engine for this printer's name
        // only.
        spooler->add_printer(SpoolerPrinter{name, "", "IP_127.0.0.1", "ZDesigner"});
        spooler->set_port("IP_127.0.0.1",
                          printing::TcpPortEntry{"", "127.0.0.1", static_cast<std::uint32_t>(port), 1});
        return Json{{"printer_engines", Json{{name, "raw9100"}}}};
    }
    // Writes the document to a file named after its page count and returns the bytes, which is
    // what submit() takes.
    std::string pdf(int pages) {
        auto path = data.root() / ("doc" + std::to_string(pages) + ".pdf");
        test::write_test_pdf(path, pages);
        return test::read_text(path);
    }

    test::IsolatedData data;
    // Makes the code take its Windows paths, although the tests use POSIX calls themselves.
    // Declared before `thread`, so it still holds while the server is destroyed.
    test::ScopedOs windows{app::Os::Windows};
    std::shared_ptr<test::FakeSpooler> spooler;
    std::unique_ptr<ServerThread> thread;
    test::JobHistory jobs;
};

// Sheets are the pages of one copy, halved and rounded up for duplex, times the copies: 5 pages in
// 2 copies make 10, and with duplex 3 sheets a copy make 6. Raw labels are counted by their
// ^XA…^XZ pairs and duplex does not touch them, so 3 labels in 2 copies stay 6, not 4.
TEST_F(Lifecycle, PagesAndSheetsFollowCopiesAndDuplex) {
    // Without tracking `sent` is the end of a job, so there is no later state to wait for.
    start(Json{{"track_jobs", false}});
    struct {
        std::string content, kind;
        Json settings;
        int pages, sheets;
    } cases[] = {
        {pdf(5), "", Json{{"copies", 2}}, 5, 10},
        {pdf(5), "", Json{{"copies", 2}, {"duplex", "long"}}, 5, 6},
        {"^XA^XZ^XA^XZ^XA^XZ", "raw", Json{{"copies", 2}}, 3, 6},
        {"^XA^XZ^XA^XZ^XA^XZ", "raw", Json{{"copies", 2}, {"duplex", "long"}}, 3, 6},
    };
    for (auto& k : cases) {
        auto id = submit(k.content, k.kind, "Office", k.settings);
        auto job = wait_state(id, {"sent", "error"});
        EXPECT_EQ(job.state, "sent") << job.message;
        EXPECT_EQ(job.pages, k.pages);
        EXPECT_EQ(job.sheets, k.sheets);
    }
}

TEST_F(Lifecycle, JobsOfOnePrinterQueueBehindEachOtherWithTheirPlace) {
    // 0.02 minutes is 1.2 s, the time a job may wait for its printer. It leaves room for the
    // checks below while the first job is held.
    start(Json{{"track_jobs", false}, {"queue_max_wait_min", 0.02}});
    spooler->set_printer_info("Office", SpoolerPrinterInfo{PAPER_OUT, 0, 0, std::nullopt});  // holds the first job
    auto first = submit("^XA^XZ", "raw", "Office");
    // The second and third job are submitted only when the first has left the queue for the
    // readiness wait; otherwise their places would depend on timing.
    wait_state(first, {"waiting_printer"});
    auto second = submit("^XA^XZ", "raw", "Office");
    auto third = submit("^XA^XZ", "raw", "Office");
    auto messages = [&](std::int64_t id) {
        std::vector<std::string> out;
        for (auto& j : changes(id)) out.push_back(j.message);
        return out;
    };
    wait_state(third, {"queued"});
    // The last message counts, so late changes of place get time to be recorded first.
    std::this_thread::sleep_for(100ms);
    auto m2 = messages(second), m3 = messages(third);
    // The first job is off its queue and printing: the second has nobody before it, the third one.
    EXPECT_EQ(m2.back(), "RAW");
    EXPECT_EQ(m3.back(), "В опашка — 1 преди нея");
    // The printer is ready again, which lets the first job go and the two behind it follow.
    spooler->set_printer_info("Office", SpoolerPrinterInfo{});
    for (auto id : {first, second, third}) EXPECT_EQ(wait_state(id, {"sent", "error"}).state, "sent");
}

// The wait has an end: when the time is over the job goes to the spooler in spite of the reported
// problem, and its message says so, since the paper comes out only once the printer is ready.
TEST_F(Lifecycle, PrinterWithAProblemHoldsTheJobThenSendsItAnyway) {
    start(Json{{"track_jobs", false}, {"queue_max_wait_min", 0.01}});  // 0.6 s
    spooler->set_printer_info("Office", SpoolerPrinterInfo{PAPER_OUT, 0, 0, std::nullopt});
    auto id = submit("^XA^XZ", "raw", "Office");
    auto waiting = wait_state(id, {"waiting_printer"});
    // The message carries a clock of the wait, which starts at 0:00.
    EXPECT_NE(waiting.message.find(" — чака (0:00)"), std::string::npos) << waiting.message;
    auto sent = wait_state(id, {"sent", "error"});
    EXPECT_EQ(sent.state, "sent");
    // Takes the part from the first "; " on. A message without one makes substr() throw, which
    // fails the test as well.
    auto note = sent.message.substr(sent.message.find("; "));
    EXPECT_NE(note.find("; изпратено въпреки „"), std::string::npos) << sent.message;
    EXPECT_NE(note.find("хартия"), std::string::npos) << sent.message;
    EXPECT_NE(note.find("“ — ще излезе, щом принтерът е готов"), std::string::npos) << sent.message;
}

TEST_F(Lifecycle, FailedAttemptsAreRetriedWithTheirNumbers) {
    start(Json{{"track_jobs", false}, {"retry_count", 2}, {"retry_delay", 10}});  // pauses of 200 ms
    spooler->fail("StartDocPrinter", "спулерът отказа", 1, true);
    auto id = submit("^XA^XZ", "raw", "Office");
    // Waits up to 2.5 s for the second `retry_wait`. By then two attempts have failed and the
    // third is 200 ms away, and in that pause the spooler is repaired.
    for (int i = 0; i < 500; ++i) {
        int waits = 0;
        for (auto& j : changes(id)) waits += j.state == "retry_wait";
        if (waits == 2) break;
        std::this_thread::sleep_for(5ms);
    }
    spooler->fail("StartDocPrinter", "", 1'000'000);  // the spooler works again
    auto job = wait_state(id, {"sent", "error"});
    EXPECT_EQ(job.state, "sent") << job.message;
    EXPECT_EQ(job.attempts, 3);
    std::vector<std::string> printing, waits;
    for (auto& j : changes(id)) {
        if (j.state == "printing") printing.push_back(j.message);
        if (j.state == "retry_wait") waits.push_back(j.message);
    }
    // The first attempt has no number in its message. The total is `retry_count` plus one, so 2
    // retries give "2/3" and "3/3".
    EXPECT_EQ(printing, (std::vector<std::string>{"", "Опит 2/3", "Опит 3/3"}));
    ASSERT_EQ(waits.size(), 2u);
    // The message gives the configured 10 seconds, although the shortened unit makes the real
    // pause 200 ms.
    EXPECT_NE(waits[0].find("спулерът отказа — нов опит след 10 с"), std::string::npos) << waits[0];
}

// With `retry_count` 0 there is one attempt and no `retry_wait`; the spooler's own text reaches
// the job's message.
TEST_F(Lifecycle, WithoutRetriesTheFirstFailureIsTheError) {
    start(Json{{"track_jobs", false}, {"retry_count", 0}});
    spooler->fail("StartDocPrinter", "спулерът отказа", 1, true);
    auto job = wait_state(submit("^XA^XZ", "raw", "Office"), {"sent", "error"});
    EXPECT_EQ(job.state, "error");
    EXPECT_EQ(job.attempts, 1);
    EXPECT_NE(job.message.find("спулерът отказа"), std::string::npos) << job.message;
}

TEST_F(Lifecycle, SentJobsAreFollowedUntilPrinted) {
    start();
    // Fixes the number the spooler gives to the next job, so that its answers can be written down
    // before the job exists.
    spooler->set_next_job_id(41);
    // The answers about job 41 in turn: first still printing, then printed. The last one ends the
    // following.
    spooler->set_job(41, {SpoolerJob{JOB_PRINTING, 1, 0}, SpoolerJob{JOB_PRINTED, 1, 1}});
    std::vector<std::string> done;
    auto id = submit("^XA^XZ", "raw", "Office", Json::object(), [&](const app::Job& j) { done.push_back(j.state); });
    auto sent = wait_state(id, {"sent"});
    EXPECT_EQ(sent.spool_id, "41");
    auto printed = wait_state(id, {"printed", "error"});
    EXPECT_EQ(printed.state, "printed");
    // Emptied together with the final state; a spool id left there would make the job look as if
    // it were still followed.
    EXPECT_EQ(printed.spool_id, "");
    EXPECT_EQ(done, (std::vector<std::string>{"sent"}));  // the callback runs once, at the first final state
    EXPECT_TRUE(thread->is_idle());
    EXPECT_EQ(cancel_flags_held(), 0u);  // the following's flag went with the finished job
}

TEST_F(Lifecycle, CancellingAWaitingJobStopsItBeforePrinting) {
    // The limit of 5 minutes is far longer than the test, so the job cannot be sent on its own
    // while it waits to be cancelled.
    start(Json{{"queue_max_wait_min", 5}});
    spooler->set_printer_info("Office", SpoolerPrinterInfo{PAPER_OUT, 0, 0, std::nullopt});
    auto id = submit("^XA^XZ", "raw", "Office");
    wait_state(id, {"waiting_printer"});
    EXPECT_TRUE(on_loop(server().cancel_job(id)));
    EXPECT_EQ(wait_state(id, {"canceled"}).message, "Отказано");
    // The printer becomes ready after the cancel, the moment at which a forgotten cancel would let
    // the job print. 200 ms cover ten readiness polls of 20 ms.
    spooler->set_printer_info("Office", SpoolerPrinterInfo{});
    std::this_thread::sleep_for(200ms);
    auto last = changes(id).back();
    EXPECT_EQ(last.state, "canceled");
    // The cancel wrote „Отказано“ at once; the job's own course noticed it later and put its more
    // exact message over it. The state stays `canceled` throughout.
    EXPECT_EQ(last.message, "Отказано преди печат");
    // rfind() with position 0 only looks at the start of the text, so this says that no call
    // begins with StartDocPrinter.
    for (auto& call : spooler->calls()) EXPECT_NE(call.rfind("StartDocPrinter", 0), 0u) << call;
    // A cancel answers true only if it cancelled something: a job already over and a number that
    // was never given both get false.
    EXPECT_FALSE(on_loop(server().cancel_job(id)));  // final now
    EXPECT_FALSE(on_loop(server().cancel_job(999)));
}

TEST_F(Lifecycle, CancellingAFollowedJobDeletesItInTheSpooler) {
    start();
    spooler->set_next_job_id(7);
    // The spooler says the job is still printing, so nothing but the cancel can end the following.
    spooler->set_job(7, {SpoolerJob{JOB_PRINTING, 3, 1}});
    auto id = submit("^XA^XZ", "raw", "Office");
    wait_state(id, {"sent"});
    EXPECT_TRUE(on_loop(server().cancel_job(id)));
    auto job = wait_state(id, {"canceled"});
    EXPECT_EQ(job.message, "Отказано");
    // Either call removes a job from the spooler, so the two counts are added; exactly one removal
    // is expected.
    EXPECT_EQ(spooler->count("SetJob(7, DELETE)") + spooler->count("DeleteJob(7)"), 1u);
    EXPECT_EQ(cancel_flags_held(), 0u);
}

// Checks that following a job does not keep a pool thread busy for as long as it lasts. If it did,
// 40 jobs would use up the pool, and neither the status query nor the download, which need pool
// threads, would be answered.
TEST_F(Lifecycle, ManyFollowedJobsLeaveThePoolToDownloadsAndStatusQueries) {
    start();
    // More followed jobs than the pool has threads; the spooler says each is still printing.
    constexpr int FOLLOWED = 40;
    for (int id = 1; id <= FOLLOWED; ++id) spooler->set_job(id, {SpoolerJob{JOB_PRINTING, 1, 0}});
    // Hides the fixture's member of the same name; wait_state() still reads the member.
    std::vector<std::int64_t> jobs;
    for (int i = 0; i < FOLLOWED; ++i) jobs.push_back(submit("^XA^XZ", "raw", "Office"));
    for (auto id : jobs) ASSERT_EQ(wait_state(id, {"sent", "error"}).state, "sent");
    while (spooler->count("GetJob(" + std::to_string(FOLLOWED) + ")") < 2) std::this_thread::sleep_for(5ms);

    test::HttpServer site([](const test::SeenRequest&) {
        return test::Answer{200, {{"Content-Type", "text/plain"}}, "^XA^FDlabel^FS^XZ"};
    });
    const std::string status_request = R"({"action": "printer_status", "printer_name": "Backup"})";
    const Json print_request{{"url", site.url("/label.zpl")}, {"printer_name", "Backup"}, {"wait", "sent"}};
    // The query and the print request run from threads of their own, so that both are under way
    // together and each can be given a limit of 10 s.
    auto status = std::async(std::launch::async,
                             [&] { return on_loop(server().handle_message(status_request, "", nullptr)); });
    auto printed = std::async(std::launch::async,
                              [&] { return on_loop(server().handle_print(print_request, "", nullptr)); });
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << "the status query waited for a pool thread";
    ASSERT_EQ(printed.wait_for(10s), std::future_status::ready) << "the download waited for a pool thread";
    EXPECT_EQ(status.get()["status"], true);
    EXPECT_EQ(printed.get()["state"], "sent");
    for (auto id : jobs) EXPECT_EQ(server().store->get(id)->state, "sent");  // still followed
    // Following that costs no thread must not make a cancel slow: the spooler still says
    // `printing`, so the `canceled` can only come from this call.
    EXPECT_TRUE(on_loop(server().cancel_job(jobs.front())));                 // and still cancellable at once
    EXPECT_EQ(wait_state(jobs.front(), {"canceled"}).message, "Отказано");
}

// The spooler has taken the document but the call that ends it is held, so the cancel arrives
// while an attempt is under way. The answer waits for the attempt, and because jobs are tracked
// the server can then delete the spooler's job and truthfully say true.
TEST_F(Lifecycle, CancelWhileSendingDeletesTheSpoolerJobAndAnswersWhenItIsGone) {
    start();
    spooler->set_next_job_id(9);
    spooler->set_job(9, {SpoolerJob{JOB_PRINTING, 1, 0}});
    spooler->hold_end_doc(true);
    auto id = submit("^XA^XZ", "raw", "Office");
    wait_state(id, {"printing"});
    EXPECT_TRUE(cancel_during_held_attempt(id));
    auto job = wait_state(id, {"canceled"});
    EXPECT_EQ(job.message, "Отказано");
    EXPECT_EQ(spooler->count("SetJob(9, DELETE)"),
              1u);  // the job that was sent is removed, not left to print
}

TEST_F(Lifecycle, CancelWhileSendingAJobThatIsNotFollowedIsRefusedAndSaysSo) {
    // Without tracking the server does not follow the spooler's job and so has nothing to delete
    // when the cancel comes late.
    start(Json{{"track_jobs", false}});
    spooler->hold_end_doc(true);
    auto id = submit("^XA^XZ", "raw", "Office");
    wait_state(id, {"printing"});
    EXPECT_FALSE(cancel_during_held_attempt(id));  // it went to the printer, which nothing can take back
    auto job = wait_state(id, {"sent", "canceled"});
    // `canceled` would be untrue here, since the document went out. The refusal, the state and the
    // message all have to agree on that.
    EXPECT_EQ(job.state, "sent");
    EXPECT_NE(job.message.find("отказът закъсня"), std::string::npos) << job.message;
}

TEST_F(Lifecycle, CancelWhileSendingAFailingAttemptEndsItWithoutAnotherAttempt) {
    start(Json{{"retry_count", 2}});
    spooler->hold_end_doc(true);
    // The failure is put on the very call that is held, so the cancel is already waiting when the
    // attempt goes wrong.
    spooler->fail("EndDocPrinter", "спулерът отказа", 1, true);
    auto id = submit("^XA^XZ", "raw", "Office");
    EXPECT_TRUE(cancel_during_held_attempt(id));
    EXPECT_EQ(wait_state(id, {"canceled", "error"}).state, "canceled");
    // A retry pause is 20 ms here (`retry_delay` 1), so a second attempt would show well within
    // 100 ms.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(spooler->count("StartDocPrinter(Проба, RAW)"), 1u);  // no second attempt
}

// A cancel while a large job goes to port 9100 at a slow printer's pace stops the send at once (the
// connection is reset, so what the system still held never leaves). The printer has part of the job and
// may print that part: the job ends `error`, not `canceled`, the answer is false, and the message says
// how much arrived. The printer's worker goes on with the next job.
TEST_F(Lifecycle, CancelMidwayThroughAPort9100SendStopsItAndTellsWhatThePrinterGot) {
    printing::test::TcpSink sink(printing::test::TcpSink::Behaviour{"", 20ms});  // some 3 MB a second
    start(network_printer("Labels", sink.port()));
    // 48 MiB, 50331648 bytes. At about 3 MB a second that takes over ten seconds, so the cancel
    // surely lands in the middle of the send.
    const std::string big(48 << 20, 'x');
    const std::string next_label = "^XA^FDnext^FS^XZ";
    auto id = submit(big, "raw", "Labels");
    // Waits behind the large job on the same printer; its arrival shows that the worker survived
    // the reset connection.
    auto next = submit(next_label, "raw", "Labels");
    wait_state(id, {"printing"});
    // Waits up to 5 s for the first bytes to arrive. Cancelled before that, the job would be one
    // that reached nobody, which is another case with another answer.
    for (int i = 0; i < 1000 && sink.receiving() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(sink.receiving(), 0u);

    EXPECT_FALSE(on_loop(server().cancel_job(id)));
    auto job = wait_state(id, {"error", "canceled", "sent"});
    EXPECT_EQ(job.state, "error");
    std::smatch counts;
    // The first number is the most the printer can have received, the second the size of the job.
    ASSERT_TRUE(std::regex_search(job.message, counts, std::regex("най-много (\\d+) от (\\d+) байта")))
        << job.message;
    EXPECT_NE(job.message.find("може да отпечата част от задачата"), std::string::npos) << job.message;
    EXPECT_EQ(std::stoull(counts[2]), big.size());

    ASSERT_TRUE(sink.wait_for(2));
    const auto got = sink.received();
    EXPECT_GT(got[0].size(), 0u);
    EXPECT_LT(got[0].size(), big.size()) << "the whole job went out after the cancel";
    // The number in the message is an upper bound: bytes handed to the system may have been lost
    // with the reset, so less may have arrived but not more.
    EXPECT_LE(got[0].size(), std::stoull(counts[1])) << "the printer got more than the message says";
    // The next label comes whole and by itself, with nothing of the cancelled job in front of it.
    EXPECT_EQ(got[1], next_label);
    EXPECT_EQ(wait_state(next, {"sent", "error"}).state, "sent");
}

// A printer that never takes the connection: the cancel stops the connecting, nothing can have reached
// the printer, and the job is cancelled with a true answer.
TEST_F(Lifecycle, CancelWhileConnectingToPort9100CancelsTheJob) {
    // A full accept queue: the printer's system answers no further connection.
    auto listening = test::listen_tcp("127.0.0.1", 0, 0);
    // This connection is not accepted by anyone and keeps the queue full. The server's own attempt
    // then hangs, where a closed port would refuse it and end the job with an error.
    const int filler = test::connect_to("127.0.0.1", listening.port);
    start(network_printer("Labels", listening.port));
    auto id = submit("^XA^FDx^FS^XZ", "raw", "Labels");
    wait_state(id, {"printing"});
    // Time for the worker to get from `printing` into the connecting itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(on_loop(server().cancel_job(id)));
    auto job = wait_state(id, {"canceled", "error", "sent"});
    EXPECT_EQ(job.state, "canceled");
    // Not a byte can have left before a connection exists, so unlike in the midway case the cancel
    // is honest and answers true.
    EXPECT_EQ(job.message, "Отказано преди печат");
    ::close(filler);
    ::close(listening.fd);
}

// A cancel reads the job's record, from the store thread when writes of it are still under way. A job
// that failed meanwhile once got `true` back, though it ended in error and never was cancelled.
TEST_F(Lifecycle, CancelOfAJobThatEndsWhileItsRecordIsReadIsRefused) {
    start();
    // The whole scene is one coroutine on the loop, so between two co_awaits nothing else runs
    // there and the order of the steps is fixed.
    auto outcome = on_loop([](PrinterServer& s) -> net::awaitable<std::pair<bool, std::string>> {
        auto creating = s.create_job(Json{{"printer", "Office"}, {"state", "queued"}});
        app::Job job = co_await std::move(creating);
        // A row deleted elsewhere: the next writes of the job go through the store thread first.
        auto other = s.create_job(Json{{"printer", "Office"}, {"state", "printed"}});
        co_await std::move(other);
        // Clearing takes the finished job's row; the queued one keeps its row, which is read back
        // at the end.
        co_await s.in_store([](app::JobStore& store) { store.clear_history(); });
        // The store thread held, so the cancel's read stays under way while the job fails.
        std::promise<void> gate;
        // Holds the store thread until the gate opens. Until then this coroutine must not wait for
        // the store itself, or the two would wait for each other.
        s.store_thread->post([held = gate.get_future().share()](app::JobStore&) { held.wait(); });
        s.update(job.id, {{"message", "В опашка"}});
        // Shared with the detached coroutine, which writes the answer whenever it gets there;
        // empty means not answered yet.
        auto answer = std::make_shared<std::optional<bool>>();
        auto ex = co_await net::this_coro::executor;
        // Captures nothing: all it needs comes as parameters, which the coroutine keeps in its own
        // frame.
        auto cancel = [](PrinterServer& server, std::shared_ptr<std::optional<bool>> out,
                         std::int64_t id) -> net::awaitable<void> { *out = co_await server.cancel_job(id); };
        net::co_spawn(ex, cancel(s, answer, job.id), net::detached);
        // Each post goes to the back of the loop's queue, so the cancel gets turns to run until it
        // waits for the held store thread.
        for (int i = 0; i < 3; ++i) co_await net::post(ex, net::use_awaitable);  // the cancel reads now
        s.update(job.id, {{"state", "error"}, {"message", "Принтерът вече го няма"}});
        // Opened only after the job has failed. The cancel now finishes its read and has to notice
        // that the job is over, although it was not when the cancel was asked.
        gate.set_value();
        while (!*answer) co_await net::post(ex, net::use_awaitable);
        auto reading = s.job_record(job.id);
        auto last = co_await std::move(reading);
        co_return std::pair{**answer, last ? last->state : std::string()};
    }(server()));
    EXPECT_FALSE(outcome.first);
    EXPECT_EQ(outcome.second, "error");
    // A refused cancel must not leave its flag behind either.
    EXPECT_EQ(cancel_flags_held(), 0u);
}

// A job cancelled while its file downloads ends `canceled` whatever the transfer does after: the waiting
// request is answered with the cancel, and the history counts no error for it.
TEST_F(Lifecycle, CancelledDownloadStaysCanceledWhateverTheTransferDoesAfter) {
    struct Case {
        const char* transfer;
        bool stall;  // else the answer waits for the cancel, then is a failure of its own
    };
    start();
    std::int64_t id = 0;  // the jobs of a fresh history count from 1
    for (const Case& c : {Case{"stalled body", true}, Case{"answer failing after the cancel", false}}) {
        SCOPED_TRACE(c.transfer);
        // The request answers only when the job is over, so the test cannot learn the number from
        // it in time: the first case is job 1, the second job 2.
        ++id;
        auto canceled = std::make_shared<std::promise<void>>();
        // A shared future can be copied into the site's handler, which may run on another thread
        // and more than once.
        std::shared_future<void> after_cancel = canceled->get_future().share();
        test::HttpServer site([&c, after_cancel](const test::SeenRequest&) {
            if (!c.stall) {
                // The limit keeps the site from hanging for good when the cancel fails. The 404
                // then comes after the cancel and would be an error by itself.
                after_cancel.wait_for(10s);
                return test::Answer{404, {}, "gone"};
            }
            // The headers promise 100000 bytes and the body does not come, so the download can
            // only be ended from outside.
            test::Answer stalled{
                200, {{"Content-Type", "application/pdf"}, {"Content-Length", "100000"}}, ""};
            stalled.stall = true;
            return stalled;
        });
        const Json print_request{
            {"url", site.url("/slow.pdf")}, {"printer_name", "Office"}, {"wait", "sent"}};
        // The request stays open until the job ends, so it runs on a thread of its own while this
        // one cancels.
        auto waiting = std::async(std::launch::async,
                                  [&] { return on_loop(server().handle_print(print_request, "", nullptr)); });
        wait_state(id, {"downloading"});
        EXPECT_TRUE(on_loop(server().cancel_job(id)));
        // Set only after the cancel has been answered, which fixes the order of the two in the
        // failing case.
        canceled->set_value();
        Json reply = waiting.get();
        EXPECT_EQ(reply["job_id"], id);
        EXPECT_EQ(reply["state"], "canceled");
        EXPECT_FALSE(reply["status"].get<bool>());
        wait_state(id, {"canceled"});
        // Leaves the abandoned transfer time to write a late state, if it were able to.
        std::this_thread::sleep_for(100ms);
        auto seen = changes(id);
        // From the first `canceled` record on, every later one must be `canceled` too; an `error`
        // that was soon put right would still be caught.
        auto first_final =
            std::find_if(seen.begin(), seen.end(), [](auto& j) { return j.state == "canceled"; });
        for (auto it = first_final; it != seen.end(); ++it) EXPECT_EQ(it->state, "canceled") << it->message;
        EXPECT_EQ(server().store->get(id)->state, "canceled");
        const app::Counters total = server().store->stats(std::nullopt).total;
        // The history is the same for both cases, so the job count grows with the id: 1, then 2. A
        // cancelled job counts as a job, but neither as an error nor as a success.
        EXPECT_EQ(total.jobs, id);
        EXPECT_EQ(total.errors, 0);
        EXPECT_EQ(total.ok, 0);
    }
}

TEST_F(Lifecycle, DocumentsThatWouldPrintNothingFailAtPreparation) {
    start();
    struct {
        std::string content;
        Json settings;
        // Only the beginning of the message is compared; the text after it may vary.
        std::string message_start;
    } cases[] = {
        {"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n", Json::object(),
         "PDF файлът не може да се отвори"},
        {pdf(2), Json{{"pages", "5-9"}}, "Страници „5-9“ не избират нищо от документа (2 стр.)"},
    };
    for (auto& c : cases) {
        auto job = wait_state(submit(c.content, "", "Office", c.settings), {"error", "sent", "printed"});
        EXPECT_EQ(job.state, "error");
        EXPECT_EQ(job.message.rfind(c.message_start, 0), 0u) << job.message;
    }
    // Both documents fail before the spooler is asked to start one, so a printer is not left with
    // an empty job.
    for (auto& call : spooler->calls()) EXPECT_EQ(call.rfind("StartDoc", 0), std::string::npos) << call;
}

TEST_F(Lifecycle, LocalSubmissionWithoutAPrinterEndsInAnErrorTheCallbackSees) {
    start();
    std::vector<std::string> seen;
    auto id = submit("^XA^XZ", "raw", "Nobody", Json::object(), [&](const app::Job& j) { seen.push_back(j.message); });
    // Read without waiting: with no printer to queue for, the job is already over when
    // submit_local() returns. The row keeps the name that was asked for.
    auto job = server().store->get(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, "error");
    EXPECT_EQ(job->message, "Принтерът не е намерен");
    EXPECT_EQ(job->printer, "Nobody");
    EXPECT_EQ(seen, (std::vector<std::string>{"Принтерът не е намерен"}));
    // Here the printer exists and the content is at fault, so the job is accepted first and fails
    // later, in preparation; hence the wait.
    auto broken_id = on_loop(server().submit_local("not an image", "image/png", std::string("Office"), Json::object(),
                                                   "Снимка", "folder", "/srv/hot", "", {}));
    auto broken = wait_state(broken_id, {"error", "sent"});
    EXPECT_EQ(broken.message.rfind("Грешка при подготовката: ", 0), 0u) << broken.message;
}

TEST_F(Lifecycle, ReprintCopiesTheCachedFileAndFallsBackToTheDefaultPrinter) {
    start(Json{{"track_jobs", false}});
    auto id = submit("^XA^XZ", "raw", "Backup");
    auto first = wait_state(id, {"sent"});
    // The printer „Gone“ does not exist. The reprint goes to the default one, Office, and not back
    // to Backup, where the original was printed.
    auto again = on_loop(server().reprint(id, std::string("Gone")));
    ASSERT_TRUE(again);
    auto job = wait_state(*again, {"sent"});
    EXPECT_EQ(job.source, "reprint");
    EXPECT_EQ(job.printer, "Office");
    EXPECT_EQ(job.origin, first.origin);
    bool repeat_message = false;
    // Later changes replace the message, so it is looked for in all the recorded changes and not
    // in the last one.
    for (auto& j : changes(*again)) repeat_message |= j.message == "Повторение на #" + std::to_string(id);
    EXPECT_TRUE(repeat_message);

    test::LogCapture log;
    // A reprint needs the cached file. Without it no job is created: the answer is empty and the
    // log gives the reason.
    std::filesystem::remove(first.file);
    EXPECT_FALSE(on_loop(server().reprint(id, std::nullopt)));
    EXPECT_TRUE(log.has("Отпечатай пак #" + std::to_string(id) + ": файлът вече не е в кеша"));
}

// Finding the cache folder may create it, which waits on the disk: a local submission, a site's raw
// text, a site's download and a reprint all leave that to the pool, never to the loop.
TEST_F(Lifecycle, TheCacheFolderIsFoundInThePoolNeverOnTheLoop) {
    start(Json{{"track_jobs", false}});
    std::mutex mutex;
    std::vector<std::thread::id> callers;
    // Replaces the lookup with one that notes the calling thread. Several pool threads may call it
    // at once, hence the lock, which is let go before the real lookup touches the disk.
    server().cache_folder = [&] {
        {
            std::lock_guard lock(mutex);
            callers.push_back(std::this_thread::get_id());
        }
        return app::JobStore::cache_dir();
    };
    const auto loop_thread =
        on_loop([]() -> net::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    test::HttpServer site([](const test::SeenRequest&) {
        test::Answer a;
        a.body = "^XA^FDdownloaded^FS^XZ";
        return a;
    });

    // One job for each way in: this local submission, the two requests below and the reprint. Four
    // lookups at least are therefore expected.
    std::vector<std::int64_t> ids{submit("^XA^XZ", "raw", "Office")};
    for (Json request : {Json{{"raw", "^XA^FDraw^FS^XZ"}}, Json{{"url", site.url("/label.zpl")}}}) {
        request["printer_name"] = "Office";
        // With `wait` false the request answers at once with the job's number.
        request["wait"] = false;
        ids.push_back(on_loop(server().handle_print(request, "", nullptr))["job_id"].get<std::int64_t>());
    }
    for (auto id : ids) EXPECT_EQ(wait_state(id, {"sent", "error"}).state, "sent") << id;
    auto again = on_loop(server().reprint(ids[0], std::nullopt));
    ASSERT_TRUE(again);
    EXPECT_EQ(wait_state(*again, {"sent", "error"}).state, "sent");

    std::lock_guard lock(mutex);
    EXPECT_GE(callers.size(), 4u);
    for (auto caller : callers) EXPECT_NE(caller, loop_thread);
}

// A reprint on another printer gets that printer's corrections, as a new job to it would: the cap on
// copies, and for a site's raw text the printer's code page. On its own printer it prints as it did.
TEST_F(Lifecycle, AReprintGetsTheCorrectionsOfThePrinterItGoesTo) {
    start(Json{{"track_jobs", false},
               {"printer_settings", Json{{"Backup", Json{{"max_copies", 1}, {"encoding", "cp866"}}}}}});
    // All three originals go to Office, which has no corrections, so they are printed with 3
    // copies and their text as it came.
    Json request{{"raw", "^XA^FDЦена^FS^XZ"}, {"copies", 3}, {"printer_name", "Office"}, {"wait", false}};
    const auto label = on_loop(server().handle_print(request, "", nullptr))["job_id"].get<std::int64_t>();
    ASSERT_EQ(wait_state(label, {"sent", "error"}).state, "sent");
    const auto document = submit(pdf(2), "", "Office", Json{{"copies", 3}});
    ASSERT_EQ(wait_state(document, {"sent", "error"}).state, "sent");
    // The same label as bytes from a folder. What the server gets as bytes it does not encode
    // again, so the printer's code page must not apply.
    const auto bytes = submit("^XA^FDЦена^FS^XZ", "raw", "Office", Json{{"copies", 3}});  // a folder's label
    ASSERT_EQ(wait_state(bytes, {"sent", "error"}).state, "sent");

    struct {
        std::int64_t id;
        std::optional<std::string> printer;
        int copies;
        std::string sent, not_sent;  // bytes the spooler must and must not get
        std::vector<std::string> notes;
    } cases[] = {
        {label,
         "Backup",
         1,
         "^XA^FD\x96\xA5\xAD\xA0^FS^XZ",
         "Цена",  // "Цена" in cp866
         {"копия 1 вместо 3", "кодова таблица cp866 вместо utf-8"}},
        {label, std::nullopt, 3, "^XA^FDЦена^FS^XZ", "\x96\xA5\xAD\xA0", {}},
        {document, "Backup", 1, "", "", {"копия 1 вместо 3"}},  // a document is drawn, not written
        {bytes, "Backup", 1, "^XA^FDЦена^FS^XZ", "\x96\xA5\xAD\xA0", {"копия 1 вместо 3"}},  // bytes stay
    };
    for (const auto& c : cases) {
        // The fake spooler collects the bytes of all jobs in one text; what comes after this point
        // belongs to the reprint.
        const auto before = spooler->written().size();
        auto again = on_loop(server().reprint(c.id, c.printer));
        ASSERT_TRUE(again);
        auto job = wait_state(*again, {"sent", "error"});
        ASSERT_EQ(job.state, "sent") << job.message;
        EXPECT_EQ(job.copies, c.copies) << job.printer;
        // The options saved with the new job must be corrected too, not only the number shown for
        // it.
        EXPECT_EQ(job.options.value("copies", 0), c.copies);
        const std::string sent = spooler->written().substr(before);
        // An empty text in the table means that there is nothing to look for, as with the PDF,
        // whose bytes are not known beforehand.
        if (!c.sent.empty()) EXPECT_NE(sent.find(c.sent), std::string::npos) << job.printer;
        if (!c.not_sent.empty()) EXPECT_EQ(sent.find(c.not_sent), std::string::npos) << job.printer;
        for (const auto& note : c.notes) EXPECT_NE(job.message.find(note), std::string::npos) << job.message;
        if (c.notes.empty()) EXPECT_EQ(job.message.find("настройка на потребителя"), std::string::npos);
        // Only the label that came as text can change its code page; the PDF and the folder's
        // bytes must not mention one.
        if (c.id != label) EXPECT_EQ(job.message.find("кодова таблица"), std::string::npos) << job.message;
    }
}

TEST_F(Lifecycle, AReprintWhoseCopyFailsEndsInErrorInsteadOfStayingQueued) {
    start(Json{{"track_jobs", false}});
    auto id = submit("^XA^XZ", "raw", "Backup");
    wait_state(id, {"sent"});
    // A folder where the new job's copy must go: the copy fails.
    std::filesystem::create_directories(app::JobStore::cache_dir() / (std::to_string(id + 1) + ".raw"));
    // The job is created before its file is copied, so the caller gets a number even though the
    // copy fails; the failure shows in the job itself.
    auto again = on_loop(server().reprint(id, std::nullopt));
    ASSERT_TRUE(again);
    // Confirms that the folder blocked the right name, as the copy is named after the new job's
    // number.
    EXPECT_EQ(*again, id + 1);
    auto job = wait_state(*again, {"error"});
    // The text comes from the failed copy, so only its presence is checked.
    EXPECT_FALSE(job.message.empty());
}

TEST_F(Lifecycle, TestPagesAreLocalSubmissionsOfTheirOwnSource) {
    start(Json{{"track_jobs", false}});
    // In its `zpl` form the test page is a raw label, which is why the spooler must have received
    // a ^XA.
    auto id = on_loop(server().print_test_page("Office", "vertical", "zpl"));
    auto job = wait_state(id, {"sent", "error"});
    EXPECT_EQ(job.state, "sent") << job.message;
    EXPECT_EQ(job.source, "test");
    EXPECT_EQ(job.origin, "Тестова страница");
    EXPECT_NE(spooler->written().find("^XA"), std::string::npos);
}

TEST_F(Lifecycle, TheUsersPrinterSettingsOverrideTheSiteForThatPrinterOnly) {
    start(Json{{"track_jobs", false},
               {"printer_settings", Json{{"Office", Json{{"paper", "A6"}, {"max_copies", 1}}}}}});
    Json asked{{"copies", 3}, {"paper", "A4"}};
    auto fixed = wait_state(submit(pdf(2), "", "Office", asked), {"sent", "error"});
    EXPECT_EQ(fixed.state, "sent") << fixed.message;
    EXPECT_EQ(fixed.copies, 1);
    // 2 pages in 1 copy. Counted with the 3 copies that were asked for, it would be 6, so the
    // correction has to come before the counting.
    EXPECT_EQ(fixed.sheets, 2);
    EXPECT_EQ(fixed.options.value("paper", ""), "A6");
    EXPECT_NE(fixed.message.find("хартия A6 вместо A4"), std::string::npos) << fixed.message;
    EXPECT_NE(fixed.message.find("копия 1 вместо 3"), std::string::npos) << fixed.message;

    // The same request on a printer without settings keeps its paper and copies, and its message
    // names no correction.
    auto other = wait_state(submit(pdf(2), "", "Backup", asked), {"sent", "error"});
    EXPECT_EQ(other.copies, 3);
    EXPECT_EQ(other.options.value("paper", ""), "A4");
    EXPECT_EQ(other.message.find("настройка на потребителя"), std::string::npos) << other.message;
}

// Each row starts from A4 and 5 copies, with `fit` and `vertical` as defaults, and lists what the
// options must be after the correction. A note is due only for what really changed: `max_copies` 2
// lowers 5 to 2 and says so, 9 changes nothing and stays silent. Unknown values leave their field
// alone.
TEST(PrinterSettings, OnlyUsableCorrectionsChangeTheOptions) {
    struct Case {
        Json settings;
        std::string paper, scale, orientation;
        int copies;
        std::string note;
        Json request = Json::object();  // the site's, for the code page of raw text
        std::string encoding = "";      // the request's afterwards
    } cases[] = {
        {Json::object(), "A4", "fit", "vertical", 5, ""},
        {Json{{"paper", "A6"}}, "A6", "fit", "vertical", 5, "настройка на потребителя за принтера: хартия A6 вместо A4"},
        {Json{{"paper", "A4"}, {"scale", "fit"}}, "A4", "fit", "vertical", 5, ""},  // already so: nothing named
        {Json{{"scale", "none"}, {"orientation", "horizontal"}}, "A4", "none", "horizontal", 5,
         "настройка на потребителя за принтера: мащаб none вместо fit, ориентация хоризонтално вместо вертикално"},
        {Json{{"max_copies", 2}}, "A4", "fit", "vertical", 2, "настройка на потребителя за принтера: копия 2 вместо 5"},
        {Json{{"max_copies", 9}}, "A4", "fit", "vertical", 5, ""},
        {Json{{"scale", "huge"}, {"orientation", "sideways"}, {"max_copies", 0}, {"paper", ""}}, "A4", "fit",
         "vertical", 5, ""},
        {Json{{"encoding", "cp866"}}, "A4", "fit", "vertical", 5,
         "настройка на потребителя за принтера: кодова таблица cp866 вместо utf-8",
         Json{{"raw", "^XA^FDЦена^FS^XZ"}}, "cp866"},
        {Json{{"encoding", "cp1251"}, {"max_copies", 1}}, "A4", "fit", "vertical", 1,
         "настройка на потребителя за принтера: копия 1 вместо 5, кодова таблица cp1251 вместо cp866",
         Json{{"raw", "x"}, {"encoding", "cp866"}}, "cp1251"},
        // The same code page under another spelling is no change.
        {Json{{"encoding", "CP866"}}, "A4", "fit", "vertical", 5, "", Json{{"raw", "x"}, {"encoding", "866"}},
         "866"},
        {Json{{"encoding", "utf-8"}}, "A4", "fit", "vertical", 5, "", Json{{"raw", "x"}, {"encoding", ""}},
         ""},
        // A code page no table knows, or a request without raw text: the request stays as sent.
        {Json{{"encoding", "cp9999"}}, "A4", "fit", "vertical", 5, "", Json{{"raw", "x"}}, ""},
        {Json{{"encoding", "cp866"}}, "A4", "fit", "vertical", 5, "", Json{{"raw_base64", "XlhBXlha"}}, ""},
        {Json{{"encoding", "cp866"}}, "A4", "fit", "vertical", 5, "", Json{{"raw", ""}, {"data", "aGVsbG8="}},
         ""},
        {Json{{"encoding", "cp866"}}, "A4", "fit", "vertical", 5, "",
         Json{{"url", "https://shop.example/a.pdf"}}, ""},
    };
    for (const auto& c : cases) {
        printing::PrintOptions o = parse_options(Json{{"paper", "A4"}, {"copies", 5}});
        Json request = c.request;
        // Changes the options and the request in place and returns the note for the user, empty
        // when nothing changed.
        EXPECT_EQ(apply_printer_settings(o, request, c.settings), c.note) << c.settings.dump();
        // A missing and an empty `encoding` both read as "" here, so rows expecting "" accept
        // either.
        EXPECT_EQ(request.value("encoding", ""), c.encoding) << c.request.dump();
        // Without a request (local submissions) the same note when no raw text was concerned.
        printing::PrintOptions same = parse_options(Json{{"paper", "A4"}, {"copies", 5}});
        // The form without a request cannot touch a code page, so rows with raw text, whose note
        // may name one, are left out.
        if (!c.request.contains("raw")) EXPECT_EQ(apply_printer_settings(same, c.settings), c.note);
        EXPECT_EQ(o.paper.value_or(""), c.paper);
        EXPECT_EQ(o.scale, c.scale);
        EXPECT_EQ(o.orientation, c.orientation);
        EXPECT_EQ(o.copies, c.copies);
    }
    Config config{{"printer_settings", Json{{"Label", Json{{"paper", "A6"}}}}}};
    // Settings are found by the printer's name. Another printer, or a configuration without the
    // section, gives an empty object, so callers need no check of their own.
    EXPECT_EQ(printer_settings(config, "Label"), (Json{{"paper", "A6"}}));
    EXPECT_EQ(printer_settings(config, "Office"), Json::object());
    EXPECT_EQ(printer_settings(Config::object(), "Label"), Json::object());
}

// Bad input is replaced or dropped, not refused. Copies are held between 1 and 99 (0 gives 1, 500
// gives 99), a fraction is cut (2.9 gives 2) and text that is no number gives 1. Margins are held
// between 0 and 50 mm, and unreadable ones are left out. `print_orientation` counts only when
// `orientation` is empty, and a paper name is cut to 40 characters.
TEST(ParseOptions, NormalisesEveryField) {
    struct {
        Json in;
        // The complete set of options: a key that is absent here must be absent from the result,
        // so a dropped value is checked as well.
        Json out;
    } cases[] = {
        {Json::object(), Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}}},
        {Json{{"copies", "3"}}, Json{{"orientation", "vertical"}, {"copies", 3}, {"scale", "fit"}}},
        {Json{{"copies", 0}}, Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}}},
        {Json{{"copies", 500}}, Json{{"orientation", "vertical"}, {"copies", 99}, {"scale", "fit"}}},
        {Json{{"copies", "abc"}}, Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}}},
        {Json{{"copies", 2.9}}, Json{{"orientation", "vertical"}, {"copies", 2}, {"scale", "fit"}}},
        {Json{{"orientation", "landscape"}}, Json{{"orientation", "horizontal"}, {"copies", 1}, {"scale", "fit"}}},
        {Json{{"orientation", "Landscape"}}, Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}}},
        {Json{{"orientation", ""}, {"print_orientation", "landscape"}},
         Json{{"orientation", "horizontal"}, {"copies", 1}, {"scale", "fit"}}},
        {Json{{"orientation", "auto"}, {"print_orientation", "landscape"}},
         Json{{"orientation", "auto"}, {"copies", 1}, {"scale", "fit"}}},
        {Json{{"margins_mm", "5"}}, Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}, {"margins_mm", 5.0}}},
        {Json{{"margins_mm", 80}}, Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}, {"margins_mm", 50.0}}},
        {Json{{"margins_mm", -3}}, Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}, {"margins_mm", 0.0}}},
        {Json{{"margins_mm", "x"}}, Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}}},
        {Json{{"scale", "stretch"}, {"duplex", "LONG"}, {"color", "mono"}},
         Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fit"}, {"color", "mono"}}},
        {Json{{"scale", "fill"}, {"duplex", "short"}, {"paper", std::string(60, 'A')}, {"pages", "1-3,5"}},
         Json{{"orientation", "vertical"}, {"copies", 1}, {"scale", "fill"}, {"paper", std::string(40, 'A')},
              {"pages", "1-3,5"}, {"duplex", "short"}}},
    };
    for (auto& k : cases) EXPECT_EQ(Json(parse_options(k.in)), k.out) << k.in;
}

// With LANG=bg_BG.UTF-8 Qt adopts a decimal comma: "5.5" was once dropped and "5,5" read as 5.5.
TEST(ParseOptions, DecimalTextIsReadTheSameInEveryLocale) {
    test::CommaLocale comma;
    // The test can show something only where such a locale is installed; elsewhere it is skipped
    // rather than passed.
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
    EXPECT_EQ(Json(parse_options(Json{{"margins_mm", "5.5"}}))["margins_mm"], 5.5);
    // The comma makes the whole value unreadable, so the margin is left out and not cut down to 5.
    EXPECT_FALSE(Json(parse_options(Json{{"margins_mm", "5,5"}})).contains("margins_mm"));
}

}  // namespace
}  // namespace kestrel::server
