/*
 * Covers the ways of printing that talk to a printer or spooler directly. A printer's port text is
 * first turned into a host, an IPP address and a raw port, and the probe then asks over IPP
 * whether the printer takes PDF. The later groups send jobs through a raw TCP connection, the
 * Windows spooler and IPP, and compare what arrived byte by byte or call by call. The other end is
 * a local sink, a fake spooler or a scripted responder, and the last test uses a real
 * ippeveprinter.
 */
#include "printing/network_engines.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "printing/engine_test_support.h"
#include "printing/ipp.h"
#include "printing/tcp_send.h"
#include "printing/tcp_sink.h"
#include "support/fake_spooler.h"
#include "support/ipp_responder.h"
#include "support/peers.h"

namespace kestrel::printing {
namespace {

using kestrel::test::free_port;
using kestrel::test::IppAnswer;
using kestrel::test::IppEvePrinter;
using kestrel::test::IppResponder;
using kestrel::test::ScopedSpooler;
using kestrel::test::write_test_pdf;
using kestrel::test::write_text;
using test::LogCapture;
using test::ScopedOs;
using test::TcpSink;
using test::TempDir;
using Calls = std::vector<std::string>;

// Only the port varies between the tests, since the network details are worked out from it.
Printer on_port(std::string port) {
    Printer p;
    p.name = "P";
    p.port = std::move(port);
    return p;
}

// The expected value lists the host, the IPP address and the raw port, in that order. The system
// is part of the input because the same port text can give different results on Linux and Windows.
struct InfoCase {
    const char* port;
    app::Os os;
    NetworkInfo expected;
};

constexpr auto L = app::Os::Linux;
constexpr auto W = app::Os::Windows;

// Expects an IPP address to be completed with port 631 and, when it has no path at all, with
// /ipp/print; a lone "/" counts as a path and stays. On Windows a registry entry is tried before
// an address contained in the port name.
TEST(NetworkInfo, RulesInOrder) {
    ScopedSpooler fake;
    // Of the two hosts in an entry the first wins, so this one gives printer.lan and 9101. Where
    // the first is empty the second is used, and port 0 becomes 9100, as TCP_Defaults shows.
    // TCP_Lpr gives a host but no raw port, so nothing is sent to its 515 as raw data.
    fake->set_port("TCP_Raw", {"printer.lan", "10.0.0.7", 9101, 1});
    fake->set_port("TCP_Defaults", {"", "10.0.0.8", 0, 0});
    fake->set_port("TCP_Lpr", {"10.0.0.9", "", 515, 2});
    fake->set_port("IP_10.9.9.9", {"", "", 0, 0});  // an entry without a host: next rule
    const InfoCase cases[] = {
        {"", L, {}},
        {"   ", L, {}},
        {"ipp://printer.local/ipp/print", L, {"printer.local", "ipp://printer.local:631/ipp/print", {}}},
        {"ipps://10.0.0.9:443", L, {"10.0.0.9", "ipps://10.0.0.9:443/ipp/print", {}}},
        {" ipp://10.0.0.5:8631/printers/Office ", W, {"10.0.0.5", "ipp://10.0.0.5:8631/printers/Office", {}}},
        {"ipp://h/", L, {"h", "ipp://h:631/", {}}},
        {"IPP://h/ipp", L, {}},  // the scheme is matched in lower case only
        {"socket://10.1.1.5", L, {"10.1.1.5", {}, 9100}},
        {"socket://192.168.1.20:910", L, {"192.168.1.20", {}, 910}},
        {"socket://printer:9100/anything?waitof=false", W, {"printer", {}, 9100}},
        {"lpd://10.0.0.2/queue", L, {"10.0.0.2", {}, {}}},
        {"http://10.0.0.3:631/ipp", L, {"10.0.0.3", {}, {}}},
        {"https://printer.example/ipp", W, {"printer.example", {}, {}}},
        {"HTTP://Printer.Lan/ipp", W, {"Printer.Lan", {}, {}}},
        {"HTTP://Printer.Lan/ipp", L, {}},
        {"TCP_Raw", W, {"printer.lan", {}, 9101}},
        {"TCP_Defaults", W, {"10.0.0.8", {}, 9100}},
        {"TCP_Lpr", W, {"10.0.0.9", {}, {}}},
        {"TCP_Raw", L, {}},
        {"IP_192.168.1.20", W, {"192.168.1.20", {}, 9100}},
        {"192.168.1.20_1", W, {"192.168.1.20", {}, 9100}},
        {"IP_10.9.9.9", W, {"10.9.9.9", {}, 9100}},
        {"192.168.1.20", W, {"192.168.1.20", {}, 9100}},
        {"192.168.1.20", L, {"192.168.1.20", {}, {}}},
        {"192.168.1", L, {}},
        {"usb://HP/LaserJet?serial=1", L, {}},
        {"dnssd://Office._ipp._tcp.local/", L, {}},
        {"LPT1:", W, {}},
        {"USB001", W, {}},
        {"/dev/null", L, {}},
    };
    for (const auto& c : cases) {
        // Created inside the loop, so each row sets its own system before the port is read.
        ScopedOs os(c.os);
        EXPECT_EQ(printer_network_info(on_port(c.port)), c.expected)
            << c.port << (c.os == W ? " (Windows)" : "");
    }
}

TEST(NetworkInfo, UnreadableRegistryEntryGoesOnToTheNextRule) {
    ScopedSpooler fake;
    fake->fail("RegRead", "access denied", 1, true);
    ScopedOs windows(app::Os::Windows);
    EXPECT_EQ(printer_network_info(on_port("IP_10.0.0.4")), (NetworkInfo{"10.0.0.4", {}, 9100}));
    EXPECT_EQ(printer_network_info(on_port("TCP_Raw")), NetworkInfo{});
}

// Builds a printer's answer that lists the given document formats.
IppResponder::Reply formats(std::vector<std::string> list) {
    IppAnswer answer;
    answer.group(0x04);
    // Only the first value carries the attribute's name. In IPP an attribute with an empty name is
    // a further value of the one before it, so all formats end up in one list.
    for (std::size_t i = 0; i < list.size(); ++i)
        answer.attr(MIME, i ? "" : "document-format-supported", list[i]);
    return IppResponder::ipp(answer);
}

// The first field has three states. Empty means that the question stayed open, as here, while
// false is kept for a printer that answered over IPP without offering PDF.
TEST(ProbeDirectPdf, UsbPortIsLocalWithoutTraffic) {
    auto cap = probe_direct_pdf(on_port("usb://HP/LaserJet"));
    EXPECT_EQ(cap, (Capability{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               "Локален (USB) или неизвестен порт"}));
}

TEST(ProbeDirectPdf, OwnUriAnsweringWithAndWithoutPdf) {
    IppResponder pdf({formats({"application/octet-stream", "application/pdf"})});
    auto uri = pdf.uri();
    EXPECT_EQ(probe_direct_pdf(on_port(uri)),
              (Capability{true, uri, "127.0.0.1", std::nullopt, "127.0.0.1: приема PDF", false}));

    IppResponder no_pdf({formats({"application/octet-stream", "image/urf"})});
    auto other = no_pdf.uri();
    EXPECT_EQ(probe_direct_pdf(on_port(other)),
              (Capability{false, other, "127.0.0.1", std::nullopt, "127.0.0.1: IPP без PDF", false}));
    // The address from the port answered, so one request is enough and no other path is tried.
    ASSERT_EQ(no_pdf.http_requests().size(), 1u);
    EXPECT_EQ(no_pdf.http_requests()[0].operation(), GET_PRINTER_ATTRIBUTES);
}

// An HTTP error is reported as a printer without IPP and written to the log instead of being
// raised. The host stays in the result, but the address that failed does not.
TEST(ProbeDirectPdf, OwnUriFailingIsNoIppWithoutTryingOtherPaths) {
    IppResponder broken({IppResponder::Reply{500, "text/plain", "no"}});
    LogCapture log;
    auto cap = probe_direct_pdf(on_port(broken.uri("/printers/x")));
    EXPECT_EQ(cap,
              (Capability{std::nullopt, std::nullopt, "127.0.0.1", std::nullopt, "127.0.0.1: няма IPP"}));
    // An address given in the port is taken at its word: no request may go to another path on that
    // host.
    for (const auto& r : broken.http_requests()) EXPECT_EQ(r.path, "/printers/x");
    bool logged = false;
    // rfind with position 0 tests whether the message starts with this text. The rest is the
    // error's own wording and is left open.
    for (auto& m : log.messages()) logged |= m.rfind("IPP проверка на 127.0.0.1: ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST(ProbeDirectPdf, SocketPortSearchesTheHost) {
    // Nothing listens on 127.0.0.2:631, so the search ends at the port test.
    auto cap = probe_direct_pdf(on_port("socket://127.0.0.2:9101"));
    // The raw port 9101 stays in the result although no IPP was found, so the caller can still
    // print through it.
    EXPECT_EQ(cap, (Capability{std::nullopt, std::nullopt, "127.0.0.2", 9101, "127.0.0.2: няма IPP"}));
}

// An answer with HTTP status 200 whose IPP data breaks off is not treated as a printer without
// IPP. The decoding error reaches the caller.
TEST(ProbeDirectPdf, MalformedAnswerIsRaised) {
    IppResponder cut(
        {IppResponder::Reply{200, "application/ipp", IppAnswer().raw("\x44\x00\x20xx").bytes()}});
    EXPECT_THROW(probe_direct_pdf(on_port(cut.uri())), IppDecodeError);
}

// ---- Port 9100 ----

const std::string UEL = "\x1b%-12345X";

PrintOptions options(int copies, std::string orientation = "vertical") {
    PrintOptions o;
    o.copies = copies;
    o.orientation = std::move(orientation);
    return o;
}

// The PDF sits between PJL lines that carry the settings. The UEL sequence after it leaves the PDF
// language, so that the closing EOJ line is read as PJL again. Letters outside ASCII become one
// question mark per character: the seven letters of the title take 14 bytes but give seven marks.
// The orientation "auto" is sent as PORTRAIT.
TEST(Raw9100Payload, PdfWrappedInPjl) {
    auto o = options(2, "auto");
    o.paper = "a4";
    o.duplex = "short";
    EXPECT_EQ(
        _raw9100_payload("%PDF-1.4 body", o, "Фактура 12", false),
        UEL +
            "@PJL\r\n@PJL JOB NAME=\"??????? 12\"\r\n@PJL SET COPIES=2\r\n@PJL SET ORIENTATION=PORTRAIT\r\n"
            "@PJL SET PAPER=A4\r\n@PJL SET DUPLEX=ON\r\n@PJL SET BINDING=SHORTEDGE\r\n"
            "@PJL ENTER LANGUAGE=PDF\r\n%PDF-1.4 body" +
            UEL + "@PJL EOJ\r\n" + UEL);
}

// Holds only the part that changes between cases; the test adds the fixed frame around it.
struct PjlCase {
    const char* what;
    PrintOptions options;
    std::string title;
    std::string lines;  // between "@PJL\r\n" and "\r\n@PJL ENTER LANGUAGE=PDF"
};

PrintOptions with(PrintOptions o, auto&& change) {
    change(o);
    return o;
}

// Zero copies are sent as COPIES=1. A paper that is not recognised as written, such as " a4" with
// its blank, gets no line. In the title, quotes, line breaks and invalid bytes become one question
// mark each, so the text stays inside its quotes and cannot begin a PJL command of its own.
TEST(Raw9100Payload, PjlLines) {
    const PjlCase cases[] = {
        {"defaults", options(1), "T",
         "@PJL JOB NAME=\"T\"\r\n@PJL SET COPIES=1\r\n@PJL SET ORIENTATION=PORTRAIT"},
        {"landscape, simplex, mono, legal",
         with(options(0, "horizontal"),
              [](auto& o) {
                  // Single-sided printing is sent as DUPLEX=OFF without a BINDING line, which
                  // appears only when duplex is on.
                  o.duplex = "none";
                  o.color = "mono";
                  o.paper = "Legal";
              }),
         "T",
         "@PJL JOB NAME=\"T\"\r\n@PJL SET COPIES=1\r\n@PJL SET ORIENTATION=LANDSCAPE\r\n@PJL SET "
         "PAPER=LEGAL\r\n"
         "@PJL SET DUPLEX=OFF\r\n@PJL SET RENDERMODE=GRAYSCALE"},
        {"long edge, colour, paper not trimmed",
         with(options(3),
              [](auto& o) {
                  o.duplex = "long";
                  o.color = "color";
                  o.paper = " a4";
              }),
         "T",
         "@PJL JOB NAME=\"T\"\r\n@PJL SET COPIES=3\r\n@PJL SET ORIENTATION=PORTRAIT\r\n@PJL SET DUPLEX=ON\r\n"
         "@PJL SET BINDING=LONGEDGE"},
        {"custom paper has no PJL name", with(options(1), [](auto& o) { o.paper = "100x150"; }), "T",
         "@PJL JOB NAME=\"T\"\r\n@PJL SET COPIES=1\r\n@PJL SET ORIENTATION=PORTRAIT"},
        {"name cut at 40 characters", options(1), std::string(45, 'n'),
         "@PJL JOB NAME=\"" + std::string(40, 'n') +
             "\"\r\n@PJL SET COPIES=1\r\n@PJL SET ORIENTATION=PORTRAIT"},
        {"line breaks and quotes cannot end the name", options(1), "A\"\r\n@PJL FSDELETE NAME=\"0:\\x\"",
         "@PJL JOB NAME=\"A???@PJL FSDELETE NAME=?0:\\x?\"\r\n@PJL SET COPIES=1\r\n@PJL SET "
         "ORIENTATION=PORTRAIT"},
        {"invalid bytes", options(1),
         std::string("a\xff\xfe"
                     "b"),
         "@PJL JOB NAME=\"a??b\"\r\n@PJL SET COPIES=1\r\n@PJL SET ORIENTATION=PORTRAIT"},
    };
    for (const auto& c : cases) {
        auto payload = _raw9100_payload("PDF", c.options, c.title, false);
        EXPECT_EQ(payload, UEL + "@PJL\r\n" + c.lines + "\r\n@PJL ENTER LANGUAGE=PDF\r\nPDF" + UEL +
                               "@PJL EOJ\r\n" + UEL)
            << c.what;
    }
}

// Raw data has no PJL frame and so no place for a copy count. The data itself is repeated instead,
// at least once, and the title is not used.
TEST(Raw9100Payload, RawDataRepeatedWithoutPjl) {
    EXPECT_EQ(_raw9100_payload("^XA^FDx^FS^XZ", options(3), "Етикет", true),
              "^XA^FDx^FS^XZ^XA^FDx^FS^XZ^XA^FDx^FS^XZ");
    EXPECT_EQ(_raw9100_payload("^XA^XZ", options(0), "T", true), "^XA^XZ");
}

struct Raw9100Send : ::testing::Test {
    TempDir dir;
    // Has to stay below dir: members are initialised in the order they are declared, and this one
    // reads the path of dir.
    std::string file = (dir.path() / "job").string();
    TcpSink sink;
};

TEST_F(Raw9100Send, SinkReceivesExactlyThePayload) {
    std::string pdf = "%PDF-1.4\n";
    // Multiplying by 7 and keeping the low byte runs through all 256 values, zero included, so
    // data handled as text would be noticed.
    for (int i = 0; i < 200000; ++i) pdf += static_cast<char>(i * 7);  // binary, larger than one send
    write_text(file, pdf);
    auto o = options(2, "horizontal");
    LogCapture log;
    _print_raw9100(file, "127.0.0.1", sink.port(), o, "Фактура 12", false);
    // The job has to have arrived before received() is read.
    ASSERT_TRUE(sink.wait_for(1));
    auto expected = _raw9100_payload(pdf, o, "Фактура 12", false);
    EXPECT_EQ(sink.received()[0], expected);
    EXPECT_TRUE(log.has("9100 → 127.0.0.1:" + std::to_string(sink.port()) + ", " +
                        std::to_string(expected.size()) + " байта"));

    write_text(file, "^XA^XZ");
    _print_raw9100(file, "localhost", sink.port(), options(3), "T", true);
    ASSERT_TRUE(sink.wait_for(2));
    EXPECT_EQ(sink.received()[1], "^XA^XZ^XA^XZ^XA^XZ");
}

TEST_F(Raw9100Send, AFileReadInPiecesArrivesWholeAtEveryPieceBoundary) {
    // The file is sent a piece at a time: sizes on, beside and across the piece's edges, each as raw
    // data repeated and as a PDF in its PJL frame.
    const std::size_t piece = SEND_PIECE_BYTES;
    std::size_t received = 0;
    // An empty file is included as well. Its raw form has no bytes at all, yet it must still
    // arrive as a job.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 2 * piece + 7}) {
        std::string data(size, '\0');
        // Without i / 251 the pattern would repeat every 256 bytes, which could hide a piece that
        // was sent twice or in the wrong place.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
        write_text(file, data);
        for (bool raw : {true, false}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, raw " << raw);
            _print_raw9100(file, "127.0.0.1", sink.port(), options(2), "T", raw);
            // One sink takes the jobs of both loops, so the count keeps growing and back() is the
            // newest job.
            ASSERT_TRUE(sink.wait_for(++received));
            // Compares inside EXPECT_TRUE, because EXPECT_EQ would print both payloads in full on
            // a mismatch.
            EXPECT_TRUE(sink.received().back() == _raw9100_payload(data, options(2), "T", raw));
        }
    }
}

TEST(Raw9100Drain, ATalkingSlowPrinterGetsTheWholeJob) {
    // The printer writes a status line and reads slowly: the job must not be cut short by a reset.
    TcpSink printer({"@PJL USTATUS DEVICE\r\nCODE=10001\r\n", std::chrono::microseconds(200), 0});
    TempDir dir;
    auto file = (dir.path() / "big.zpl").string();
    std::string payload(8 << 20, 'x');
    // Changes a letter every 997 bytes, so that lost or moved data shows up in an otherwise
    // uniform payload.
    for (std::size_t i = 0; i < payload.size(); i += 997) payload[i] = static_cast<char>('a' + i % 26);
    write_text(file, payload);
    _print_raw9100(file, "127.0.0.1", printer.port(), options(1), "T", true);
    ASSERT_TRUE(printer.wait_for(1));
    // Checked apart from the content, so a job that was cut short is reported with its length.
    EXPECT_EQ(printer.received()[0].size(), payload.size());
    EXPECT_TRUE(printer.received()[0] == payload);
}

TEST(Raw9100Drain, APrinterThatKeepsTheConnectionOpenHasTheJobOnceItAcknowledgedEveryByte) {
    // Many label printers never close their side; the send must not wait its whole time-out for them.
    TcpSink printer({"", std::chrono::microseconds(0), 0, true});
    std::string payload(1 << 20, 'q');
    // Runs in its own thread so that the test can limit the wait. The send may take 60 seconds, so
    // finishing within 30 shows that it did not simply run into its time-out.
    auto send = std::async(std::launch::async, [&] {
        tcp_send("127.0.0.1", printer.port(), {payload}, std::chrono::seconds(60));
    });
    ASSERT_EQ(send.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Throws again here whatever tcp_send threw in the other thread; without this call an error
    // there would go unnoticed.
    send.get();
    ASSERT_TRUE(printer.wait_for(1));
    EXPECT_EQ(printer.received()[0].size(), payload.size());
}

TEST(Raw9100Drain, APrinterThatResetsTheConnectionFailsTheJob) {
    TcpSink printer({"", std::chrono::microseconds(0), 4096});
    TempDir dir;
    auto file = (dir.path() / "big.zpl").string();
    write_text(file, std::string(4 << 20, 'z'));
    // A connection reset part way through must raise, or a job that was cut short would pass as
    // printed.
    EXPECT_THROW(_print_raw9100(file, "127.0.0.1", printer.port(), options(1), "T", true),
                 std::runtime_error);
}

TEST_F(Raw9100Send, RefusedConnectionRaises) {
    write_text(file, "x");
    // Nothing listens on this port, so connecting to it is refused.
    int port = free_port();
    try {
        _print_raw9100(file, "127.0.0.1", port, options(1), "T", true);
        FAIL();
    } catch (const std::runtime_error& e) {
        // Only the start of the message is compared. The part in brackets is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Няма връзка с 127.0.0.1:" + std::to_string(port) + " (", 0),
                  0u)
            << e.what();
    }
}

// The file is opened before the connection is made, so a missing file does not leave the printer
// with an empty job. The short wait at the end gives a wrongly made connection time to show up.
TEST_F(Raw9100Send, UnreadableFileRaisesBeforeConnecting) {
    EXPECT_THROW(_print_raw9100(file + ".missing", "127.0.0.1", sink.port(), options(1), "T", false),
                 std::runtime_error);
    EXPECT_FALSE(sink.wait_for(1, std::chrono::milliseconds(200)));
}

// ---- Windows spooler, RAW ----

struct RawWindows : ::testing::Test {
    ScopedSpooler fake;
    TempDir dir;
    std::string file = (dir.path() / "label.zpl").string();
    RawWindows() {
        fake->add_printer({"Zebra", "", "USB001", "ZDesigner"});
        fake->set_next_job_id(77);
        // The label is 17 bytes long, which is the number in the expected WritePrinter(17) calls.
        write_text(file, "^XA^FDhello^FS^XZ");
    }
};

// Copies are repeated writes within one document and one page, so the spooler sees a single job
// with a single number, 77.
TEST_F(RawWindows, WritesTheFileCopiesTimesInOneDocument) {
    LogCapture log;
    EXPECT_EQ(_print_raw_windows(file, "Zebra", 2, "Етикет"), 77);
    EXPECT_EQ(fake->calls(), (Calls{"OpenPrinter(Zebra)", "StartDocPrinter(Етикет, RAW)", "StartPagePrinter",
                                    "WritePrinter(17)", "WritePrinter(17)", "EndPagePrinter", "EndDocPrinter",
                                    "ClosePrinter"}));
    EXPECT_EQ(fake->written(), "^XA^FDhello^FS^XZ^XA^FDhello^FS^XZ");
    EXPECT_TRUE(log.has("RAW → Zebra: 17 байта × 2, задача 77"));
}

// Zero copies count as one, and an empty title is replaced so that the document still has a name
// in the queue.
TEST_F(RawWindows, ZeroCopiesWritesOnceAndEmptyTitleIsKestrel) {
    _print_raw_windows(file, "Zebra", 0, "");
    EXPECT_EQ(fake->count("WritePrinter(17)"), 1u);
    EXPECT_EQ(fake->count("StartDocPrinter(Kestrel, RAW)"), 1u);
}

TEST_F(RawWindows, FailedWriteEndsTheDocumentAndClosesThePrinter) {
    // The second write fails, so the third copy is not tried and EndPagePrinter is skipped. The
    // document and the printer must still be closed in that order, or a handle would stay open.
    fake->fail("WritePrinter", "printer offline", 2);
    EXPECT_THROW(_print_raw_windows(file, "Zebra", 3, "T"), SpoolerError);
    EXPECT_EQ(fake->calls(),
              (Calls{"OpenPrinter(Zebra)", "StartDocPrinter(T, RAW)", "StartPagePrinter", "WritePrinter(17)",
                     "WritePrinter(17)", "EndDocPrinter", "ClosePrinter"}));
    EXPECT_EQ(fake->open_handles(), 0);
}

// No document was started, so EndDocPrinter must not be called; only the opened printer has to be
// closed.
TEST_F(RawWindows, FailedStartClosesThePrinterOnly) {
    fake->fail("StartDocPrinter", "access denied");
    EXPECT_THROW(_print_raw_windows(file, "Zebra", 1, "T"), SpoolerError);
    EXPECT_EQ(fake->calls(), (Calls{"OpenPrinter(Zebra)", "StartDocPrinter(T, RAW)", "ClosePrinter"}));
}

// Pieces are at most 1048576 bytes. A label of just over 2500000 bytes takes two full pieces and a
// rest of about 402850, so two copies give four full writes and two short ones. A piece does not
// run on from one copy into the next.
TEST_F(RawWindows, ALargeFileIsWrittenInPiecesEachCopyWhole) {
    std::string label;
    for (int i = 0; label.size() < 2'500'000; ++i) label += "^XA^FD" + std::to_string(i) + "^FS^XZ\n";
    write_text(file, label);
    _print_raw_windows(file, "Zebra", 2, "T");
    EXPECT_EQ(fake->count("WritePrinter(1048576)"), 4u);
    EXPECT_EQ(fake->count("WritePrinter(" + std::to_string(label.size() - 2 * 1048576) + ")"), 2u);
    EXPECT_TRUE(fake->written() == label + label);
}

// An empty call list shows that the file is opened first, so a missing one leaves no trace in the
// spooler.
TEST_F(RawWindows, UnreadableFileRaisesBeforeThePrinterIsOpened) {
    EXPECT_THROW(_print_raw_windows(file + ".missing", "Zebra", 1, "T"), std::runtime_error);
    EXPECT_TRUE(fake->calls().empty());
}

// ---- IPP ----

TEST(PrintIpp, RefusedJobRaisesTheRefusal) {
    auto refusal = IppResponder::ipp(IppAnswer(0x040A));
    IppResponder printer({refusal});
    TempDir dir;
    auto file = dir.path() / "a.pdf";
    write_test_pdf(file, 1);
    try {
        // A refusal has to come out as an exception carrying the printer's status, and not as an
        // empty job number.
        _print_ipp(file.string(), printer.uri(), options(2), "T", false);
        FAIL();
    } catch (const IppError& e) {
        EXPECT_STREQ(e.what(), "Принтерът отказа заявката (IPP статус 0x040a)");
    }
    // Tried with the settings, then once more with copies alone.
    ASSERT_EQ(printer.http_requests().size(), 2u);
}

TEST(PrintIpp, FormatFollowsTheRawFlagAndTheDocumentFollowsTheRequest) {
    IppAnswer ok;
    // The 12 set here is the number that _print_ipp must return.
    ok.group(0x02).attr(INTEGER, "job-id", 12);
    IppResponder printer({IppResponder::ipp(ok)});
    TempDir dir;
    auto file = dir.path() / "label.zpl";
    write_text(file, "^XA^XZ");
    EXPECT_EQ(_print_ipp(file.string(), printer.uri(), options(1), "Етикет", true), 12);
    auto request = printer.http_requests().at(0);
    auto ipp = request.ipp();
    // find gives a null pointer for an absent attribute, so this check has to stop the test before
    // the pointer is used.
    ASSERT_NE(ipp.attributes.find("document-format"), nullptr);
    EXPECT_EQ(std::get<std::string>(ipp.attributes.find("document-format")->at(0)),
              "application/octet-stream");
    EXPECT_EQ(std::get<std::string>(ipp.attributes.find("job-name")->at(0)), "Етикет");
    // The document follows the encoded attributes directly in the same body, so its six bytes must
    // be the last six.
    EXPECT_EQ(request.body.substr(request.body.size() - 6), "^XA^XZ");
}

// ---- Real printer ----

// ippeveprinter takes one job at a time and answers "busy" meanwhile; /bin/true as its print command
// makes each job end at once.
struct RealPrinter : ::testing::Test {
    void SetUp() override {
        // Belongs in SetUp because a skip or fatal failure here keeps the test body from running,
        // and FAIL cannot be used in a constructor.
        KESTREL_REQUIRE_PEER(kestrel::test::ippeveprinter_missing());
        IppEvePrinter::Options o;
        o.extra_args = {"-c", "/bin/true"};
        printer = std::make_unique<IppEvePrinter>(o);
        if (!printer->running()) FAIL() << printer->error();
    }
    // Asks for the state up to 200 times with 50 milliseconds between, about 10 seconds in all. It
    // then returns without failing, even when the job has not completed.
    void wait_done(int job) {
        for (int i = 0; i < 200 && get_job_state(printer->uri(), job).state != "completed"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::unique_ptr<IppEvePrinter> printer;
    TempDir dir;
};

TEST_F(RealPrinter, ProbeFindsPdfAndPdfAndRawJobsArrive) {
    auto cap = probe_direct_pdf(on_port(printer->uri()));
    // The field is optional, so comparing it with true fails for an empty value as well as for
    // false.
    EXPECT_EQ(cap.direct_pdf, true);
    EXPECT_EQ(cap.ipp_uri, printer->uri());
    EXPECT_EQ(cap.note, "localhost: приема PDF");

    auto pdf = dir.path() / "doc.pdf";
    write_test_pdf(pdf, 2);
    auto job = _print_ipp(pdf.string(), printer->uri(), options(1), "Фактура 12", false);
    // Stops the test here when there is no number, since the lines below dereference job.
    ASSERT_TRUE(job.has_value());
    EXPECT_GT(*job, 0);
    ASSERT_TRUE(printer->wait_for_files(1));
    EXPECT_EQ(kestrel::test::read_text(printer->received()[0]), kestrel::test::read_text(pdf));
    // The printer has to be done with the first job, or it would answer the second one with
    // "busy".
    wait_done(*job);

    // Raw data goes as application/octet-stream; ippeveprinter accepts it when it can tell the type
    // from the bytes, so the raw file here is a PDF of other pages.
    auto raw = dir.path() / "data.prn";
    // Three pages instead of two make the content differ from the first file, so the two received
    // files can be told apart.
    write_test_pdf(raw, 3);
    auto raw_job = _print_ipp(raw.string(), printer->uri(), options(1), "raw", true);
    ASSERT_TRUE(raw_job.has_value());
    EXPECT_NE(*raw_job, *job);
    ASSERT_TRUE(printer->wait_for_files(2));
    bool found = false;
    // Looks through all received files, so the test does not depend on the order in which they are
    // listed.
    for (auto& f : printer->received()) found |= kestrel::test::read_text(f) == kestrel::test::read_text(raw);
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kestrel::printing
