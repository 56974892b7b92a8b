#include "status/printer_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "printing/ipp.h"
#include "support/fake_spooler.h"
#include "support/ipp_responder.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/test_pdf.h"

namespace kestrel::status {
namespace {

using namespace printing;
using test::IppAnswer;
using test::IppResponder;
using test::LogCapture;
using test::ScopedOs;
using test::ScopedSpooler;
using Strings = std::vector<std::string>;

TEST(ReasonInfo, ReadsSuffixesAndTheTable) {
    struct Case {
        const char* keyword;
        std::string text;
        bool blocks;
    } cases[] = {
        {"media-empty-error", "Няма хартия", true},
        {"media-empty-report", "Няма хартия", true},
        {"media-empty", "Няма хартия", true},
        {"media-empty-warning", "Няма хартия", false},
        {"media-needed", "Няма хартия", true},
        {"toner-low-report", "Малко тонер", false},
        {"connecting-to-device", "Свързване с принтера…", false},
        {"cups-missing-filter-warning", "Липсва драйвер (филтър) в CUPS", false},
        {"fuser-over-temp-error", "fuser over temp", true},
        {"developer-low-report", "developer low", false},
        {"interpreter-resource-unavailable", "interpreter resource unavailable", false},
        {"door-open-error-warning", "door open error", false},  // only one suffix comes off
    };
    for (auto& c : cases) EXPECT_EQ(_reason_info(c.keyword), std::make_pair(c.text, c.blocks)) << c.keyword;
}

TEST(Describe, ProblemsFirstOtherwiseTheStateWordAndWarnings) {
    auto status = [](std::string state, Strings problems, Strings warnings) {
        PrinterStatus s;
        s.state = std::move(state);
        s.problems = std::move(problems);
        s.warnings = std::move(warnings);
        return s;
    };
    EXPECT_EQ(describe(status("error", {"Няма хартия", "Отворен капак"}, {"Малко тонер"})),
              "Няма хартия, Отворен капак");
    EXPECT_EQ(describe(status("ready", {}, {"Малко тонер"})), "Готов, Малко тонер");
    EXPECT_EQ(describe(status("busy", {}, {})), "Печата");
    EXPECT_EQ(describe(status("unknown", {}, {})), "Неизвестно");
    EXPECT_EQ(describe(status("odd", {}, {})), "Готов");
}

TEST(CupsUri, PercentEncodesTheQueueName) {
    EXPECT_EQ(cups_uri("Office Printer"), "ipp://localhost:631/printers/Office%20Printer");
    EXPECT_EQ(cups_uri("a_b.c-d~e/f"), "ipp://localhost:631/printers/a_b.c-d~e/f");
    EXPECT_EQ(cups_uri("Принтер#1"),
              "ipp://localhost:631/printers/%D0%9F%D1%80%D0%B8%D0%BD%D1%82%D0%B5%D1%80%231");
}

// ---- Status from IPP, against a scripted printer ----

struct IppCase {
    const char* what;
    int state;
    Strings reasons;
    std::string message;
    bool accepting;
    Strings problems, warnings;
    std::string status_state, text;
};

IppAnswer printer_answer(int state, const Strings& reasons, const std::string& message, bool accepting) {
    IppAnswer a;
    a.group(0x04).attr(ENUM, "printer-state", state);
    for (std::size_t i = 0; i < reasons.size(); ++i)
        a.attr(KEYWORD, i ? "" : "printer-state-reasons", reasons[i]);
    if (!message.empty()) a.attr(0x41, "printer-state-message", message);
    if (!accepting) a.attr(BOOLEAN, "printer-is-accepting-jobs", false);
    a.attr(INTEGER, "queued-job-count", 3);
    a.attr(NAME, "marker-names", std::string("Black")).attr(INTEGER, "marker-levels", 20);
    return a;
}

class FromIpp : public ::testing::TestWithParam<IppCase> {};

TEST_P(FromIpp, ReadsTheReasons) {
    const auto& c = GetParam();
    IppResponder printer({IppResponder::ipp(printer_answer(c.state, c.reasons, c.message, c.accepting))});
    auto st = _from_ipp(printer.uri());
    EXPECT_EQ(st.problems, c.problems);
    EXPECT_EQ(st.warnings, c.warnings);
    EXPECT_EQ(st.state, c.status_state);
    EXPECT_EQ(st.ready, c.problems.empty());
    EXPECT_EQ(describe(st), c.text);
    EXPECT_EQ(st.jobs, 3);
    EXPECT_EQ(st.markers, (std::vector<Marker>{{"Black", 20, ""}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromIpp,
    ::testing::Values(IppCase{"paper out twice over",
                              3,
                              {"media-empty-error", "media-needed"},
                              "",
                              true,
                              {"Няма хартия"},
                              {},
                              "error",
                              "Няма хартия"},
                      IppCase{"toner low only",
                              3,
                              {"toner-low-warning"},
                              "",
                              true,
                              {},
                              {"Малко тонер"},
                              "ready",
                              "Готов, Малко тонер"},
                      IppCase{"stopped without a message",
                              5,
                              {},
                              "",
                              true,
                              {"Принтерът е спрян"},
                              {},
                              "error",
                              "Принтерът е спрян"},
                      IppCase{"stopped with a message",
                              5,
                              {"none"},
                              "Paper jam in tray 2",
                              true,
                              {"Paper jam in tray 2"},
                              {},
                              "error",
                              "Paper jam in tray 2"},
                      IppCase{"paused, stopped, not accepting",
                              5,
                              {"paused"},
                              "Paused by user",
                              false,
                              {"На пауза", "Не приема задачи"},
                              {},
                              "error",
                              "На пауза, Не приема задачи"},
                      IppCase{"none and empty reasons", 3, {"none", ""}, "", true, {}, {}, "ready", "Готов"},
                      IppCase{"printing", 4, {}, "", true, {}, {}, "busy", "Печата"},
                      IppCase{"printing with a warning",
                              4,
                              {"media-low-report", "toner-low-warning"},
                              "",
                              true,
                              {},
                              {"Малко хартия", "Малко тонер"},
                              "busy",
                              "Печата, Малко хартия, Малко тонер"},
                      IppCase{"a text already listed as a warning is not a problem too",
                              3,
                              {"media-empty-warning", "media-empty-error"},
                              "",
                              true,
                              {},
                              {"Няма хартия"},
                              "ready",
                              "Готов, Няма хартия"},
                      IppCase{"unknown state counts as ready", 9, {}, "", true, {}, {}, "ready", "Готов"}));

// ---- Status on Windows, through the scripted spooler ----

class WindowsStatus : public ::testing::Test {
  protected:
    Printer printer(std::optional<std::string> ipp_uri = std::nullopt) {
        Printer p;
        p.name = "Office";
        if (ipp_uri) {
            p.caps = Capability{};
            p.caps->ipp_uri = ipp_uri;
        }
        return p;
    }
    void set(std::uint32_t status, std::uint32_t attributes = 0, std::uint32_t jobs = 0) {
        SpoolerPrinterInfo info;
        info.status = status;
        info.attributes = attributes;
        info.jobs = jobs;
        spooler->set_printer_info("Office", info);
    }
    ScopedOs os{app::Os::Windows};
    ScopedSpooler spooler;
};

TEST_F(WindowsStatus, StatusBitsInTableOrder) {
    struct Case {
        std::uint32_t status, attributes;
        Strings problems, warnings;
        std::string state, text;
    } cases[] = {
        {0x80 | 0x20000, 0, {"Изключен или без връзка"}, {"Малко тонер"}, "error", "Изключен или без връзка"},
        {0x400, 0, {}, {}, "busy", "Печата"},
        {0x10000 | 0x1000000, 0, {}, {"Икономичен режим"}, "busy", "Печата, Икономичен режим"},
        {0,
         0x400,
         {"Настроен „Използвай принтера офлайн“"},
         {},
         "error",
         "Настроен „Използвай принтера офлайн“"},
        {0, 0, {}, {}, "ready", "Готов"},
        {0x4 | 0x100 | 0x2000, 0, {}, {}, "ready", "Готов"},  // bits that are not looked at
        {0x1 | 0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x800 | 0x1000 | 0x40000 | 0x100000 | 0x200000 |
             0x400000,
         0,
         {"На пауза", "Грешка в принтера", "Заседнала хартия", "Няма хартия", "Проблем с хартията",
          "Изключен или без връзка", "Пълна изходна тава", "Недостъпен", "Свършил тонер", "Нужна е намеса",
          "Няма памет", "Отворен капак"},
         {"Чака ръчно подаване"},
         "error",
         "На пауза, Грешка в принтера, Заседнала хартия, Няма хартия, Проблем с хартията, Изключен или без "
         "връзка, "
         "Пълна изходна тава, Недостъпен, Свършил тонер, Нужна е намеса, Няма памет, Отворен капак"},
    };
    for (auto& c : cases) {
        set(c.status, c.attributes, 4);
        auto st = get_status(printer());
        EXPECT_EQ(st.problems, c.problems) << std::hex << c.status;
        EXPECT_EQ(st.warnings, c.warnings) << std::hex << c.status;
        EXPECT_EQ(st.state, c.state) << std::hex << c.status;
        EXPECT_EQ(st.text, c.text) << std::hex << c.status;
        EXPECT_EQ(st.ready, c.problems.empty());
        EXPECT_EQ(st.jobs, 4);
        EXPECT_EQ(st.source, "Windows");
        EXPECT_TRUE(st.markers.empty());
    }
    EXPECT_EQ(spooler->open_handles(), 0);
    EXPECT_EQ(spooler->calls().front(), "OpenPrinter(Office)");
}

TEST_F(WindowsStatus, PrinterThatCannotBeReadIsUnknown) {
    set(0);
    spooler->fail("GetPrinter", "access denied");
    LogCapture log;
    auto st = get_status(printer());
    EXPECT_EQ(st.ready, std::nullopt);
    EXPECT_EQ(st.state, "unknown");
    EXPECT_EQ(st.source, "");
    EXPECT_EQ(st.text, "Неизвестно");
    EXPECT_EQ(spooler->open_handles(), 0);  // closed on the failing path too
    EXPECT_TRUE(log.has("Статус на Office: GetPrinter: access denied"));

    Printer missing;
    missing.name = "Nowhere";
    EXPECT_EQ(get_status(missing).text, "Неизвестно");
}

TEST_F(WindowsStatus, IppHalfIsMerged) {
    set(0x20000, 0, 2);
    IppResponder device(
        {IppResponder::ipp(printer_answer(4, {"media-low-report", "toner-low-warning"}, "", true))});
    auto st = get_status(printer(device.uri()));
    EXPECT_EQ(st.warnings, (Strings{"Малко тонер", "Малко хартия"}));
    EXPECT_TRUE(st.problems.empty());
    EXPECT_EQ(st.markers, (std::vector<Marker>{{"Black", 20, ""}}));
    EXPECT_EQ(st.source, "Windows + IPP");
    EXPECT_EQ(st.state, "ready");  // the printer's own "processing" is not carried over
    EXPECT_EQ(st.jobs, 2);         // the spooler's count
    EXPECT_EQ(st.text, "Готов, Малко тонер, Малко хартия");
}

TEST_F(WindowsStatus, IppProblemsFollowTheWindowsOnes) {
    set(0x80);
    IppResponder device(
        {IppResponder::ipp(printer_answer(3, {"offline-report", "media-jam-error"}, "", false))});
    auto st = get_status(printer(device.uri()));
    EXPECT_EQ(st.problems, (Strings{"Изключен или без връзка", "Заседнала хартия", "Не приема задачи"}));
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.ready, false);
}

TEST_F(WindowsStatus, UnreachableIppLeavesTheWindowsStatus) {
    set(0x400);
    LogCapture log;
    std::string uri = "ipp://127.0.0.1:" + std::to_string(test::free_port()) + "/ipp/print";
    auto st = get_status(printer(uri));
    EXPECT_EQ(st.source, "Windows");
    EXPECT_EQ(st.text, "Печата");
    bool logged = false;
    for (auto& m : log.messages())
        logged = logged || m.rfind("IPP статус на Office: http://127.0.0.1:", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(WindowsStatus, MalformedIppAnswerGivesTheWindowsStatusAsUnknown) {
    set(0x20000);
    std::string full = printer_answer(3, {"media-empty"}, "", true).bytes();
    IppResponder device({IppResponder::http(200, "application/ipp", full.substr(0, 30))});
    auto st = get_status(printer(device.uri()));
    EXPECT_EQ(st.source, "Windows");
    EXPECT_EQ(st.warnings, (Strings{"Малко тонер"}));
    EXPECT_EQ(st.text, "Неизвестно");
}

// ---- Status from the real CUPS server ----

class CupsStatus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!test::ippeveprinter_missing() && !test::cups_missing()) {
            device_ = new test::IppEvePrinter();
            if (device_->running()) queue_ = new test::CupsQueue(device_->uri());
        }
    }
    static void TearDownTestSuite() {
        delete queue_;
        delete device_;
        queue_ = nullptr;
        device_ = nullptr;
    }
    void SetUp() override {
        KESTREL_REQUIRE_PEER(test::cups_missing());
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        ASSERT_TRUE(device_->running()) << device_->error();
        ASSERT_TRUE(queue_->ok()) << queue_->error();
        printer_.name = queue_->name();
    }
    void TearDown() override {
        if (queue_ && queue_->ok()) {
            test::run_command({"cupsenable", queue_->name()});
            test::run_command({"cupsaccept", queue_->name()});
            test::run_command({"cancel", "-a", queue_->name()});
        }
    }

    static test::IppEvePrinter* device_;
    static test::CupsQueue* queue_;
    Printer printer_;
};

test::IppEvePrinter* CupsStatus::device_ = nullptr;
test::CupsQueue* CupsStatus::queue_ = nullptr;

TEST_F(CupsStatus, IdleQueueIsReady) {
    auto st = get_status(printer_);
    EXPECT_EQ(st.source, "CUPS");
    EXPECT_EQ(st.ready, true);
    EXPECT_EQ(st.state, "ready");
    EXPECT_EQ(st.text, "Готов");
}

TEST_F(CupsStatus, DisabledAndRejectingQueue) {
    ASSERT_EQ(test::run_command({"cupsdisable", "-r", "Out of paper", queue_->name()}).status, 0);
    ASSERT_EQ(test::run_command({"cupsreject", "-r", "Out of paper", queue_->name()}).status, 0);
    auto st = get_status(printer_);
    EXPECT_EQ(st.source, "CUPS");
    EXPECT_EQ(st.ready, false);
    EXPECT_EQ(st.problems, (Strings{"На пауза", "Не приема задачи"}));
    EXPECT_EQ(st.text, "На пауза, Не приема задачи");
}

TEST_F(CupsStatus, PrintingQueueIsBusy) {
    test::TempDir dir;
    test::write_test_pdf(dir.path() / "doc.pdf", 1);
    ASSERT_EQ(test::run_command({"lp", "-d", queue_->name(), (dir.path() / "doc.pdf").string()}).status, 0);
    // The printer takes seconds over a job; look until the queue reports it is printing.
    std::optional<PrinterStatus> busy;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!busy && std::chrono::steady_clock::now() < until) {
        auto st = get_status(printer_);
        if (st.state == "busy") busy = st;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(busy) << "the queue never reported printing";
    EXPECT_EQ(busy->source, "CUPS");
    EXPECT_EQ(busy->ready, true);
    EXPECT_EQ(busy->text.rfind("Печата", 0), 0u) << busy->text;
}

TEST_F(CupsStatus, UnknownQueueIsUnknownAndNothingRaises) {
    Printer missing;
    missing.name = "kestrel_no_such_queue";
    auto st = get_status(missing);
    EXPECT_EQ(st.ready, std::nullopt);
    EXPECT_EQ(st.state, "unknown");
    EXPECT_EQ(st.source, "");
    EXPECT_EQ(st.text, "Неизвестно");
}

}  // namespace
}  // namespace kestrel::status
