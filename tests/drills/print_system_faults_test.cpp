// CUPS stopped and the printer killed while jobs are under way, with a scheduler and an IPP printer of
// the drill's own (private_cups.h): the job being followed ends in a final state with its message, a
// job sent during the outage is not lost but prints once the scheduler or the printer is back, and the
// server goes on answering.
#include <QByteArray>
#include <functional>

#include "drill_support.h"
#include "private_cups.h"
#include "support/peers.h"
#include "support/test_pdf.h"

namespace kestrel::drills {
namespace {

constexpr const char* UNCONFIRMED = "Изпратено (принтерът не съобщава кога е отпечатано)";

class PrintSystemFaults : public DrillFolder {
  protected:
    void SetUp() override {
        if (auto why = PrivateCups::unsupported()) GTEST_SKIP() << *why;
        KESTREL_REQUIRE_PEER(PrivateCups::missing());
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        cups = std::make_unique<PrivateCups>();
        ASSERT_TRUE(cups->start()) << cups->log();
        printer = std::make_unique<test::IppEvePrinter>();
        ASSERT_TRUE(printer->running()) << printer->error();
        queue = std::make_unique<test::CupsQueue>(printer->uri());
        ASSERT_TRUE(queue->ok()) << queue->error();
        test::write_test_pdf(pdf_folder.path() / "invoice.pdf", 1);
        auto bytes = app::read_file(pdf_folder.path() / "invoice.pdf");
        ASSERT_TRUE(bytes);
        pdf_base64 = QByteArray::fromStdString(*bytes).toBase64().toStdString();
    }
    // The print server goes first: nothing of it may outlive the queue, the printer or the scheduler.
    void TearDown() override {
        if (server) {
            EXPECT_EQ(server->stop(), 0) << server->output();
        }
        server.reset();
        queue.reset();
        printer.reset();
        cups.reset();
    }

    void start_server(const Json& config) {
        write_config(config);
        server = std::make_unique<DrillServer>(Json{{"system", "native"}});
        server->start();
    }
    // A one-page invoice for the drill's queue, not waited for; the job's id.
    std::int64_t print_invoice(WsClient& client) {
        auto reply = client.request(Json{
            {"action", "print"}, {"printer_name", queue->name()}, {"data", pdf_base64}, {"wait", false}});
        EXPECT_TRUE(reply && (*reply)["status"] == true) << (reply ? reply->dump() : "no reply");
        return reply && reply->contains("job_id") ? (*reply)["job_id"].get<std::int64_t>() : -1;
    }
    // Polls the job history until the job's row passes `test`; that row, or nullopt after `seconds`.
    std::optional<StoredJob> wait_for(std::int64_t id, const std::function<bool(const StoredJob&)>& test,
                                      int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            History history(history_path());
            if (auto job = history.job(id); job && test(*job)) return job;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    std::string last_row(std::int64_t id) {
        History history(history_path());
        auto job = history.job(id);
        return job ? job->state + " «" + job->message + "»" : "no row";
    }
    static bool followed(const StoredJob& job) { return job.state == "sent" && !job.spool_id.empty(); }
    // Final and no longer followed, so final for sites too.
    static bool final(const StoredJob& job) { return app::is_final(job.state) && job.spool_id.empty(); }

    // Waits until the job is being followed, brings about `fault`, and checks that the job then ends
    // unconfirmed.
    void expect_unconfirmed_after(std::int64_t id, const std::function<void()>& fault) {
        ASSERT_TRUE(wait_for(id, followed, 60)) << last_row(id);
        fault();
        auto ended = wait_for(id, final, 30);
        ASSERT_TRUE(ended) << last_row(id);
        EXPECT_EQ(ended->state, "sent");
        EXPECT_EQ(ended->message, UNCONFIRMED);
    }
    void expect_printed(std::int64_t id) {
        auto printed = wait_for(id, final, 240);
        ASSERT_TRUE(printed) << last_row(id) << "\n" << cups->log();
        EXPECT_EQ(printed->state, "printed") << printed->message;
    }
    // The job reads final through the protocol, and the history file is intact.
    void expect_final_and_intact(WsClient& client, std::int64_t id) {
        auto status = client.request(Json{{"action", "job_status"}, {"job_id", id}});
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["job"]["final"], true) << status->dump();
        History history(history_path());
        EXPECT_EQ(history.integrity(), "ok");
    }

    test::ScopedEnv cups_server{"CUPS_SERVER", PrivateCups::SERVER};
    test::TempDir pdf_folder;
    std::string pdf_base64;
    std::unique_ptr<PrivateCups> cups;
    std::unique_ptr<test::IppEvePrinter> printer;
    std::unique_ptr<test::CupsQueue> queue;
    std::unique_ptr<DrillServer> server;
};

TEST_F(PrintSystemFaults, CupsStoppedMidJob) {
    start_server({{"printer_engines", {{queue->name(), "builtin"}}}, {"retry_count", 5}, {"retry_delay", 3}});
    WsClient client(server->port(), SHOP);

    // The printer takes several seconds over a job, so CUPS still has it when it stops.
    const auto first = print_invoice(client);
    ASSERT_NO_FATAL_FAILURE(expect_unconfirmed_after(first, [&] { cups->stop(); }));

    // Sent while CUPS is down: it waits between attempts and prints once CUPS is back.
    const auto second = print_invoice(client);
    auto waiting = wait_for(
        second, [](const StoredJob& j) { return j.state == "retry_wait"; }, 60);
    ASSERT_TRUE(waiting) << last_row(second);
    EXPECT_TRUE(waiting->message.ends_with(" — нов опит след 3 с")) << waiting->message;
    ASSERT_TRUE(cups->start()) << cups->log();
    ASSERT_NO_FATAL_FAILURE(expect_printed(second));
    expect_final_and_intact(client, first);
}

TEST_F(PrintSystemFaults, PrinterKilledMidJob) {
    start_server({{"printer_engines", {{queue->name(), "ipp"}}}, {"retry_delay", 1}});
    WsClient client(server->port(), SHOP);

    // Straight to the printer over IPP, then followed there until the printer is killed.
    const auto first = print_invoice(client);
    ASSERT_NO_FATAL_FAILURE(expect_unconfirmed_after(first, [&] { printer->kill9(); }));

    // Sent while the printer is gone: IPP fails, the built-in engine hands it to CUPS, whose queue keeps
    // it until the printer is back.
    const auto second = print_invoice(client);
    auto held = wait_for(
        second, [](const StoredJob& j) { return followed(j) || app::is_final(j.state); }, 120);
    ASSERT_TRUE(held) << last_row(second);
    EXPECT_TRUE(held->message.starts_with("IPP не успя (")) << held->message;
    const auto back = std::filesystem::file_time_type::clock::now();
    ASSERT_TRUE(printer->restart()) << printer->error();
    ASSERT_NO_FATAL_FAILURE(expect_printed(second));
    bool arrived = false;
    for (auto& file : printer->received())
        arrived = arrived || std::filesystem::last_write_time(file) >= back;
    EXPECT_TRUE(arrived) << "the printer received nothing after it came back";
    expect_final_and_intact(client, second);
}

}  // namespace
}  // namespace kestrel::drills
