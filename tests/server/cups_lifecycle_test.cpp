// The job lifecycle against the real CUPS scheduler and a real IPP printer behind a queue of the test's
// own: a job sent with lp and followed is cancelled as its owner, and its final state agrees with what
// the scheduler and the printer say.
#include <gtest/gtest.h>

#include <thread>

#include "server/server_thread.h"
#include "support/job_history.h"
#include "support/peers.h"
#include "support/test_pdf.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

using namespace std::chrono_literals;

class CupsLifecycle : public ::testing::Test {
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

TEST_F(CupsLifecycle, AFollowedLpJobIsCancelledInTheSchedulerAndNeverPrints) {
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

}  // namespace
}  // namespace kestrel::server
