#include "status/cups_outcome.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "printing/ipp.h"
#include "status/printer_status.h"
#include "support/peers.h"
#include "support/test_pdf.h"

namespace kestrel::status {

void PrintTo(const WatchResult& result, std::ostream* os) {
    *os << result.state << " «" << result.message << "»";
}

namespace {

using Strings = std::vector<std::string>;

TEST(IppBackendUri, OnlyTheIppBackendsLeadToAPrinterThatCanBeAsked) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"ipp://10.0.0.5:631/ipp/print", "ipp://10.0.0.5:631/ipp/print"},
        {"IPPS://printer.local/ipp/print", "ipps://printer.local/ipp/print"},
        {"https://host:443/ipp/print", "https://host:443/ipp/print"},
        {"ipp://host:631/ipp/print?waitjob=false&version=1.1", "ipp://host:631/ipp/print"},
        {"ipp://user:secret@host:631/ipp/print", "ipp://host:631/ipp/print"},
        {"ipp://host/printers/a@b", "ipp://host/printers/a@b"},
        {"socket://10.0.0.5:9100", std::nullopt},
        {"usb://HP/LaserJet?serial=1", std::nullopt},
        {"dnssd://Office._ipp._tcp.local/?uuid=1", std::nullopt},
        {"lpd://host/queue", std::nullopt},
        {"", std::nullopt},
        {"ipp://", std::nullopt},
    };
    for (const auto& [device, printer] : cases) EXPECT_EQ(_ipp_backend_uri(device), printer) << device;
}

TEST(JudgePrinterJobs, AVerdictOnlyWhenEveryJobThatCanBeThisOneAgrees) {
    // CUPS sent "Invoice" between second 100 and 110.
    const CupsJobFacts job{"Invoice", 100, 110};
    const PrinterJobFacts printed{"Invoice", "completed", {"job-completed-successfully"}, "", 103};
    const PrinterJobFacts aborted{"Invoice", "aborted", {"aborted-by-system"}, " paper jam ", 104};
    const WatchResult ok{"printed", "Отпечатано"};
    const WatchResult jam{"error", "Принтерът прекъсна задачата: paper jam"};
    struct Case {
        const char* what;
        std::vector<PrinterJobFacts> jobs;
        std::optional<WatchResult> verdict;
    };
    const std::vector<Case> cases = {
        {"printed", {printed}, ok},
        {"aborted, with the printer's message", {aborted}, jam},
        {"aborted without a message",
         {{"Invoice", "aborted", {}, "", 104}},
         WatchResult{"error", "Принтерът прекъсна задачата"}},
        {"completed with errors",
         {{"Invoice", "completed", {"job-completed-with-errors"}, "toner out", 104}},
         WatchResult{"error", "Принтерът завърши задачата с грешки: toner out"}},
        {"cancelled at the printer",
         {{"Invoice", "canceled", {"job-canceled-at-device"}, "", 104}},
         WatchResult{"canceled", "Задачата е отказана на принтера"}},
        {"no job of the printer", {}, std::nullopt},
        {"another name", {{"Label", "aborted", {}, "", 104}}, std::nullopt},
        {"the same name long before", {{"Invoice", "aborted", {}, "", 90}}, std::nullopt},
        {"the same name after CUPS was done", {{"Invoice", "aborted", {}, "", 115}}, std::nullopt},
        {"within the clocks' slack", {{"Invoice", "completed", {}, "", 98.5}}, ok},
        {"copies sent as jobs, all printed", {printed, printed}, ok},
        {"two that disagree", {printed, aborted}, std::nullopt},
        {"one still printing", {printed, {"Invoice", "processing", {}, "", 105}}, std::nullopt},
        {"others around it do not count", {{"Label", "completed", {}, "", 104}, aborted}, jam},
    };
    for (const auto& c : cases) EXPECT_EQ(_judge_printer_jobs(job, c.jobs), c.verdict) << c.what;
}

TEST(FinishedCupsJob, LeavesJobsOfOtherQueuesAndCancelsAskedOfCupsAlone) {
    Printer printer;
    printer.name = "Office";
    printer.port = "ipp://127.0.0.1:9/ipp/print";
    const SpoolHandle cups{"ipp", cups_uri("Office"), 7};
    printing::IppJobState canceled_by_user{"canceled", {"job-canceled-by-user"}, "", ""};
    EXPECT_EQ(_finished_cups_job(printer, cups, canceled_by_user), std::nullopt);
    printing::IppJobState processing{"processing", {"job-printing"}, "", ""};
    EXPECT_EQ(_finished_cups_job(printer, cups, processing), std::nullopt);
    printing::IppJobState completed{"completed", {"processing-to-stop-point"}, "", ""};
    EXPECT_EQ(_finished_cups_job(printer, SpoolHandle{"ipp", "ipp://127.0.0.1:9/ipp/print", 7}, completed),
              std::nullopt);
    Printer socket = printer;
    socket.port = "socket://127.0.0.1:9100";
    EXPECT_EQ(_finished_cups_job(socket, cups, completed), std::nullopt);
}

// ---- A real CUPS queue in front of a real IPP printer that prints, or aborts, every job ----

class CupsOutcome : public ::testing::Test {
  protected:
    // A printer whose "printing" is a command that succeeds or fails, and a CUPS queue onto it.
    void start(bool fails) {
        KESTREL_REQUIRE_PEER(test::cups_missing());
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        namespace fs = std::filesystem;
        auto script = dir_.path() / "print.sh";
        test::write_text(script,
                         !fails ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\necho 'ERROR: paper jam' >&2\nexit 1\n");
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        test::IppEvePrinter::Options options;
        options.formats = {"application/pdf"};
        options.extra_args = {"-c", script.string()};
        device_ = std::make_unique<test::IppEvePrinter>(options);
        ASSERT_TRUE(device_->running()) << device_->error();
        queue_ = std::make_unique<test::CupsQueue>(device_->uri());
        ASSERT_TRUE(queue_->ok()) << queue_->error();
        test::write_test_pdf(dir_.path() / "doc.pdf", 1);
    }
    void TearDown() override {
        if (queue_ && queue_->ok()) test::run_command({"cancel", "-a", queue_->name()});
    }
    // lp, then the watch as the built-in engine's job is followed; the result.
    WatchResult print_and_watch(const std::string& title) {
        auto lp =
            test::run_command({"lp", "-d", queue_->name(), "-t", title, (dir_.path() / "doc.pdf").string()});
        EXPECT_EQ(lp.status, 0) << lp.output;
        auto at = lp.output.find(queue_->name() + "-");
        if (at == std::string::npos) return {"?", lp.output};
        int job_id = std::stoi(lp.output.substr(at + queue_->name().size() + 1));
        Printer printer;
        printer.name = queue_->name();
        printer.port = device_->uri();  // the queue's device URI, as the printer list gives it
        WatchTiming timing{std::chrono::milliseconds(60'000), std::chrono::milliseconds(100)};
        return watch_job(printer, SpoolHandle{"ipp", cups_uri(queue_->name()), job_id}, nullptr, StopTest{},
                         timing);
    }

    test::TempDir dir_;
    std::unique_ptr<test::IppEvePrinter> device_;
    std::unique_ptr<test::CupsQueue> queue_;
};

// CUPS records such a job `completed` or `canceled` by chance; either way it ends in error, every time.
TEST_F(CupsOutcome, AJobThePrinterAbortsEndsInErrorWithThePrintersReason) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    if (IsSkipped()) return;
    for (int i = 0; i < 4; ++i) {
        auto result = print_and_watch("aborted-" + std::to_string(i));
        EXPECT_EQ(result, (WatchResult{"error", "Принтерът прекъсна задачата: paper jam"}));
    }
}

TEST_F(CupsOutcome, AJobThePrinterPrintsEndsPrinted) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    if (IsSkipped()) return;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(print_and_watch("printed-" + std::to_string(i)), (WatchResult{"printed", "Отпечатано"}));
}

}  // namespace
}  // namespace kestrel::status
