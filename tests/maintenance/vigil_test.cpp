/*
 * Drives the reporting hooks end to end against the loopback receiver: an error is logged or
 * escapes, becomes a line in the spool, and leaves for the receiver on a flush or, when critical,
 * at once. The tests look at three places along that path: the root logger through RootCapture,
 * the spool file through spooled(), and the receiver's requests. Hooks, client settings, log
 * levels and the environment are process-wide, so the fixture resets them around each test. A new
 * start of the program is imitated by reset() followed by setup(). One test runs this same binary
 * again as a child to get a real crash log.
 */
#include "maintenance/vigil.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/logging.h"
#include "maintenance/vigil_fixture.h"

namespace kestrel::test {
namespace {

namespace vigil = maintenance::vigil;

// Every record that reaches the root logger, for the scope.
class RootCapture {
  public:
    // The handler is kept by shared pointer so that the destructor can take off exactly the one
    // added here. Create the capture before the action under test, since earlier records are not
    // seen.
    RootCapture() : handler_(std::make_shared<List>()) { app::logger().add_handler(handler_); }
    ~RootCapture() { app::logger().remove_handler(handler_); }
    std::vector<app::LogRecord> records() const {
        // Other threads may be logging while a test reads, so the list is copied under the lock
        // and callers walk their own copy.
        std::lock_guard lock(handler_->mutex);
        return handler_->records;
    }
    // Gives the first record whose text matches exactly. Each call takes a new copy of the list,
    // so a later call can find what an earlier one missed.
    std::optional<app::LogRecord> find(const std::string& message) const {
        for (const auto& r : records())
            if (r.message == message) return r;
        return std::nullopt;
    }
    // For lines logged from another thread: looks every 10 ms and gives up with false after the
    // timeout. Lines logged on the test's own thread are there already, and find() is enough for
    // them.
    bool wait_for(const std::string& message, int timeout_ms = 10000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!find(message)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    struct List : app::Handler {
        mutable std::mutex mutex;
        std::vector<app::LogRecord> records;
        void emit(const app::LogRecord& r) override {
            // Records come from the test's thread, from threads a test starts and from the
            // client's worker, so the append needs the same lock as records().
            std::lock_guard lock(mutex);
            records.push_back(r);
        }
    };
    std::shared_ptr<List> handler_;
};

// Really throws, so that a current exception exists to attach. The two texts differ on purpose:
// the exception's becomes the report's "message", the log line's its "context".
void log_error(app::Level level, bool with_exception) {
    try {
        throw app::TracedError("Принтерът изчезна");
    } catch (...) {
        app::logger("kestrel").log(level, "Печатът не успя",
                                   with_exception ? std::current_exception() : nullptr);
    }
}

// Adds the hooks to the client fixture. Its reports do not go to the base class's `spool` path,
// because vigil::setup chooses a path of its own under the data folder's logs.
class VigilHooksTest : public VigilClientTest {
  protected:
    // The base class goes first, so that the client is already reset and has its one-hour flush
    // interval and short timeout when a test calls vigil::setup.
    void SetUp() override {
        VigilClientTest::SetUp();
        vigil::reset();
        vigil::install_hooks();
        app::logger("kestrel").set_level(app::Level::info);  // as the program runs it
    }
    // Undoes SetUp in the opposite order. The level belongs to a logger shared by the whole
    // process and would otherwise stay at info for later tests.
    void TearDown() override {
        app::logger("kestrel").set_level(app::Level::notset);
        vigil::reset();
        VigilClientTest::TearDown();
    }
    // Passes the receiver's bare address, without the ingest path, as vigil::ingest_url adds that
    // itself.
    vigil::Service service() const { return {receiver.base_url(), TEST_TOKEN, "kestrel"}; }
    fs::path vigil_spool() const { return vigil::spool_file_path(); }
    // Parses the spool as one JSON report per line. A spool that does not exist counts as no
    // reports, which is the normal state until something has been reported.
    std::vector<Json> spooled() const {
        std::vector<Json> out;
        if (!fs::exists(vigil_spool())) return out;
        std::string text = read_text(vigil_spool());
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            out.push_back(Json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }
    // Test data counts as a development tree, where reporting is off unless asked for. As a member
    // this is set before SetUp runs and lasts the whole test; a test can still override it with a
    // ScopedEnv of its own.
    ScopedEnv reporting{"VELMO_VIGIL", "1"};
};

TEST(VigilSettings, EnabledOnlyWhenAskedInADevelopmentTree) {
    IsolatedData data;  // a development tree: not the installed program
    {
        ScopedEnv off("VELMO_VIGIL", std::nullopt);
        EXPECT_FALSE(vigil::enabled());
    }
    {
        // Just "1" switches reporting on; another value that reads like consent does not.
        ScopedEnv other("VELMO_VIGIL", "yes");
        EXPECT_FALSE(vigil::enabled());
    }
    ScopedEnv on("VELMO_VIGIL", "1");
    EXPECT_TRUE(vigil::enabled());
}

// The base address may be given with or without its closing slash, and the result must not hold a
// double one.
TEST(VigilSettings, IngestAddress) {
    EXPECT_EQ(vigil::ingest_url("https://velmo.example"), "https://velmo.example/api/vigil/ingest");
    EXPECT_EQ(vigil::ingest_url("https://velmo.example/"), "https://velmo.example/api/vigil/ingest");
    EXPECT_EQ(vigil::ingest_url(""), "");
}

// Checks the heading, a frame naming this source file, and the last line, which has the fully
// qualified type and the message. The newest call stands lowest, right above that line.
TEST_F(VigilHooksTest, LogRecordsCarryTheirTrace) {
    std::string text = app::describe_exception(std::make_exception_ptr(app::TracedError("x")));
    EXPECT_NE(text.find("Стек (последното извикване е най-отдолу):"), std::string::npos);
    EXPECT_NE(text.find("vigil_test.cpp:"), std::string::npos);
    EXPECT_TRUE(text.ends_with("kestrel::app::TracedError: x"));
}

TEST_F(VigilHooksTest, DisabledReportingAttachesNothing) {
    // Hides the fixture's "1" until the test ends, so setup must refuse although the service it
    // gets is complete.
    ScopedEnv off("VELMO_VIGIL", std::nullopt);
    RootCapture log;
    EXPECT_FALSE(vigil::setup(Json::object(), service()));
    EXPECT_FALSE(velmo_vigil::active());  // the client reports as "development"
    log_error(app::Level::error, true);
    vigil::unhandled_error(std::make_exception_ptr(app::TracedError("still logged")));
    EXPECT_FALSE(fs::exists(vigil_spool()));
    // Flushing before the next check matters: the worker would not send by itself for an hour, so
    // an empty receiver alone would not prove that nothing was queued.
    EXPECT_EQ(velmo_vigil::flush(), 0);
    EXPECT_TRUE(receiver.requests().empty());
    ASSERT_TRUE(log.find("Необработена грешка"));
    EXPECT_EQ(log.find("Необработена грешка")->level, app::Level::critical);
}

// The environment still has reporting switched on here, unlike in the test above, so the refusal
// has to come from the Service passed in.
TEST_F(VigilHooksTest, ReportingIsOffWithoutTheServiceSettings) {
    RootCapture log;
    EXPECT_FALSE(vigil::setup(Json::object(), vigil::Service{"", "", "kestrel"}));
    EXPECT_FALSE(log.find("Velmo Вигил е включен (kestrel 2.1.0)"));
    log_error(app::Level::error, true);
    EXPECT_FALSE(fs::exists(vigil_spool()));
}

TEST_F(VigilHooksTest, SetupSwitchesReportingOn) {
    RootCapture log;
    EXPECT_TRUE(vigil::setup(Json{{"mode", "tray"}}, service()));
    ASSERT_TRUE(log.find("Velmo Вигил е включен (kestrel 2.1.0)"));
    EXPECT_EQ(log.find("Velmo Вигил е включен (kestrel 2.1.0)")->logger, "kestrel.vigil");
    EXPECT_EQ(velmo_vigil::spool_path(), data.data() / "logs" / "vigil.ndjson");
}

// A report needs both a level of at least error and an attached exception; each of the first two
// cases lacks one of them.
TEST_F(VigilHooksTest, OnlyErrorsWithAnExceptionAreReported) {
    ASSERT_TRUE(vigil::setup(Json{{"mode", "tray"}}, service()));
    struct Case {
        app::Level level;
        bool with_exception;
        bool reported;
    } cases[] = {
        {app::Level::warning, true, false},
        {app::Level::error, false, false},
        {app::Level::error, true, true},
    };
    // The spool is not emptied between the cases, so the expected size is a running total: 0, 0,
    // then 1.
    size_t expected = 0;
    for (const auto& c : cases) {
        log_error(c.level, c.with_exception);
        if (c.reported) ++expected;
        EXPECT_EQ(spooled().size(), expected) << static_cast<int>(c.level) << c.with_exception;
    }
    Json r = spooled().at(0);
    EXPECT_EQ(r["message"], "Принтерът изчезна");
    EXPECT_EQ(r["logger"], "kestrel");
    EXPECT_EQ(r["context"], "Печатът не успя");
    EXPECT_FALSE(r["computer"].get<std::string>().empty());
    EXPECT_TRUE(r["os"].get<std::string>().starts_with("Linux "));
    // Comes from the object given to setup, whose fields are added to each report.
    EXPECT_EQ(r["mode"], "tray");
    EXPECT_TRUE(receiver.requests().empty());  // an ERROR waits for the worker's round
}

// Nothing here calls flush and the worker's interval is an hour, so a request that arrives shows
// that the critical level itself woke the sending.
TEST_F(VigilHooksTest, CriticalErrorIsSentAtOnce) {
    RootCapture log;
    ASSERT_TRUE(vigil::setup(Json::object(), service()));
    log_error(app::Level::critical, true);
    ASSERT_TRUE(receiver.wait_for_requests(1));
    EXPECT_EQ(receiver.reports().at(0)["context"], "Печатът не успя");
    // Has to wait rather than look once: the line can only be logged after the answer is back,
    // which is later than the moment the receiver records the request.
    ASSERT_TRUE(log.wait_for("Вигил: изпратени 1 доклада"));
}

TEST_F(VigilHooksTest, MainThreadErrorIsLoggedShownAndSent) {
    RootCapture log;
    ASSERT_TRUE(vigil::setup(Json::object(), service()));
    std::vector<std::string> shown;
    // The callback throws after noting the text. The exception must not leave unhandled_error, nor
    // stop the record or the report.
    vigil::set_error_callback([&](const std::string& text) {
        shown.push_back(text);
        throw std::runtime_error("a failing callback changes nothing");
    });
    try {
        // Any exception type would do. The text shown to the user has the type without its
        // namespaces, while describe_exception gives the full name.
        throw maintenance::vigil::PreviousCrash("меню: грешка");
    } catch (...) {
        vigil::unhandled_error(std::current_exception());
    }
    auto record = log.find("Необработена грешка");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->logger, "kestrel.unhandled");
    EXPECT_EQ(record->level, app::Level::critical);
    EXPECT_EQ(shown, std::vector<std::string>{"PreviousCrash: меню: грешка"});
    ASSERT_TRUE(receiver.wait_for_requests(1));
    EXPECT_EQ(receiver.reports().at(0)["logger"], "kestrel.unhandled");
}

TEST_F(VigilHooksTest, ErrorEscapingAThreadIsLoggedWithItsNameAndNotShown) {
    RootCapture log;
    ASSERT_TRUE(vigil::setup(Json::object(), service()));
    bool shown = false;
    vigil::set_error_callback([&](const std::string&) { shown = true; });
    std::thread worker([] {
        app::set_thread_name("hotfolders");
        vigil::run_guarded("hotfolders", [] { throw app::TracedError("папката изчезна"); });
    });
    worker.join();
    // Throws an int, so run_guarded must also cope with what is not a std::exception. With no name
    // given, the log puts "?" in its place.
    std::thread nameless([] { vigil::run_guarded("", [] { throw 7; }); });
    nameless.join();
    EXPECT_TRUE(log.find("Необработена грешка в нишка hotfolders"));
    EXPECT_TRUE(log.find("Необработена грешка в нишка ?"));
    // A plain bool is enough because both threads have been joined by now: a call made on either
    // of them would have finished its write.
    EXPECT_FALSE(shown);
    // Counts reports and not requests, since the two errors may travel in one batch or in two. For
    // the same reason the contexts are compared as a set.
    ASSERT_TRUE(receiver.wait_for_reports(2));
    std::set<std::string> contexts;
    for (const auto& r : receiver.reports()) contexts.insert(r["context"]);
    EXPECT_EQ(contexts, (std::set<std::string>{"Необработена грешка в нишка hotfolders",
                                               "Необработена грешка в нишка ?"}));
}

// The marker holds how many bytes of the crash log are already reported. Here it starts at 55, the
// length of the earlier entry in UTF-8 bytes; the fresh entry adds 72, so after setup it must read
// 127.
TEST_F(VigilHooksTest, PreviousCrashIsReportedOnce) {
    fs::create_directories(vigil::logs_dir());
    std::string earlier = "=== стар срив, вече докладван ===\n";
    std::string fresh = "=== Фатална грешка: SIGSEGV (сигнал 11) ===\nстек\n";
    write_text(vigil::crash_log_path(), earlier + fresh);
    write_text(vigil::crash_marker_path(), std::to_string(earlier.size()));
    ASSERT_TRUE(vigil::setup(Json::object(), service()));
    auto reports = spooled();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["message"], "Срив на програмата при предишно пускане (Qt/C)");
    EXPECT_EQ(reports[0]["crash_log"], app::trim(fresh));
    EXPECT_EQ(read_text(vigil::crash_marker_path()), std::to_string((earlier + fresh).size()));

    // A second start. The spool file is left in place, so a crash reported again would show up as
    // a second line.
    vigil::reset();
    ASSERT_TRUE(vigil::setup(Json::object(), service()));
    EXPECT_EQ(spooled().size(), 1u);
}

// A missing or empty marker means the whole log is new, while one that is not a number gives no
// report.
TEST_F(VigilHooksTest, CrashLogTailAndBadMarkers) {
    ASSERT_TRUE(vigil::setup(Json::object(), service()));  // no crash log yet: nothing reported
    EXPECT_TRUE(spooled().empty());
    struct Case {
        std::optional<std::string> marker;
        bool reported;
    } cases[] = {{std::nullopt, true}, {"", true}, {"not a number", false},
                 // a marker past the log's end: the log was deleted or rotated, all of it is new
                 {"999999999", true}};
    for (const auto& c : cases) {
        // Both files go before each case: the old report would spoil the count, and a marker left
        // by the case before would stand in for the missing one.
        fs::remove(vigil_spool());
        fs::remove(vigil::crash_marker_path());
        // The log has 12000 characters. Its last 6000 are 1000 x and 5000 y, and the limit of 2000
        // for an extra text then leaves 1000 x and 1000 y before the cut mark.
        write_text(vigil::crash_log_path(), std::string(7000, 'x') + std::string(5000, 'y'));
        if (c.marker) write_text(vigil::crash_marker_path(), *c.marker);
        vigil::report_previous_crash(Json::object());
        auto reports = spooled();
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.marker.value_or("(none)");
        if (c.reported) {
            // The last 6000 characters, cut like every extra text.
            EXPECT_EQ(reports[0]["crash_log"],
                      std::string(1000, 'x') + std::string(1000, 'y') + "… [отрязано]");
        }
    }
}

// The crash log was never capped and was read whole at every start; a log deleted while the marker kept
// its old size hid every new crash until it grew past that size.
TEST_F(VigilHooksTest, CrashLogIsCappedAndARestartedLogIsNew) {
    fs::create_directories(vigil::logs_dir());
    std::string big(3 * 1024 * 1024, 'a');
    big += "=== Фатална грешка: SIGSEGV (сигнал 11) ===\nпоследен стек";
    write_text(vigil::crash_log_path(), big);
    ASSERT_TRUE(vigil::setup(Json::object(), service()));  // reports the previous crash
    auto reports = spooled();
    ASSERT_EQ(reports.size(), 1u);
    // The crash text at the end is far shorter than the tail that is reported, so some of the
    // filler must come along with it.
    EXPECT_NE(reports[0]["crash_log"].get<std::string>().find("a"), std::string::npos);
    auto kept = fs::file_size(vigil::crash_log_path());
    EXPECT_EQ(kept, 256u * 1024);
    // The marker counts in the shortened file: 262144, not the more than 3 MiB the log had before
    // the cut. The kept part is the log's end, where the newest crash stands.
    EXPECT_EQ(read_text(vigil::crash_marker_path()), std::to_string(kept));
    EXPECT_EQ(read_text(vigil::crash_log_path()), big.substr(big.size() - kept));

    // The log goes (deleted by hand, rotated); the next crash writes a short one.
    fs::remove(vigil_spool());
    // This log is 78 bytes long while the marker still says 262144. A marker beyond the end must
    // be read as a new log, not as nothing new.
    write_text(vigil::crash_log_path(), "=== Фатална грешка: SIGABRT (сигнал 6) ===\nнов стек\n");
    vigil::report_previous_crash(Json::object());
    reports = spooled();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["crash_log"], "=== Фатална грешка: SIGABRT (сигнал 6) ===\nнов стек");
}

// The child half of the crash test: runs only inside the child process the test below starts.
TEST(VigilCrashChild, DiesOfAFault) {
    // In an ordinary run of all tests the fault below would take the whole test program down with
    // it.
    if (!app::env("KESTREL_CRASH_CHILD")) GTEST_SKIP() << "runs only as the crash test's child";
    app::set_thread_name("crash-main");
    vigil::install_hooks();
    // The fault must not come before the helper has its name, or the crash log could miss
    // "crash-helper" in its list of threads.
    std::promise<void> ready;
    std::thread helper([&] {
        app::set_thread_name("crash-helper");
        ready.set_value();
        // Keeps the helper alive during the crash, so that there is a second stack to write.
        std::this_thread::sleep_for(std::chrono::hours(1));
    });
    ready.get_future().wait();
    // The volatile target obliges the compiler to emit the store instead of dropping it.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    helper.join();
}

TEST_F(VigilHooksTest, RealCrashIsReportedAtTheNextStartOnly) {
    // The child is this very binary, filtered down to the one test that faults. The variable
    // passed with it lifts that test's skip.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    Child child({self, "--gtest_filter=VigilCrashChild.DiesOfAFault"}, {{"KESTREL_CRASH_CHILD", "1"}});
    auto status = child.wait(60000);
    ASSERT_TRUE(status.has_value());
    // A death by signal is given as 128 plus the signal's number, as shells do: SIGSEGV is 11, so
    // 139. The crash handler must therefore let the signal still end the process.
    EXPECT_EQ(*status, 128 + SIGSEGV) << child.output();

    std::string crash = read_text(vigil::crash_log_path());
    EXPECT_NE(crash.find("=== Фатална грешка: SIGSEGV (сигнал 11)"), std::string::npos) << crash;
    EXPECT_NE(crash.find("където е грешката"), std::string::npos);
    EXPECT_NE(crash.find("crash-main"), std::string::npos);
    EXPECT_NE(crash.find("--- Нишка "), std::string::npos);
    EXPECT_NE(crash.find(" crash-helper\n"), std::string::npos);     // in the list of threads
    EXPECT_NE(crash.find("(crash-helper) ---"), std::string::npos);  // and its own stack
    EXPECT_NE(crash.find("=== Край на записа ==="), std::string::npos);

    ASSERT_TRUE(vigil::setup(Json::object(), service()));
    // flush sends on this thread and returns the number of reports sent, so the receiver can be
    // read at once without waiting.
    EXPECT_EQ(velmo_vigil::flush(), 1);
    auto reports = receiver.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["message"], "Срив на програмата при предишно пускане (Qt/C)");
    EXPECT_NE(reports[0]["crash_log"].get<std::string>().find("SIGSEGV"), std::string::npos);

    vigil::reset();
    // The client is reset too, as in a truly new process. What remains is on disk, and neither the
    // sent report nor the handled crash log may lead to another request.
    velmo_vigil::reset();
    ASSERT_TRUE(vigil::setup(Json::object(), service()));
    EXPECT_EQ(velmo_vigil::flush(), 0);
    EXPECT_EQ(receiver.requests().size(), 1u);
}

}  // namespace
}  // namespace kestrel::test
