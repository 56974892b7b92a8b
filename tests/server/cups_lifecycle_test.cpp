// The job lifecycle against the real CUPS scheduler and a real IPP printer behind a queue of the test's
// own: a job sent with lp and followed is cancelled as its owner, and its final state agrees with what
// the scheduler and the printer say.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "server/server_thread.h"
#include "support/job_history.h"
#include "support/peers.h"
#include "support/test_pdf.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

using namespace std::chrono_literals;

// Whether the spooler's answer to the cancel comes back slowly: `cancel` then takes a second more after
// CUPS has cancelled the job, so the job is seen canceled before the cancel is answered.
class CupsLifecycle : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        KESTREL_REQUIRE_PEER(test::cups_missing());
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        device = std::make_unique<test::IppEvePrinter>();
        ASSERT_TRUE(device->running()) << device->error();
        queue = std::make_unique<test::CupsQueue>(device->uri());
        ASSERT_TRUE(queue->ok()) << queue->error();
        Config c = app::DEFAULT_CONFIG();
        c["host"] = "127.0.0.1";
        c["port"] = 0;
        c["check_ready"] = false;  // the stopped queue must still take the job
        thread = std::make_unique<ServerThread>(
            c, [this](const std::string& kind, const Json& data) { jobs.record(kind, data); });
        thread->server().watch_timing.interval = 100ms;
        thread->start();
        for (int i = 0; i < 500 && !thread->bound_port(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_NE(thread->bound_port(), 0);
    }
    void TearDown() override {
        if (thread) thread->stop();
        if (queue && queue->ok()) test::run_command({"cancel", "-a", queue->name()});
    }

    template <class T>
    T on_loop(net::awaitable<T> coroutine) {
        return test::run_on_loop(*thread, std::move(coroutine));
    }
    app::Job wait_state(std::int64_t id, std::set<std::string> states, std::chrono::milliseconds limit = 60s) {
        return jobs.wait_state(id, states, limit);
    }
    std::string listed() { return test::run_command({"lpstat", "-o", queue->name()}).output; }

    test::IsolatedData data;
    test::TempDir dir;
    std::unique_ptr<test::IppEvePrinter> device;
    std::unique_ptr<test::CupsQueue> queue;
    std::unique_ptr<ServerThread> thread;
    test::JobHistory jobs;
};

TEST_P(CupsLifecycle, AFollowedLpJobIsCancelledInTheSchedulerAndNeverPrints) {
    std::optional<test::ScopedEnv> slow_path;
    if (GetParam()) {
        auto real = test::run_command({"sh", "-c", "command -v cancel"}).output;
        real.erase(real.find_last_not_of('\n') + 1);
        test::write_text(dir.path() / "bin" / "cancel",
                         "#!/bin/sh\n" + real + " \"$@\"; s=$?; sleep 1; exit $s\n");
        std::filesystem::permissions(dir.path() / "bin" / "cancel", std::filesystem::perms::owner_all);
        slow_path.emplace("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));
    }
    // A stopped queue holds the job pending, as a printer that is off would.
    ASSERT_EQ(test::run_command({"cupsdisable", queue->name()}).status, 0);
    test::write_test_pdf(dir.path() / "doc.pdf", 1);
    auto pdf = test::read_text(dir.path() / "doc.pdf");
    auto id = on_loop(thread->server().submit_local(pdf, "application/pdf", queue->name(), Json{{"engine", "builtin"}},
                                                    "Фактура", "folder", "", "", {}));
    auto sent = wait_state(id, {"sent", "error"});
    ASSERT_EQ(sent.state, "sent") << sent.message;
    ASSERT_FALSE(sent.spool_id.empty()) << "lp named no job";
    ASSERT_NE(listed().find(queue->name() + "-" + sent.spool_id), std::string::npos);

    EXPECT_TRUE(on_loop(thread->server().cancel_job(id)));
    auto canceled = wait_state(id, {"canceled", "printed", "error"});
    EXPECT_EQ(canceled.state, "canceled");
    EXPECT_EQ(canceled.message, "Отказано");
    EXPECT_EQ(listed().find(queue->name() + "-" + sent.spool_id), std::string::npos) << listed();

    // Started again, the queue has nothing left to print.
    test::run_command({"cupsenable", queue->name()});
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(device->received().empty());
    EXPECT_FALSE(on_loop(thread->server().cancel_job(id)));  // final now
}

INSTANTIATE_TEST_SUITE_P(Answer, CupsLifecycle, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Slow" : "AtOnce"; });

}  // namespace
}  // namespace kestrel::server
