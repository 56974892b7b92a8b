// The IPP client against a real IPP printer (ippeveprinter on a loopback port).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/fsutil.h"
#include "printing/ipp.h"
#include "support/peers.h"
#include "support/test_pdf.h"

namespace kestrel::printing {
namespace {

using test::IppEvePrinter;

class RealIppPrinter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!test::ippeveprinter_missing()) printer_ = new IppEvePrinter();
    }
    static void TearDownTestSuite() {
        delete printer_;
        printer_ = nullptr;
    }
    void SetUp() override {
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        ASSERT_TRUE(printer_->running()) << printer_->error();
    }

    // Polls the job until it is in one of `states` (by default a final one) or the wait runs out; the
    // last state read.
    static std::string wait_for_state(const std::string& uri, int job_id,
                                      std::vector<std::string> states = {"completed", "canceled", "aborted"},
                                      int seconds = 60) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string state;
        while (std::chrono::steady_clock::now() < until) {
            state = get_job_state(uri, job_id).state;
            if (std::find(states.begin(), states.end(), state) != states.end()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return state;
    }

    std::string pdf(int pages) {
        auto path = dir_.path() / "doc.pdf";
        test::write_test_pdf(path, pages);
        return app::read_file(path).value();
    }

    static IppEvePrinter* printer_;
    test::TempDir dir_;
};

IppEvePrinter* RealIppPrinter::printer_ = nullptr;

TEST_F(RealIppPrinter, ListsItsFormats) {
    auto formats = get_formats(printer_->uri());
    EXPECT_NE(std::find(formats.begin(), formats.end(), "application/pdf"), formats.end());
    EXPECT_NE(std::find(formats.begin(), formats.end(), "application/octet-stream"), formats.end());
}

TEST_F(RealIppPrinter, IdlePrinterStatus) {
    auto st = get_printer_status(printer_->uri());
    EXPECT_EQ(st.state, "idle");
    EXPECT_TRUE(st.reasons.empty());  // "none" is left out
    EXPECT_TRUE(st.accepting);
    EXPECT_EQ(st.queued, 0);
    EXPECT_TRUE(st.markers.empty());
}

TEST_F(RealIppPrinter, SuppliesBecomeMarkers) {
    IppEvePrinter::Options options;
    options.attributes = {
        "ATTR name marker-names \"Black Toner\",\"Cyan Toner\"", "ATTR integer marker-levels 75,40",
        "ATTR name marker-colors \"#000000\",\"#00FFFF\"", "ATTR keyword marker-types toner,toner"};
    IppEvePrinter with_supplies(options);
    ASSERT_TRUE(with_supplies.running()) << with_supplies.error();
    auto st = get_printer_status(with_supplies.uri());
    EXPECT_EQ(st.markers,
              (std::vector<Marker>{{"Black Toner", 75, "#000000"}, {"Cyan Toner", 40, "#00FFFF"}}));
}

TEST_F(RealIppPrinter, PdfJobArrivesAndCompletes) {
    std::string document = pdf(2);
    std::size_t before = printer_->received().size();
    PrintOptions options;
    options.paper = "A4";
    options.pages = "1-2";
    options.duplex = "none";
    auto job = print_document(printer_->uri(), document, "Kestrel PDF", "application/pdf", &options);
    ASSERT_TRUE(job);
    EXPECT_GT(*job, 0);
    EXPECT_EQ(wait_for_state(printer_->uri(), *job), "completed");
    ASSERT_TRUE(printer_->wait_for_files(before + 1));
    bool found = false;
    for (auto& file : printer_->received()) found = found || app::read_file(file) == document;
    EXPECT_TRUE(found) << "the printer's spool holds no copy of the document";
}

// ippeveprinter takes application/octet-stream only for content it can recognise; a ZPL label it
// refuses with client-error-attributes-or-values-not-supported, which comes back as the refusal text.
TEST_F(RealIppPrinter, RawDataItCannotRecogniseIsRefused) {
    try {
        print_document(printer_->uri(), "^XA^FO50,50^FDKestrel^FS^XZ", "Label", "application/octet-stream");
        FAIL() << "the label was accepted";
    } catch (const IppError& e) {
        EXPECT_STREQ(e.what(), "Принтерът отказа заявката (IPP статус 0x040b)");
    }
}

// A printer of its own whose print command holds each job in processing until `release` exists in
// `folder` (or the folder is gone), so the cancel always meets a job the printer is still working on.
// Without the hold ippeveprinter may take a cancel while the job is pending, answer "canceled", and then
// start processing the job all the same.
TEST_F(RealIppPrinter, CancelledJobEndsCanceled) {
    const auto folder = dir_.path();
    const auto command = folder / "hold.sh";
    test::write_text(command, "#!/bin/sh\nwhile [ -d '" + folder.string() + "' ] && [ ! -e '" +
                                  (folder / "release").string() + "' ]; do sleep 0.05; done\n");
    std::filesystem::permissions(command, std::filesystem::perms::owner_all);
    IppEvePrinter::Options options;
    options.extra_args = {"-c", command.string()};
    IppEvePrinter holding(options);
    ASSERT_TRUE(holding.running()) << holding.error();

    auto job = print_document(holding.uri(), pdf(1), "To cancel");
    ASSERT_TRUE(job);
    ASSERT_EQ(wait_for_state(holding.uri(), *job, {"processing"}), "processing");
    EXPECT_TRUE(cancel_job(holding.uri(), *job));
    test::write_text(folder / "release", "");
    EXPECT_EQ(wait_for_state(holding.uri(), *job), "canceled");
    // A second cancel of a finished job is refused, not raised.
    EXPECT_FALSE(cancel_job(holding.uri(), *job));
}

TEST_F(RealIppPrinter, UnknownJobIsAnErrorStatus) {
    try {
        get_job_state(printer_->uri(), 99999);
        FAIL() << "an unknown job was read";
    } catch (const IppError& e) {
        EXPECT_EQ(std::string(e.what()), "IPP статус 0x0406");  // client-error-not-found
    }
}

}  // namespace
}  // namespace kestrel::printing
