#include "status/tracking.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "printing/ipp.h"
#include "status/printer_status.h"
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
using test::ScopedSpooler;
using Strings = std::vector<std::string>;

// Millisecond-scale waits; the product's are 1.5 s and 600 s.
const WatchTiming FAST{std::chrono::milliseconds(20'000), std::chrono::milliseconds(5)};

// Collects progress texts from the watch thread.
class Progress {
  public:
    ProgressCallback callback() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        };
    }
    Strings texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

  private:
    mutable std::mutex mutex_;
    Strings texts_;
};

Printer office() {
    Printer p;
    p.name = "Office";
    return p;
}

TEST(WindowsJobProblem, FirstProblemInOrder) {
    struct Case {
        std::uint32_t status;
        std::string text;
    } cases[] = {
        {JOB_PAPEROUT | JOB_PAUSED, "Няма хартия"},
        {JOB_OFFLINE | JOB_ERROR, "Принтерът е изключен"},
        {JOB_USER_INTERVENTION | JOB_BLOCKED, "Нужна е намеса при принтера"},
        {JOB_BLOCKED | JOB_PAUSED, "Задачата чака (блокирана опашка)"},
        {JOB_ERROR | JOB_PAUSED, "Грешка в принтера"},
        {JOB_PAUSED, "Задачата е на пауза"},
        {JOB_PRINTING | JOB_SPOOLING, ""},
        {0, ""},
    };
    for (auto& c : cases) EXPECT_EQ(_windows_job_problem(c.status), c.text) << std::hex << c.status;
}

// ---- Windows spooler jobs, through the scripted spooler ----

struct WindowsCase {
    const char* what;
    std::vector<std::optional<SpoolerJob>> answers;  // one per poll; then the job has left the queue
    WatchResult result;
    Strings progress;
};

SpoolerJob job(std::uint32_t status, std::uint32_t total = 0, std::uint32_t printed = 0) {
    return SpoolerJob{status, total, printed};
}

class WindowsWatch : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsWatch, FollowsTheJobBits) {
    const auto& c = GetParam();
    ScopedSpooler spooler;
    spooler->add_printer({"Office", "", "IP_10.0.0.5", "Driver"});
    auto answers = c.answers;
    answers.push_back(std::nullopt);
    spooler->set_job(7, answers);
    Progress progress;
    auto result = watch_job(office(), SpoolHandle{"windows", "", 7}, progress.callback(), StopTest{}, FAST);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(progress.texts(), c.progress);
    EXPECT_EQ(spooler->open_handles(), 0);
    EXPECT_EQ(spooler->calls().at(0), "OpenPrinter(Office)");
    EXPECT_EQ(spooler->calls().at(1), "GetJob(7)");
}

const WatchResult PRINTED{"printed", "Отпечатано"};
const WatchResult DELETED{"canceled", "Задачата е изтрита от опашката"};

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsWatch,
    ::testing::Values(WindowsCase{"gone at the first poll", {}, PRINTED, {}},
                      WindowsCase{"page count reported once",
                                  {job(JOB_PRINTING, 4, 1), job(JOB_PRINTING, 4, 1), job(JOB_PRINTING, 4, 3)},
                                  PRINTED,
                                  {"Печата… 1/4 стр.", "Печата… 3/4 стр."}},
                      WindowsCase{"between pages it stays printing",
                                  {job(JOB_PRINTING), job(0), job(0)},
                                  PRINTED,
                                  {"Печата…"}},
                      WindowsCase{"queued, then printed bit",
                                  {job(0), job(JOB_SPOOLING), job(JOB_PRINTED)},
                                  PRINTED,
                                  {"В опашката на принтера"}},
                      WindowsCase{"complete bit", {job(JOB_COMPLETE | JOB_PRINTING)}, PRINTED, {}},
                      WindowsCase{"deleting with error is not cancelled",
                                  {job(JOB_DELETING | JOB_ERROR), job(JOB_DELETED)},
                                  DELETED,
                                  {"Грешка в принтера"}},
                      WindowsCase{"deleting alone is cancelled", {job(JOB_DELETING)}, DELETED, {}},
                      WindowsCase{"paper out wins over paused",
                                  {job(JOB_PAPEROUT | JOB_PAUSED), job(JOB_PRINTING, 2, 0)},
                                  PRINTED,
                                  {"Няма хартия", "Печата… 0/2 стр."}}));

TEST(WindowsWatchFailure, PrinterThatCannotBeOpenedLeavesTheJobSent) {
    ScopedSpooler spooler;
    LogCapture log;
    Progress progress;
    auto result = watch_job(office(), SpoolHandle{"windows", "", 7}, progress.callback(), StopTest{}, FAST);
    EXPECT_EQ(result, (WatchResult{"sent", "Изпратено (принтерът не съобщава кога е отпечатано)"}));
    EXPECT_EQ(progress.texts(), (Strings{"Не мога да проследя задачата"}));
    EXPECT_EQ(spooler->count("OpenPrinter(Office)"), 1u);  // no second poll
    EXPECT_TRUE(
        log.has("Следене на задача {\"type\": \"windows\", \"job_id\": 7}: "
                "OpenPrinter: The printer name is invalid. (1801)"));
}

TEST(WindowsWatchFailure, FailingCallbackEndsTheWatchTheSameWay) {
    ScopedSpooler spooler;
    spooler->add_printer({"Office", "", "", ""});
    spooler->set_job(7, {job(0)});
    int calls = 0;
    auto result = watch_job(
        office(), SpoolHandle{"windows", "", 7},
        [&](const std::string&) {
            ++calls;
            throw std::runtime_error("window gone");
        },
        StopTest{}, FAST);
    EXPECT_EQ(result.state, "sent");
    EXPECT_EQ(result.message, "Изпратено (принтерът не съобщава кога е отпечатано)");
    EXPECT_EQ(calls, 2);  // the progress text, then "cannot follow"
    EXPECT_EQ(spooler->count("GetJob(7)"), 1u);
}

// ---- IPP jobs, against a scripted printer ----

IppResponder::Reply job_answer(int state, const Strings& reasons = {}, const std::string& message = "") {
    IppAnswer a;
    a.group(0x02).attr(ENUM, "job-state", state);
    for (std::size_t i = 0; i < reasons.size(); ++i)
        a.attr(KEYWORD, i ? "" : "job-state-reasons", reasons[i]);
    if (!message.empty()) a.attr(0x41, "job-state-message", message);
    return IppResponder::ipp(a);
}

struct IppCase {
    const char* what;
    std::vector<IppResponder::Reply> answers;
    WatchResult result;
    Strings progress;
};

class IppWatch : public ::testing::TestWithParam<IppCase> {};

TEST_P(IppWatch, FollowsTheJobState) {
    const auto& c = GetParam();
    IppResponder printer(c.answers);
    Progress progress;
    auto result =
        watch_job(office(), SpoolHandle{"ipp", printer.uri(), 12}, progress.callback(), StopTest{}, FAST);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(progress.texts(), c.progress);
    auto request = printer.requests().at(0).ipp();
    EXPECT_EQ(request.status, GET_JOB_ATTRIBUTES);
    EXPECT_EQ(*request.attributes.find("job-id"), (std::vector<IppValue>{12}));
}

const WatchResult NOT_TOLD{"sent", "Изпратено (принтерът не съобщава кога е отпечатано)"};

INSTANTIATE_TEST_SUITE_P(
    Cases, IppWatch,
    ::testing::Values(
        IppCase{"queued, paper out, printing, completed",
                {job_answer(3, {"job-queued"}), job_answer(3, {"job-queued", "media-empty-error"}),
                 job_answer(5, {"job-printing"}), job_answer(5), job_answer(9)},
                PRINTED,
                {"В опашката на принтера", "Няма хартия", "Печата…"}},
        IppCase{"aborted with a message",
                {job_answer(8, {"aborted-by-system"}, "Filter failed")},
                WatchResult{"error", "Filter failed"},
                {}},
        IppCase{"aborted without a message",
                {job_answer(8)},
                WatchResult{"error", "Принтерът прекъсна задачата"},
                {}},
        IppCase{"canceled, believed once it holds",
                {job_answer(7, {"job-canceled-by-user"})},
                WatchResult{"canceled", "Задачата е отказана"},
                {"Отказва се…"}},
        IppCase{"canceled for a moment, then printed all the same",
                {job_answer(7), job_answer(5, {"job-printing"}), job_answer(9)},
                PRINTED,
                {"Отказва се…", "Печата…"}},
        IppCase{"terminal state is judged before the reasons",
                {job_answer(9, {"media-empty-error"})},
                PRINTED,
                {}},
        IppCase{
            "held, stopped, stopped with a message, unknown",
            {job_answer(4), job_answer(6), job_answer(6, {}, "Out of toner"), job_answer(2), job_answer(9)},
            PRINTED,
            {"Задържана", "Спряна", "Out of toner", "unknown"}},
        IppCase{"held because the spooler could not add the document",
                {job_answer(3, {"job-queued"}),
                 job_answer(4, {"job-data-insufficient"}, "Unable to add document")},
                WatchResult{"error",
                            "Задачата е задържана в опашката: спулерът не можа да добави документа "
                            "(job-data-insufficient) — Unable to add document"},
                {"В опашката на принтера"}},
        IppCase{"stopped on a damaged document",
                {job_answer(6, {"document-format-error"})},
                WatchResult{"error", "Задачата е спряна: документът е повреден (document-format-error)"},
                {}},
        IppCase{"blocking reasons joined, twice when they share a text",
                {job_answer(5, {"job-printing", "media-empty-error", "media-needed", "toner-low-report"}),
                 job_answer(9)},
                PRINTED,
                {"Няма хартия, Няма хартия"}},
        IppCase{"routine reasons never block",
                {job_answer(5, {"job-transforming", "job-incoming", "processing-to-stop-point",
                                "job-queued-error"}),
                 job_answer(9)},
                PRINTED,
                {"Печата…"}},
        IppCase{"a printer that forgot the job",
                {job_answer(5), IppResponder::ipp(IppAnswer(0x0406))},
                NOT_TOLD,
                {"Печата…", "Не мога да проследя задачата"}},
        IppCase{"an answer cut short",
                {IppResponder::http(200, "application/ipp", IppAnswer().bytes().substr(0, 20))},
                NOT_TOLD,
                {"Не мога да проследя задачата"}}));

TEST(IppWatchEnd, StaysProcessingUntilTheTimeOut) {
    IppResponder printer({job_answer(5)});
    Progress progress;
    WatchTiming short_watch{std::chrono::milliseconds(300), std::chrono::milliseconds(10)};
    auto result = watch_job(office(), SpoolHandle{"ipp", printer.uri(), 3}, progress.callback(), StopTest{},
                            short_watch);
    EXPECT_EQ(result, (WatchResult{"sent", "Изпратено (все още не е потвърдено отпечатване)"}));
    EXPECT_EQ(progress.texts(), (Strings{"Печата…"}));
    EXPECT_GT(printer.requests().size(), 1u);
}

TEST(IppWatchEnd, StopTestEndsTheWatchBeforeTheNextPoll) {
    IppResponder printer({job_answer(5)});
    std::atomic<bool> stop{true};
    auto result = watch_job(office(), SpoolHandle{"ipp", printer.uri(), 3}, nullptr, stop, FAST);
    EXPECT_EQ(result, (WatchResult{"sent", ""}));
    EXPECT_TRUE(printer.requests().empty());

    // Set while the watch waits between polls (as a stopping server does).
    std::atomic<bool> stopping{false};
    WatchTiming slow{std::chrono::milliseconds(60'000), std::chrono::milliseconds(30'000)};
    std::thread later([&] {
        while (printer.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopping = true;
    });
    result = watch_job(office(), SpoolHandle{"ipp", printer.uri(), 3}, nullptr, stopping, slow);
    later.join();
    EXPECT_EQ(result, (WatchResult{"sent", ""}));
    EXPECT_EQ(printer.requests().size(), 1u);
}

TEST(IppWatchEnd, UnknownHandleTypeCannotBeFollowed) {
    Progress progress;
    auto result = watch_job(office(), SpoolHandle{"lpd", "", 3}, progress.callback(), StopTest{}, FAST);
    EXPECT_EQ(result, NOT_TOLD);
}

// ---- cancel_spool ----

TEST(CancelSpool, WindowsDeletesTheJobAndClosesThePrinter) {
    ScopedSpooler spooler;
    spooler->add_printer({"Office", "", "", ""});
    EXPECT_TRUE(cancel_spool(office(), SpoolHandle{"windows", "", 7}));
    EXPECT_EQ(spooler->calls(), (Strings{"OpenPrinter(Office)", "SetJob(7, DELETE)", "ClosePrinter"}));

    LogCapture log;
    spooler->fail("SetJob", "access denied");
    EXPECT_FALSE(cancel_spool(office(), SpoolHandle{"windows", "", 7}));
    EXPECT_EQ(spooler->open_handles(), 0);
    EXPECT_TRUE(log.has("Отказ на задачата в принтера: SetJob: access denied"));
}

TEST(CancelSpool, IppAnswersWhetherThePrinterAccepted) {
    IppResponder accepting({IppResponder::ipp(IppAnswer())});
    EXPECT_TRUE(cancel_spool(office(), SpoolHandle{"ipp", accepting.uri(), 9}));
    EXPECT_EQ(accepting.requests().at(0).operation(), CANCEL_JOB);

    IppResponder refusing({IppResponder::ipp(IppAnswer(0x0401))});
    EXPECT_FALSE(cancel_spool(office(), SpoolHandle{"ipp", refusing.uri(), 9}));

    LogCapture log;
    std::string unreachable = "ipp://127.0.0.1:" + std::to_string(test::free_port()) + "/ipp/print";
    EXPECT_FALSE(cancel_spool(office(), SpoolHandle{"ipp", unreachable, 9}));
    ASSERT_EQ(log.messages("kestrel").size(), 1u);
    EXPECT_EQ(log.messages("kestrel")[0].rfind("Отказ на задачата в принтера: http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(log.records().back().level, app::Level::warning);
}

// ---- A real CUPS queue printing to a real IPP printer ----

class CupsTracking : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTREL_REQUIRE_PEER(test::cups_missing());
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        device_ = std::make_unique<test::IppEvePrinter>();
        ASSERT_TRUE(device_->running()) << device_->error();
        queue_ = std::make_unique<test::CupsQueue>(device_->uri());
        ASSERT_TRUE(queue_->ok()) << queue_->error();
        test::write_test_pdf(dir_.path() / "doc.pdf", 1);
    }
    void TearDown() override {
        if (queue_ && queue_->ok()) test::run_command({"cancel", "-a", queue_->name()});
    }

    // Submits the document with lp and returns the CUPS job number from "request id is QUEUE-N (1 file(s))".
    int submit() {
        auto lp = test::run_command({"lp", "-d", queue_->name(), (dir_.path() / "doc.pdf").string()});
        EXPECT_EQ(lp.status, 0) << lp.output;
        auto id = lp.output.find(queue_->name() + "-");
        if (id == std::string::npos) return 0;
        return std::stoi(lp.output.substr(id + queue_->name().size() + 1));
    }

    test::TempDir dir_;
    std::unique_ptr<test::IppEvePrinter> device_;
    std::unique_ptr<test::CupsQueue> queue_;
};

TEST_F(CupsTracking, JobSubmittedWithLpIsFollowedUntilPrinted) {
    int job_id = submit();
    ASSERT_GT(job_id, 0);
    Printer printer;
    printer.name = queue_->name();
    Progress progress;
    WatchTiming timing{std::chrono::milliseconds(120'000), std::chrono::milliseconds(200)};
    auto result = watch_job(printer, SpoolHandle{"ipp", cups_uri(queue_->name()), job_id},
                            progress.callback(), StopTest{}, timing);
    EXPECT_EQ(result, PRINTED);
    EXPECT_FALSE(progress.texts().empty());
    EXPECT_TRUE(device_->wait_for_files(1));
}

TEST(CupsTrackingRefused, RawDataForAPdfOnlyPrinterEndsInErrorWithTheReason) {
    KESTREL_REQUIRE_PEER(test::cups_missing());
    KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
    test::IppEvePrinter::Options pdf_only;
    pdf_only.formats = {"application/pdf"};
    test::IppEvePrinter device(pdf_only);
    ASSERT_TRUE(device.running()) << device.error();
    test::CupsQueue queue(device.uri());
    ASSERT_TRUE(queue.ok()) << queue.error();
    test::TempDir dir;
    auto label = dir.path() / "label.zpl";
    test::write_text(label, "^XA^FO50,50^FDKestrel^FS^XZ");
    auto lp = test::run_command({"lp", "-d", queue.name(), "-o", "raw", label.string()});
    ASSERT_EQ(lp.status, 0) << lp.output;
    int job_id = std::stoi(lp.output.substr(lp.output.find(queue.name() + "-") + queue.name().size() + 1));
    Printer printer;
    printer.name = queue.name();
    WatchTiming timing{std::chrono::milliseconds(120'000), std::chrono::milliseconds(200)};
    auto result =
        watch_job(printer, SpoolHandle{"ipp", cups_uri(queue.name()), job_id}, nullptr, StopTest{}, timing);
    test::run_command({"cancel", "-a", queue.name()});
    EXPECT_EQ(result.state, "error") << "job " << job_id << ": " << result.message;
    EXPECT_FALSE(result.message.empty());
    EXPECT_TRUE(device.received().empty());
}

TEST_F(CupsTracking, JobOfLpIsCancelledAsItsOwnerAndLeavesTheQueue) {
    // A stopped queue keeps the job pending, so the cancel finds it there.
    ASSERT_EQ(test::run_command({"cupsdisable", queue_->name()}).status, 0);
    int job_id = submit();
    ASSERT_GT(job_id, 0);
    Printer printer;
    printer.name = queue_->name();
    SpoolHandle handle{"ipp", cups_uri(queue_->name()), job_id};
    ASSERT_TRUE(is_cups_job(printer, handle));
    // Over IPP the program names no authenticated owner, and CUPS refuses the cancel (HTTP 401).
    EXPECT_THROW(cancel_job(handle.uri, job_id), IppError);
    EXPECT_TRUE(cancel_spool(printer, handle));
    EXPECT_EQ(get_job_state(handle.uri, job_id).state, "canceled");
    auto listed = test::run_command({"lpstat", "-o", queue_->name()});
    EXPECT_EQ(listed.output.find(queue_->name() + "-" + std::to_string(job_id)), std::string::npos)
        << listed.output;
}

TEST_F(CupsTracking, CancelThatCupsRefusesIsFalse) {
    // A job that has printed can no longer be cancelled.
    int job_id = submit();
    ASSERT_GT(job_id, 0);
    Printer printer;
    printer.name = queue_->name();
    SpoolHandle handle{"ipp", cups_uri(queue_->name()), job_id};
    WatchTiming timing{std::chrono::milliseconds(120'000), std::chrono::milliseconds(200)};
    ASSERT_EQ(watch_job(printer, handle, nullptr, StopTest{}, timing), PRINTED);
    LogCapture log;
    EXPECT_FALSE(cancel_spool(printer, handle));
    bool refused = false;
    for (auto& m : log.messages("kestrel"))
        refused |= m.starts_with("Отказ на задачата в принтера: Печатът завърши с код");
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace kestrel::status
