// Raw data (ZPL, ESC/POS...) to a printer whose IPP formats say it takes only documents fails before
// anything is sent, with the way out in its message; a printer whose formats are not known gets it.
#include <gtest/gtest.h>

#include <fstream>

#include "printing/dispatch.h"
#include "printing/ipp.h"
#include "printing/network_engines.h"
#include "support/ipp_responder.h"
#include "support/test_pdf.h"
#include "support/test_support.h"

namespace kestrel::printing {
namespace {

using kestrel::test::IppAnswer;
using kestrel::test::IppResponder;

// The refusal tests compare this with the whole exception text, so a change to the engine's
// message has to be repeated here.
constexpr const char* REFUSAL =
    "Принтерът приема само PDF — за RAW данни (ZPL, ESC/POS…) добавете опашка „raw“ за него";

// The answer has three states: an empty list means unknown, not a refusal. Octet-stream does not
// settle it, so beside PDF alone the result is false, and it is the added PCL format that turns it
// to true.
TEST(TakesRawData, FromTheFormatsThePrinterLists) {
    struct {
        std::vector<std::string> formats;
        std::optional<bool> raw;
    } cases[] = {
        {{}, std::nullopt},
        {{"application/pdf"}, false},
        {{"application/pdf", "image/pwg-raster", "image/urf", "image/jpeg", "text/plain"}, false},
        // octet-stream asks the printer to detect which of its other formats it got.
        {{"application/octet-stream", "application/pdf"}, false},
        {{"application/octet-stream", "application/pdf", "application/vnd.hp-pcl"}, true},
        {{"application/vnd.zebra-zpl"}, true},
        {{"image/urf", "application/postscript"}, true},
    };
    for (const auto& c : cases) {
        std::string listed;
        for (auto& f : c.formats) listed += f + " ";
        EXPECT_EQ(takes_raw_data(c.formats), c.raw) << listed;
    }
}

// IPP sends a list as one named value followed by values with an empty name, so the attribute name
// goes with index 0 and the later entries extend the same attribute.
IppResponder::Reply formats(std::vector<std::string> list) {
    IppAnswer answer;
    answer.group(0x04);
    for (std::size_t i = 0; i < list.size(); ++i)
        answer.attr(MIME, i ? "" : "document-format-supported", list[i]);
    return IppResponder::ipp(answer);
}

// The label path is built from the folder, so the folder must stay declared before it. The
// constructor body runs after both and writes the file, and the temporary stream closes at the end
// of its statement, so the content is on disk before a test prints it.
class RawToDocumentPrinter : public ::testing::Test {
  protected:
    RawToDocumentPrinter() {
        std::ofstream(label) << "^XA^FO50,50^FDKestrel^FS^XZ";
        printer.name = "Office";
    }
    test::TempDir folder;
    std::string label = (folder.path() / "label.raw").string();
    Printer printer;
    app::Config config = app::DEFAULT_CONFIG();
};

// The capabilities are probed beforehand here, so the refusal comes from the stored answer and
// must be the same for the four engine names.
TEST_F(RawToDocumentPrinter, FailsBeforeSendingWhateverTheEngine) {
    IppResponder device({formats({"application/octet-stream", "application/pdf"})});
    printer.port = device.uri();
    printer.caps = probe_direct_pdf(printer);
    ASSERT_EQ(printer.caps->raw_data, false);
    // Taken after the probe, so the comparison at the end measures just what the print calls send,
    // however many requests the probe needed.
    const auto probes = device.http_requests().size();
    for (const char* engine : {"auto", "builtin", "ipp", "raw9100"}) {
        SCOPED_TRACE(engine);
        try {
            print_file(label, printer, engine, config, std::nullopt, "Етикет", "raw");
            // Records the failure without leaving the test, so the remaining engines are still
            // tried.
            ADD_FAILURE() << "sent";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), REFUSAL);
        }
    }
    EXPECT_EQ(device.http_requests().size(), probes);  // nothing after the probe
}

// Starts with no stored capabilities, so the engine has to ask the printer itself. The one request
// seen must be that question, with no job after it.
TEST_F(RawToDocumentPrinter, IppFindsOutInItsOwnProbeAndSendsNothing) {
    IppResponder device({formats({"application/pdf", "image/urf"})});
    printer.port = device.uri();
    try {
        print_file(label, printer, "ipp", config, std::nullopt, "Етикет", "raw");
        ADD_FAILURE() << "sent";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), REFUSAL);
    }
    // Stops the test on a wrong count, because the next line indexes the first request.
    ASSERT_EQ(device.http_requests().size(), 1u);
    EXPECT_EQ(device.http_requests()[0].operation(), GET_PRINTER_ATTRIBUTES);
    ASSERT_TRUE(printer.caps);
    EXPECT_EQ(printer.caps->raw_data, false);  // kept for the next job
}

// One scripted job answer is queued for each of the two passes. The capabilities are set by hand,
// so two requests in total mean that each job was sent without a probe before it.
TEST_F(RawToDocumentPrinter, UnknownOrRawTakingFormatsAreSentAsBefore) {
    IppAnswer job;
    job.group(0x02).attr(INTEGER, "job-id", 7);
    IppResponder device({IppResponder::ipp(job), IppResponder::ipp(job)});
    const auto uri = device.uri();
    for (std::optional<bool> raw : {std::optional<bool>{}, std::optional<bool>{true}}) {
        printer.caps = Capability{true, uri, "127.0.0.1", std::nullopt, "note", raw};
        auto result = print_file(label, printer, "ipp", config, std::nullopt, "Етикет", "raw");
        // The job number 7 from the scripted answer must come back in the handle, together with
        // the address the job went to.
        EXPECT_EQ(result.spool, (SpoolHandle{"ipp", uri, 7}));
    }
    EXPECT_EQ(device.http_requests().size(), 2u);
}

}  // namespace
}  // namespace kestrel::printing
