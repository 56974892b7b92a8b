// The engines against real peers: lp into a CUPS queue that prints to ippeveprinter, and print_file
// falling back from a refusing IPP printer to that queue.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "printing/dispatch.h"
#include "printing/engine_test_support.h"
#include "printing/lp_engine.h"
#include "status/printer_status.h"
#include "support/ipp_responder.h"
#include "support/peers.h"

namespace kestrel::printing {
namespace {

using kestrel::test::CupsQueue;
using kestrel::test::IppAnswer;
using kestrel::test::IppEvePrinter;
using kestrel::test::IppResponder;
using kestrel::test::run_command;
using kestrel::test::write_test_pdf;
using kestrel::test::write_text;
using test::TempDir;

// The attributes CUPS keeps for a job, as ipptool prints them: name to "(type) = value". Asked as the
// job's own user: CUPS hides the job name from others.
std::map<std::string, std::string> cups_job_attributes(const std::string& queue, int job,
                                                       const TempDir& dir) {
    // ipptool takes its request from a file. It fills in $uri and $user itself; only the job
    // number is written in here.
    auto test_file = dir.path() / "get-job.test";
    write_text(
        test_file,
        "{\n OPERATION Get-Job-Attributes\n GROUP operation-attributes-tag\n"
        " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
        " ATTR uri printer-uri $uri\n ATTR integer job-id " +
            std::to_string(job) +
            "\n ATTR name requesting-user-name $user\n ATTR keyword requested-attributes all\n"
            " STATUS successful-ok\n}\n");
    // The verbose test output is needed, because it lists the attributes and not just whether the
    // request passed.
    auto result = run_command({"ipptool", "-tv", status::cups_uri(queue), test_file.string()}, 30000);
    std::map<std::string, std::string> out;
    std::istringstream lines(result.output);
    // ipptool prints the attributes of its own request first, in the same form. Without this
    // switch, values such as the request's job-id would be taken for the job's; the status line
    // marks where the answer begins.
    bool in_response = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("status-code = ") != std::string::npos) in_response = true;
        if (!in_response) continue;
        auto start = line.find_first_not_of(' ');
        auto open = line.find(" (");
        // Passes over lines that are not attributes: blank ones, ones without a bracketed type,
        // and ones where the bracket comes before any name.
        if (start == std::string::npos || open == std::string::npos || open < start) continue;
        // An indented "copies (integer) = 2" becomes the key "copies" with the value "(integer) =
        // 2". If a name comes twice, the later line wins.
        out[line.substr(start, open - start)] = line.substr(open + 1);
    }
    return out;
}

// ippeveprinter with two-sided printing (so CUPS keeps the sides option), each job ending at once, and
// a CUPS queue printing to it.
struct CupsToIppEve : ::testing::Test {
    // The order matters: the queue needs the address of a printer that is already running. A FAIL
    // here leaves SetUp, and gtest then does not run the test's body.
    void SetUp() override {
        KESTREL_REQUIRE_PEER(kestrel::test::cups_missing());
        KESTREL_REQUIRE_PEER(kestrel::test::ippeveprinter_missing());
        IppEvePrinter::Options o;
        o.extra_args = {"-2", "-c", "/bin/true"};
        printer = std::make_unique<IppEvePrinter>(o);
        if (!printer->running()) FAIL() << printer->error();
        queue = std::make_unique<CupsQueue>(printer->uri());
        if (!queue->ok()) FAIL() << queue->error();
        write_test_pdf(pdf, 3);
    }
    // Declared before the queue and so destroyed after it: the queue goes while its printer still
    // answers. In the same way `dir` must stand before `pdf`, which is built from it.
    std::unique_ptr<IppEvePrinter> printer;
    std::unique_ptr<CupsQueue> queue;
    TempDir dir;
    std::string pdf = (dir.path() / "doc.pdf").string();
};

// Reads the options back from CUPS instead of looking at lp's command line, so it shows what CUPS
// understood. The last argument of _print_lp says whether the file is raw.
TEST_F(CupsToIppEve, LpPrintsWithTheRequestedOptionsAndNamesTheJob) {
    PrintOptions o;
    o.orientation = "horizontal";
    o.copies = 2;
    o.paper = "a4";
    o.margins_mm = 10;
    o.pages = "1-2";
    o.duplex = "long";
    o.color = "mono";
    auto job = _print_lp(pdf, queue->name(), o, "Фактура 12", false);
    ASSERT_TRUE(job.has_value());
    // Waits for the printed file first, as the job passes through CUPS and its filters before the
    // printer sees it, hence the generous limit.
    ASSERT_TRUE(printer->wait_for_files(1, 60000));

    auto attrs = cups_job_attributes(queue->name(), *job, dir);
    EXPECT_EQ(attrs["job-id"], "(integer) = " + std::to_string(*job));
    EXPECT_EQ(attrs["job-name"], "(nameWithoutLanguage) = Фактура 12");
    EXPECT_EQ(attrs["landscape"], "(boolean) = true");
    EXPECT_EQ(attrs["media"], "(keyword) = A4");
    EXPECT_EQ(attrs["fit-to-page"], "(boolean) = true");
    // Margins are given in millimetres and reach CUPS in points: 10 / 25.4 * 72 = 28.3, sent as 28
    // on each side.
    for (const char* side : {"page-left", "page-right", "page-top", "page-bottom"})
        EXPECT_EQ(attrs[side], "(integer) = 28") << side;
    EXPECT_EQ(attrs["page-ranges"], "(rangeOfInteger) = 1-2");
    EXPECT_EQ(attrs["sides"], "(keyword) = two-sided-long-edge");
    EXPECT_EQ(attrs["print-color-mode"], "(keyword) = monochrome");
    EXPECT_EQ(attrs["copies"], "(integer) = 2");
}

// A site's pages text with blanks in it once reached lp as several options: "1 job-hold-until=indefinite"
// held the job in the queue for ever.
TEST_F(CupsToIppEve, PagesTextCannotSetOtherJobOptions) {
    PrintOptions o;
    o.pages = "1 job-hold-until=indefinite";
    auto job = _print_lp(pdf, queue->name(), o, "T", false);
    ASSERT_TRUE(job.has_value());
    // A job on hold would never arrive, so this wait would already fail if the second word had
    // been taken as an option.
    ASSERT_TRUE(printer->wait_for_files(1, 60000));
    auto attrs = cups_job_attributes(queue->name(), *job, dir);
    EXPECT_EQ(attrs["job-hold-until"], "(keyword) = no-hold");
    // Only the page number is left of the text: "1" becomes the range 1-1, and the rest does not
    // travel with the job.
    EXPECT_EQ(attrs["page-ranges"], "(rangeOfInteger) = 1-1");
}

TEST_F(CupsToIppEve, RawFileGoesThroughUnchanged) {
    auto raw = dir.path() / "label.prn";
    write_test_pdf(raw, 1);  // ippeveprinter only takes data it can tell the type of
    PrintOptions o;
    auto job = _print_lp(raw.string(), queue->name(), o, "Етикет", true);
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(printer->wait_for_files(1, 60000));
    // The bytes must be identical. A PDF sent without the raw option could be rewritten by the
    // CUPS filters on its way, and the document format checked next shows that CUPS took the job
    // as raw.
    EXPECT_EQ(kestrel::test::read_text(printer->received()[0]), kestrel::test::read_text(raw));
    EXPECT_EQ(cups_job_attributes(queue->name(), *job, dir)["document-format"],
              "(mimeMediaType) = application/vnd.cups-raw");
}

TEST_F(CupsToIppEve, RefusedIppJobIsPrintedThroughTheQueue) {
    // Stands in for the printer's IPP side and refuses with an error status; the real
    // ippeveprinter behind the queue must still get the document.
    IppResponder refusing({IppResponder::ipp(IppAnswer(0x040A))});
    Printer p;
    p.name = queue->name();
    p.port = printer->uri();
    // The record is filled in beforehand, so print_file does not probe. It sends to the refusing
    // address in it, and not to `port`, which names the working printer.
    p.caps = Capability{true, refusing.uri(), "127.0.0.1", std::nullopt, "127.0.0.1: приема PDF"};
    app::Config config = app::Config::object();
    auto result = print_file(pdf, p, "ipp", config, std::nullopt, "Fallback");
    EXPECT_EQ(result.message, "IPP не успя (Принтерът отказа заявката (IPP статус 0x040a)) — с вградения");
    // The result names the engine that printed in the end, not the one asked for; only the message
    // keeps the reason for the change.
    EXPECT_EQ(result.engine, "builtin");
    ASSERT_TRUE(result.spool.has_value());
    // The handle has the type "ipp" although the built-in engine printed: on Linux the job is
    // followed in its CUPS queue, which is itself reached over IPP.
    EXPECT_EQ(result.spool->type, "ipp");
    EXPECT_EQ(result.spool->uri, status::cups_uri(queue->name()));
    ASSERT_TRUE(printer->wait_for_files(1, 60000));
    EXPECT_EQ(cups_job_attributes(queue->name(), result.spool->job_id, dir)["job-name"],
              "(nameWithoutLanguage) = Fallback");
}

// No capability record is given, so print_file has to ask the printer at `port` first. It stores
// the finding in `p`, which is why `p.caps` can be read afterwards.
TEST_F(CupsToIppEve, IppStraightToThePrinter) {
    Printer p;
    p.name = queue->name();
    p.port = printer->uri();
    app::Config config = app::Config::object();
    auto result = print_file(pdf, p, "ipp", config, std::nullopt, "Direct");
    EXPECT_EQ(result.engine, "ipp");
    EXPECT_EQ(result.message, "Директно (IPP) към " + queue->name());
    ASSERT_TRUE(result.spool.has_value());
    // The job is followed at the printer itself here, as CUPS never saw it.
    EXPECT_EQ(result.spool->uri, printer->uri());
    EXPECT_EQ(p.caps->direct_pdf, true);
    ASSERT_TRUE(printer->wait_for_files(1));
    EXPECT_EQ(kestrel::test::read_text(printer->received()[0]), kestrel::test::read_text(pdf));
}

}  // namespace
}  // namespace kestrel::printing
