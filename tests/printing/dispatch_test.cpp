/*
 * Checks how print_file turns the requested engine, what is known of the printer and the system
 * into one engine, and when it falls back to the built-in one. Each engine's far end is replaced:
 * lp and SumatraPDF by scripts on a private PATH that record their arguments, IPP printers by a
 * scripted responder, port 9100 by a TCP sink, and the Windows spooler by a fake. A test therefore
 * checks both the returned EngineResult and what the far end did or did not receive. ScopedOs
 * makes the code take its Windows branches on Linux.
 */
#include "printing/dispatch.h"

#include <gtest/gtest.h>

#include "printing/engine_test_support.h"
#include "printing/ipp.h"
#include "printing/tcp_sink.h"
#include "status/printer_status.h"
#include "support/fake_spooler.h"
#include "support/ipp_responder.h"

namespace kestrel::printing {
namespace {

using kestrel::test::IppAnswer;
using kestrel::test::IppResponder;
using kestrel::test::ScopedSpooler;
using kestrel::test::write_test_pdf;
using kestrel::test::write_text;
using test::LogCapture;
using test::ScopedEnv;
using test::ScopedOs;
using test::StandInPath;
using test::TcpSink;
using test::TempDir;
namespace fs = std::filesystem;

// The order is part of what is checked: hints are compared by position, so entry 1 must belong to
// "builtin" and entry 3 to "raw9100", as in ENGINES.
TEST(Vocabularies, TablesInOrder) {
    EXPECT_EQ(ENGINES, (Vocabulary{{"auto", "Автоматично"},
                                   {"builtin", "Вграден"},
                                   {"ipp", "Директен PDF (IPP)"},
                                   {"raw9100", "Директен PDF (порт 9100)"},
                                   {"sumatra", "SumatraPDF"}}));
    EXPECT_EQ(SCALES, (Vocabulary{{"fit", "Впиши в листа"},
                                  {"shrink", "Само намали, ако е голямо"},
                                  {"none", "Реален размер (1:1)"},
                                  {"fill", "Запълни листа (изрязва)"}}));
    EXPECT_EQ(PAPERS, (std::vector<std::string>{"A4", "A5", "A6", "A3", "Letter", "Legal"}));
    auto hints = ENGINE_HINTS();
    ASSERT_EQ(hints.size(), 5u);
    EXPECT_EQ(hints[1],
              (std::pair<std::string, std::string>{"builtin", "Работи с всеки принтер — през CUPS"}));
    EXPECT_EQ(hints[3].second, "Само за мрежови принтери с PDF на порт 9100 — иначе печата безсмислици");
    // Lasts until the end of the test. The hint for the built-in engine depends on the system, so
    // it has to be asked for again after the switch.
    ScopedOs windows(app::Os::Windows);
    EXPECT_EQ(ENGINE_HINTS()[1].second, "Работи с всеки принтер — PDFium + Windows");
    EXPECT_EQ(engine_label("raw9100"), "Директен PDF (порт 9100)");
    // An id that is not in the table comes back unchanged, so an odd setting can still be shown
    // and logged.
    EXPECT_EQ(engine_label("other"), "other");
}

TEST(AvailableEngines, SumatraOnlyOnWindows) {
    EXPECT_EQ(available_engines(), (std::vector<std::string>{"auto", "builtin", "ipp", "raw9100"}));
    ScopedOs windows(app::Os::Windows);
    EXPECT_EQ(available_engines(),
              (std::vector<std::string>{"auto", "builtin", "ipp", "raw9100", "sumatra"}));
}

// Writes both keys in every case. The test for a missing key starts from an empty object instead.
app::Config config_with(std::string engine, std::string sumatra = "") {
    app::Config c = app::Config::object();
    c["print_engine"] = std::move(engine);
    c["sumatra_path"] = std::move(sumatra);
    return c;
}

// One row: the system, the engine in the settings, whether an lp can be found, and the expected
// health flag with its text.
struct StatusCase {
    app::Os os;
    std::string engine;
    bool lp_on_path;
    std::pair<bool, std::string> expected;
};

// On Linux both "builtin" and "auto" need lp and are unhealthy without it, while "ipp" stays
// healthy because it talks to the printer itself. An engine that is not in the table counts as
// healthy and has no hint after its dash.
TEST(EngineStatus, HealthOfTheConfiguredEngine) {
    TempDir empty;
    const StatusCase cases[] = {
        {app::Os::Linux, "builtin", true, {true, "Вграден — Работи с всеки принтер — през CUPS"}},
        {app::Os::Linux, "builtin", false, {false, "Вграден — липсва командата lp (CUPS)"}},
        {app::Os::Linux, "auto", false, {false, "Автоматично — липсва командата lp (CUPS)"}},
        {app::Os::Linux,
         "ipp",
         false,
         {true, "Директен PDF (IPP) — Само за мрежови принтери, които приемат PDF"}},
        {app::Os::Linux, "mystery", true, {true, "mystery — "}},
        {app::Os::Windows, "builtin", false, {true, "Вграден — Работи с всеки принтер — PDFium + Windows"}},
        {app::Os::Windows, "sumatra", false, {false, "SumatraPDF — не е намерен"}},
    };
    kestrel::test::IsolatedData data;  // no SumatraPDF beside the program
    // SumatraPDF may also be installed per user under this folder; clearing the variable keeps
    // such a copy on the test machine from being found.
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    for (const auto& c : cases) {
        // A new folder for each row, so that an lp added for one row is not there for the next.
        StandInPath path;
        if (c.lp_on_path) path.add("lp", "exit 0\n");
        // PATH is replaced and not extended, or a real lp on the machine would turn the rows
        // without one healthy.
        ScopedEnv only(("PATH"), app::path_text(path.dir()));
        ScopedOs os(c.os);
        EXPECT_EQ(engine_status(config_with(c.engine)), c.expected) << c.engine;
    }
    app::Config no_key = app::Config::object();
    StandInPath path;
    path.add("lp", "exit 0\n");
    // Settings without an engine key are treated as "builtin".
    EXPECT_EQ(engine_status(no_key).second, "Вграден — Работи с всеки принтер — през CUPS");

    ScopedOs windows(app::Os::Windows);
    // This time the program is named in the settings, and its status turns from not found to
    // healthy.
    auto sumatra = path.add("SumatraPDF.exe", "exit 0\n");
    EXPECT_EQ(
        engine_status(config_with("sumatra", app::path_text(sumatra))),
        (std::pair<bool, std::string>{true, "SumatraPDF — Външната програма SumatraPDF (само Windows)"}));
}

// A printer "Office" whose lp is a stand-in that records its arguments and names job 42.
struct Dispatch : ::testing::Test {
    StandInPath path;
    TempDir dir;
    std::string pdf = (dir.path() / "doc.pdf").string();
    std::string lp_args = (dir.path() / "lp_args").string();
    Printer printer;
    app::Config config = config_with("builtin");

    // The printer starts as a USB one without a capability record, so a test has to give it a
    // network port or a record before IPP or port 9100 can be used.
    Dispatch() {
        write_test_pdf(pdf, 1);
        // Prints the line a real lp prints on success; the job number 42 in the results is read
        // out of "Office-42".
        path.add("lp", test::record_args(lp_args) + "echo 'request id is Office-42 (1 file(s))'\n");
        printer.name = "Office";
        printer.port = "usb://HP/LaserJet";
    }
    // Tells whether lp has run at all in this test. The file is never removed, so a check that lp
    // did not run only means something before the first job that uses it.
    bool lp_ran() const { return fs::exists(lp_args); }
    // `direct_pdf` has three states: true, false, and empty for a printer whose answer was not
    // clear. The tests below depend on the last two being told apart.
    static Capability caps(std::optional<bool> direct_pdf, std::optional<std::string> uri) {
        return Capability{direct_pdf, std::move(uri), "127.0.0.1", std::nullopt, "note"};
    }
};

// A successful answer to a print request. Its job-id must come back as the job number in the
// result's handle.
IppResponder::Reply job_answer(int id) {
    IppAnswer a;
    a.group(0x02).attr(INTEGER, "job-id", id);
    return IppResponder::ipp(a);
}

// Looks at the responder's first request only, so it suits tests in which the print job is that
// request. Throws, and so fails the test, if nothing was sent.
std::string format_sent(const IppResponder& r) {
    auto ipp = r.http_requests().at(0).ipp();
    return std::get<std::string>(ipp.attributes.find("document-format")->at(0));
}

TEST_F(Dispatch, BuiltinOnLinuxIsLpWithACupsHandle) {
    auto result = print_file(pdf, printer, "builtin", config);
    EXPECT_EQ(result, (EngineResult{"Вграден печат към Office", "builtin",
                                    SpoolHandle{"ipp", "ipp://localhost:631/printers/Office", 42}}));
    EXPECT_TRUE(lp_ran());

    // The blank in the name must survive twice: lp gets the name as one argument, and the address
    // in the handle is built with the same cups_uri the status code uses.
    printer.name = "Office Printer";
    auto raw = print_file(pdf, printer, "builtin", config, std::nullopt, "Kestrel", "raw");
    EXPECT_EQ(raw.message, "Вграден печат към Office Printer (RAW)");
    EXPECT_EQ(raw.spool->uri, status::cups_uri("Office Printer"));
    // The script writes one argument per line. A raw job gets the raw option alone, without the
    // scaling or page options meant for documents.
    EXPECT_EQ(kestrel::test::read_text(lp_args), "-d\nOffice Printer\n-t\nKestrel\n-o\nraw\n" + pdf + "\n");

    // The new script replaces the first. Output without a job number is not an error: the document
    // is printed, but the job cannot be followed.
    path.add("lp", "echo 'no id'\n");
    EXPECT_EQ(print_file(pdf, printer, "builtin", config).spool, std::nullopt);
}

// Auto goes over IPP only if direct PDF is known to work; false, undetermined and no record at all
// lead to the built-in engine.
TEST_F(Dispatch, AutoFollowsDirectPdf) {
    IppResponder ipp({job_answer(5)});
    printer.caps = caps(true, ipp.uri());
    LogCapture log;
    auto result = print_file(pdf, printer, "auto", config);
    EXPECT_EQ(result, (EngineResult{"Директно (IPP) към Office", "ipp", SpoolHandle{"ipp", ipp.uri(), 5}}));
    EXPECT_TRUE(log.has("Автоматично → Директен PDF (IPP) (директен PDF: true)"));
    EXPECT_TRUE(log.has("Начин на печат за Office: Директен PDF (IPP)"));
    EXPECT_FALSE(lp_ran());

    for (std::optional<bool> known : {std::optional<bool>(false), std::optional<bool>()}) {
        printer.caps = caps(known, ipp.uri());  // a known URI does not matter for auto
        auto builtin = print_file(pdf, printer, "auto", config);
        EXPECT_EQ(builtin.engine, "builtin");
        EXPECT_EQ(builtin.message, "Вграден печат към Office");
    }
    printer.caps.reset();
    EXPECT_EQ(print_file(pdf, printer, "auto", config).engine, "builtin");
    // Still the one request of the first job: the three jobs after it did not contact the printer,
    // not even to probe it.
    EXPECT_EQ(ipp.http_requests().size(), 1u);
    EXPECT_TRUE(log.has("Автоматично → Вграден (директен PDF: false)"));
    // An undetermined capability is logged as null, which keeps it apart from a known false.
    EXPECT_TRUE(log.has("Автоматично → Вграден (директен PDF: null)"));
}

// The same record as in auto's undetermined case, but the user asked for IPP by name, so it is
// tried and the printer decides.
TEST_F(Dispatch, IppWithUndeterminedPdfTriesIppFirst) {
    IppResponder ipp({job_answer(8)});
    printer.caps = caps(std::nullopt, ipp.uri());
    auto result = print_file(pdf, printer, "ipp", config);
    EXPECT_EQ(result.engine, "ipp");
    EXPECT_EQ(format_sent(ipp), "application/pdf");
}

// A known false keeps PDF from being sent at all, with no request made to find out. Raw data does
// not depend on PDF support and still goes over IPP, marked as plain bytes.
TEST_F(Dispatch, IppWithoutPdfPrintsBuiltinButRawGoesOverIpp) {
    IppResponder ipp({job_answer(9)});
    printer.caps = caps(false, ipp.uri());
    auto result = print_file(pdf, printer, "ipp", config);
    EXPECT_EQ(result, (EngineResult{"Office не приема PDF директно — с вградения", "builtin",
                                    SpoolHandle{"ipp", "ipp://localhost:631/printers/Office", 42}}));
    // Must stand before the raw job, which adds a request of its own.
    EXPECT_TRUE(ipp.http_requests().empty());

    auto raw = print_file(pdf, printer, "ipp", config, std::nullopt, "Етикет", "raw");
    EXPECT_EQ(raw.engine, "ipp");
    EXPECT_EQ(format_sent(ipp), "application/octet-stream");
}

TEST_F(Dispatch, IppOnAPrinterNeverProbedProbesAndKeepsTheRecord) {
    IppAnswer formats;
    formats.group(0x04).attr(MIME, "document-format-supported", "application/pdf");
    // The replies are used in order: the first answers the probe, the second the print job.
    IppResponder ipp({IppResponder::ipp(formats), job_answer(11)});
    printer.port = ipp.uri();
    auto result = print_file(pdf, printer, "ipp", config);
    // print_file writes what the probe found into the printer it was given, so the caller can keep
    // it and later jobs need no probe.
    ASSERT_TRUE(printer.caps.has_value());
    EXPECT_EQ(*printer.caps,
              (Capability{true, ipp.uri(), "127.0.0.1", std::nullopt, "127.0.0.1: приема PDF", false}));
    EXPECT_EQ(result, (EngineResult{"Директно (IPP) към Office", "ipp", SpoolHandle{"ipp", ipp.uri(), 11}}));
    auto requests = ipp.http_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].operation(), GET_PRINTER_ATTRIBUTES);
    EXPECT_EQ(requests[1].operation(), PRINT_JOB);
}

// The on-demand probe once ran outside the fallback: a printer's answer cut short failed the job instead
// of printing it with the built-in engine.
TEST_F(Dispatch, ProbeThatFailsFallsBackToBuiltin) {
    IppAnswer formats;
    formats.group(0x04).attr(MIME, "document-format-supported", "application/pdf");
    std::string cut = formats.bytes();
    // The HTTP answer stays a normal 200 and just the IPP message inside it lacks its last 6
    // bytes, so the failure comes from reading the message and not from the connection.
    cut.resize(cut.size() - 6);
    IppResponder ipp({IppResponder::http(200, "application/ipp", cut)});
    printer.port = ipp.uri();
    LogCapture log;
    auto result = print_file(pdf, printer, "ipp", config);
    EXPECT_EQ(result.engine, "builtin");
    // Only the start of the message is compared, as the reason in the brackets is the parser's own
    // wording.
    EXPECT_EQ(result.message.rfind("Проверката за директен PDF не успя (", 0), 0u) << result.message;
    EXPECT_TRUE(lp_ran());
    ASSERT_TRUE(result.spool);
    EXPECT_EQ(result.spool->job_id, 42);
}

// A printer already probed without an IPP address is not probed again for every job.
TEST_F(Dispatch, KnownCapabilityWithoutAddressIsNotProbedAgain) {
    IppResponder ipp({job_answer(12)});
    // The port leads to a responder that would answer, so the empty request list below shows that
    // the existing record alone held the probe back.
    printer.port = ipp.uri();
    printer.caps = Capability{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Локален (USB) или неизвестен порт"};
    auto result = print_file(pdf, printer, "ipp", config);
    EXPECT_EQ(result.message, "Office не приема PDF директно — с вградения");
    EXPECT_TRUE(ipp.http_requests().empty());
    EXPECT_TRUE(lp_ran());
}

TEST_F(Dispatch, IppWithoutAnyUriPrintsBuiltin) {
    auto result = print_file(pdf, printer, "ipp", config);  // a USB printer: the probe finds no host
    EXPECT_EQ(result.message, "Office не приема PDF директно — с вградения");
    // A probe that finds no host still leaves a record with its reason. By the rule of the test
    // above, the next job then prints without probing again.
    EXPECT_EQ(printer.caps->note, "Локален (USB) или неизвестен порт");
}

// The status in the refusal is turned into a message that appears both in the log and in the
// result, so the user learns why another engine was used.
TEST_F(Dispatch, IppRefusalFallsBackToBuiltinAndSaysSo) {
    IppResponder ipp({IppResponder::ipp(IppAnswer(0x040A))});
    printer.caps = caps(true, ipp.uri());
    LogCapture log;
    auto result = print_file(pdf, printer, "ipp", config);
    const std::string refusal = "Принтерът отказа заявката (IPP статус 0x040a)";
    EXPECT_EQ(result, (EngineResult{"IPP не успя (" + refusal + ") — с вградения", "builtin",
                                    SpoolHandle{"ipp", "ipp://localhost:631/printers/Office", 42}}));
    EXPECT_TRUE(log.has("IPP печат към Office не успя (" + refusal + ") — минавам на вградения"));

    // The built-in engine's own failure after the fallback is the job's failure.
    path.add("lp", "echo 'lp: printer gone' >&2; exit 1\n");
    // There is no further engine behind the built-in one, so its exception reaches the caller.
    EXPECT_THROW(print_file(pdf, printer, "ipp", config), std::runtime_error);
}

// Unlike IPP, port 9100 has no fallback: the error reaches the caller and lp must not have been
// run instead.
TEST_F(Dispatch, Raw9100NeedsANetworkPrinter) {
    try {
        print_file(pdf, printer, "raw9100", config);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Принтерът не е мрежов — порт 9100 не може да се ползва");
    }
    EXPECT_FALSE(lp_ran());
}

TEST_F(Dispatch, Raw9100SendsToTheHostAndItsRawPort) {
    TcpSink sink;
    // A port number in a socket address is the raw port itself, so the sink can listen on any free
    // one.
    printer.port = "socket://127.0.0.1:" + std::to_string(sink.port());
    PrintOptions o;
    o.copies = 2;
    auto result = print_file(pdf, printer, "raw9100", config, o, "T");
    // No handle comes back: a bare TCP connection gives no job number to follow.
    EXPECT_EQ(result, (EngineResult{"Директно (9100) към 127.0.0.1", "raw9100", std::nullopt}));
    ASSERT_TRUE(sink.wait_for(1));
    // Copies are asked for in a PJL header ahead of the document, since there is no print system
    // in between to repeat it.
    EXPECT_NE(sink.received()[0].find("@PJL SET COPIES=2\r\n"), std::string::npos);

    // An LPR port has no raw port: 9100 is used (nothing listens there on 127.0.0.3).
    printer.port = "lpd://127.0.0.3/queue";
    LogCapture log;
    EXPECT_THROW(print_file(pdf, printer, "raw9100", config), std::runtime_error);
    bool logged = false;
    // Matches just the host and port at the start of the line. It is logged although the
    // connection then fails, which is how the test learns the port chosen.
    for (auto& m : log.messages()) logged |= m.rfind("9100 → 127.0.0.3:9100, ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(Dispatch, SumatraOnlyOnWindowsAndNeverForRaw) {
    // Neither an engine for another system nor an unknown name is an error; both print with the
    // built-in one.
    EXPECT_EQ(print_file(pdf, printer, "sumatra", config).engine, "builtin");  // Linux
    EXPECT_EQ(print_file(pdf, printer, "unknown-engine", config).engine, "builtin");

    ScopedOs windows(app::Os::Windows);
    ScopedSpooler fake;
    fake->add_printer({"Office", "", "USB001", "Driver"});
    fake->set_next_job_id(17);
    auto sumatra_args = dir.path() / "sumatra_args";
    auto program = path.add("SumatraPDF.exe", test::record_args(sumatra_args));
    auto config_sumatra = config_with("sumatra", app::path_text(program));
    EXPECT_EQ(print_file(pdf, printer, "sumatra", config_sumatra),
              (EngineResult{"SumatraPDF към Office", "sumatra", std::nullopt}));
    // With default options the scaling and orientation are still written out as "fit,portrait",
    // and the file comes last.
    EXPECT_EQ(kestrel::test::read_text(sumatra_args),
              "-silent\n-print-to\nOffice\n-print-settings\nfit,portrait\n" + pdf + "\n");

    // SumatraPDF prints documents only, so raw data goes to the Windows spooler. The handle is
    // then of the type "windows", has job number 17 and needs no address.
    auto raw = print_file(pdf, printer, "sumatra", config_sumatra, std::nullopt, "Етикет", "raw");
    EXPECT_EQ(raw,
              (EngineResult{"Вграден печат към Office (RAW)", "builtin", SpoolHandle{"windows", "", 17}}));
    EXPECT_EQ(fake->count("StartDocPrinter(Етикет, RAW)"), 1u);
}

TEST_F(Dispatch, BuiltinOnWindowsIsGdiWithAWindowsHandle) {
    ScopedOs windows(app::Os::Windows);
    ScopedSpooler fake;
    fake->add_printer({"Office", "", "USB001", "Driver"});
    // An A4 sheet at 72 dots per inch, where one pixel is one point: 595 by 842 for the sheet and
    // 560 by 800 for the printable part, which starts 17 from the left and 21 from the top.
    for (auto [index, value] : {std::pair{HORZRES, 560},
                                {VERTRES, 800},
                                {PHYSICALWIDTH, 595},
                                {PHYSICALHEIGHT, 842},
                                {PHYSICALOFFSETX, 17},
                                {PHYSICALOFFSETY, 21},
                                {LOGPIXELSX, 72},
                                {LOGPIXELSY, 72}})
        fake->set_device_cap(index, value);
    fake->set_next_job_id(23);
    auto result = print_file(pdf, printer, "builtin", config, std::nullopt, "Фактура");
    EXPECT_EQ(result, (EngineResult{"Вграден печат към Office", "builtin", SpoolHandle{"windows", "", 23}}));
    EXPECT_EQ(fake->count("StartDoc(Фактура)"), 1u);
    // The test PDF has one page, so exactly one picture must have been drawn. Together with the
    // document name above, this shows that the job went through GDI and not as raw data.
    EXPECT_EQ(fake->drawn().size(), 1u);
    EXPECT_FALSE(lp_ran());

    fake->set_next_job_id(0);  // no job id: the job cannot be followed
    EXPECT_EQ(print_file(pdf, printer, "builtin", config).spool, std::nullopt);
}

}  // namespace
}  // namespace kestrel::printing
