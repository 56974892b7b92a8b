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

void PrintTo(const PrinterVerdict& verdict, std::ostream* os) {
    *os << "kind " << int(verdict.kind) << ": ";
    PrintTo(verdict.result, os);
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

TEST(IppBackendUri, JobsGoOverIppAlsoToPrintersFoundByTheirServiceName) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ipp://10.0.0.5:631/ipp/print", true},
        {"https://host:443/ipp/print", true},
        {"dnssd://Office%20Laser._ipp._tcp.local/?uuid=1", true},
        {"dnssd://Office._IPPS._tcp.local/", true},
        {"implicitclass://Office/", true},
        {"dnssd://Office._pdl-datastream._tcp.local/", false},
        {"dnssd://Office._printer._tcp.local/", false},
        {"socket://10.0.0.5:9100", false},
        {"usb://HP/LaserJet?serial=1", false},
        {"lpd://host/queue", false},
        {"", false},
    };
    for (const auto& [device, ipp] : cases) EXPECT_EQ(_behind_ipp_backend(device), ipp) << device;
}

TEST(IppBackendUri, TheUserNameInTheAddressIsTheOneThePrinterIsGiven) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"ipp://user:secret@host:631/ipp/print", "user"}, {"ipp://front%20desk@host/ipp/print", "front desk"},
        {"ipp://host:631/ipp/print", std::nullopt},       {"ipp://host/printers/a@b", std::nullopt},
        {"ipp://:secret@host/ipp/print", std::nullopt},   {"socket://user@host:9100", std::nullopt},
    };
    for (const auto& [device, user] : cases) EXPECT_EQ(_ipp_backend_user(device), user) << device;
}

TEST(JudgePrinterJobs, AVerdictOnlyWhenEveryJobThatCanBeThisOneAgrees) {
    // CUPS sent "Invoice" of "anna" between second 100 and 110.
    const CupsJobFacts job{"Invoice", "anna", 100, 110};
    const PrinterJobFacts printed{"Invoice", "anna", "completed", {"job-completed-successfully"}, "", 103};
    const PrinterJobFacts aborted{"Invoice", "anna", "aborted", {"aborted-by-system"}, " paper jam ", 104};
    using Kind = PrinterVerdict::Kind;
    const PrinterVerdict ok{Kind::agreed, {"printed", "Отпечатано"}};
    const PrinterVerdict jam{Kind::agreed, {"error", "Принтерът прекъсна задачата: paper jam"}};
    const PrinterVerdict none{Kind::no_job};
    const PrinterVerdict unfinished{Kind::in_progress};
    const PrinterVerdict disagree{Kind::disagree};
    struct Case {
        const char* what;
        std::vector<PrinterJobFacts> jobs;
        PrinterVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"printed", {printed}, ok},
        {"aborted, with the printer's message", {aborted}, jam},
        {"aborted without a message",
         {{"Invoice", "anna", "aborted", {}, "", 104}},
         PrinterVerdict{Kind::agreed, {"error", "Принтерът прекъсна задачата"}}},
        {"completed with errors",
         {{"Invoice", "anna", "completed", {"job-completed-with-errors"}, "toner out", 104}},
         PrinterVerdict{Kind::agreed, {"error", "Принтерът завърши задачата с грешки: toner out"}}},
        {"cancelled at the printer",
         {{"Invoice", "anna", "canceled", {"job-canceled-at-device"}, "", 104}},
         PrinterVerdict{Kind::agreed, {"canceled", "Задачата е отказана на принтера"}}},
        {"no job of the printer", {}, none},
        {"another name", {{"Label", "anna", "aborted", {}, "", 104}}, none},
        {"the same name long before", {{"Invoice", "anna", "aborted", {}, "", 90}}, none},
        {"the same name after CUPS was done", {{"Invoice", "anna", "aborted", {}, "", 115}}, none},
        {"within the clocks' slack", {{"Invoice", "anna", "completed", {}, "", 98.5}}, ok},
        {"copies sent as jobs, all printed", {printed, printed}, ok},
        {"two that disagree", {printed, aborted}, disagree},
        {"one still in the printer's hands is waited for, whatever the others say",
         {aborted, {"Invoice", "anna", "processing", {}, "", 105}, printed},
         unfinished},
        {"one still printing", {printed, {"Invoice", "anna", "processing", {}, "", 105}}, unfinished},
        {"others around it do not count", {{"Label", "anna", "completed", {}, "", 104}, aborted}, jam},
        {"another user's job of the same name is not this one",
         {{"Invoice", "boris", "completed", {}, "", 104}},
         none},
        {"nor does it disagree", {{"Invoice", "boris", "completed", {}, "", 104}, aborted}, jam},
        {"a printer that does not name users", {{"Invoice", "", "completed", {}, "", 104}}, ok},
        {"one that does not name its user still disagrees",
         {{"Invoice", "", "completed", {}, "", 104}, aborted},
         disagree},
        {"one held at the printer", {{"Invoice", "anna", "held", {}, "", 104}}, unfinished},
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

// ---- Real CUPS queues in front of a real IPP printer that prints, or aborts, the jobs ----

const char* const PRINTS = "exit 0\n";
const char* const ABORTS = "echo 'ERROR: paper jam' >&2\nexit 1\n";
// The first job prints, every later one is aborted.
const char* const FIRST_PRINTS =
    "mkdir \"$KESTREL_TEST_DIR/first\" 2>/dev/null && exit 0\n"
    "echo 'ERROR: paper jam' >&2\nexit 1\n";

class CupsOutcome : public ::testing::Test {
  protected:
    // A printer whose "printing" is the shell `script`, and `queues` CUPS queues onto it.
    void start(const std::string& script, int queues = 1) {
        KESTREL_REQUIRE_PEER(test::cups_missing());
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        namespace fs = std::filesystem;
        auto path = dir_.path() / "print.sh";
        test::write_text(path, "#!/bin/sh\nKESTREL_TEST_DIR='" + dir_.path().string() + "'\n" + script);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        test::IppEvePrinter::Options options;
        options.formats = {"application/pdf"};
        options.extra_args = {"-c", path.string()};
        device_ = std::make_unique<test::IppEvePrinter>(options);
        ASSERT_TRUE(device_->running()) << device_->error();
        for (int i = 0; i < queues; ++i) {
            queues_.push_back(std::make_unique<test::CupsQueue>(device_->uri()));
            ASSERT_TRUE(queues_.back()->ok()) << queues_.back()->error();
        }
        test::write_test_pdf(dir_.path() / "doc.pdf", 1);
    }
    void TearDown() override {
        for (auto& queue : queues_)
            if (queue->ok()) test::run_command({"cancel", "-a", queue->name()});
    }
    // lp onto the queue; the CUPS job's id (0 when lp names none).
    int submit(const std::string& title, std::size_t queue = 0) {
        const auto& name = queues_.at(queue)->name();
        auto lp = test::run_command({"lp", "-d", name, "-t", title, (dir_.path() / "doc.pdf").string()});
        EXPECT_EQ(lp.status, 0) << lp.output;
        auto at = lp.output.find(name + "-");
        if (at == std::string::npos) return 0;
        return std::stoi(lp.output.substr(at + name.size() + 1));
    }
    // The queue's printer record as the printer list gives it (the device URI in `port`).
    Printer printer_of(std::size_t queue = 0) const {
        Printer printer;
        printer.name = queues_.at(queue)->name();
        printer.port = device_->uri();
        return printer;
    }
    SpoolHandle spool_of(int job_id, std::size_t queue = 0) const {
        return SpoolHandle{"ipp", cups_uri(queues_.at(queue)->name()), job_id};
    }
    // The watch as the built-in engine's job is followed; the result.
    WatchResult watch(int job_id, std::size_t queue = 0) {
        if (job_id == 0) return {"?", "lp named no job"};
        WatchTiming timing{std::chrono::milliseconds(60'000), std::chrono::milliseconds(100)};
        return watch_job(printer_of(queue), spool_of(job_id, queue), nullptr, StopTest{}, timing);
    }
    WatchResult print_and_watch(const std::string& title) { return watch(submit(title)); }

    test::TempDir dir_;
    std::unique_ptr<test::IppEvePrinter> device_;
    std::vector<std::unique_ptr<test::CupsQueue>> queues_;
};

// CUPS records such a job `completed` or `canceled` by chance; either way it ends in error, every time.
TEST_F(CupsOutcome, AJobThePrinterAbortsEndsInErrorWithThePrintersReason) {
    ASSERT_NO_FATAL_FAILURE(start(ABORTS));
    if (IsSkipped()) return;
    for (int i = 0; i < 4; ++i) {
        auto result = print_and_watch("aborted-" + std::to_string(i));
        EXPECT_EQ(result, (WatchResult{"error", "Принтерът прекъсна задачата: paper jam"}));
    }
}

TEST_F(CupsOutcome, AJobThePrinterPrintsEndsPrinted) {
    ASSERT_NO_FATAL_FAILURE(start(PRINTS));
    if (IsSkipped()) return;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(print_and_watch("printed-" + std::to_string(i)), (WatchResult{"printed", "Отпечатано"}));
}

// Two jobs of one name sent at once (through two queues): the printer prints one and aborts the other,
// and its list cannot tell which is which. Neither may claim `printed`.
TEST_F(CupsOutcome, TwoJobsOfOneNameAtOnceAreNeverGuessedPrinted) {
    ASSERT_NO_FATAL_FAILURE(start(FIRST_PRINTS, 2));
    if (IsSkipped()) return;
    const int first = submit("same-name", 0);
    const int second = submit("same-name", 1);
    const WatchResult unconfirmed{
        "sent", "Изпратено (CUPS предаде задачата, но принтерът не потвърди, че е отпечатана)"};
    for (auto [job, queue] : {std::pair{first, 0}, std::pair{second, 1}}) {
        auto result = watch(job, queue);
        SCOPED_TRACE(result.state + " «" + result.message + "»");
        EXPECT_NE(result.state, "printed");
        // What CUPS recorded decides between the two honest answers.
        auto cups = printing::get_job_state(cups_uri(queues_[queue]->name()), job);
        EXPECT_EQ(result.state, cups.state == "completed" ? "sent" : "error");
        if (cups.state == "completed") EXPECT_EQ(result, unconfirmed);
    }
}

// Another user's job of the same name beside ours does not speak for ours.
TEST_F(CupsOutcome, AnotherUsersJobOfTheSameNameDoesNotCount) {
    ASSERT_NO_FATAL_FAILURE(start(FIRST_PRINTS));
    if (IsSkipped()) return;
    auto pdf = test::read_text(dir_.path() / "doc.pdf");
    printing::print_document(device_->uri(), pdf, "shared-name");  // printed, in the name "kestrel"
    EXPECT_EQ(print_and_watch("shared-name"),
              (WatchResult{"error", "Принтерът прекъсна задачата: paper jam"}));
}

// A queue that reaches its printer by service name (dnssd, a browsed queue) gives no address to ask:
// a job CUPS completed there stays unconfirmed.
TEST_F(CupsOutcome, APrinterWithNoAddressToAskLeavesACompletedJobSent) {
    ASSERT_NO_FATAL_FAILURE(start(PRINTS));
    if (IsSkipped()) return;
    const int job = submit("by-service-name");
    ASSERT_EQ(watch(job), (WatchResult{"printed", "Отпечатано"}));
    auto state = printing::get_job_state(spool_of(job).uri, job);
    ASSERT_EQ(state.state, "completed");
    for (std::string port : {"dnssd://Kestrel%20Test._ipp._tcp.local/?uuid=1", "implicitclass://Office/"}) {
        auto printer = printer_of();
        printer.port = port;
        EXPECT_EQ(
            _finished_cups_job(printer, spool_of(job), state),
            (WatchResult{"sent",
                         "Изпратено (CUPS предаде задачата, но принтерът не потвърди, че е отпечатана)"}))
            << port;
    }
}

}  // namespace
}  // namespace kestrel::status
