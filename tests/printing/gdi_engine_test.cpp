/*
 * Prints small generated PDFs through _print_gdi against a fake spooler and checks what reached
 * it: the order of calls, the printer settings, the rectangles and the pixels. The fixture
 * installs the fake before each test, because _print_gdi takes no spooler argument, and gives it a
 * printer and the device numbers that placement is worked out from. A test then writes the PDF,
 * adjusts options or device numbers, prints, and reads the record back from `fake`. A test that
 * swaps in a fresh fake has to install it and set up its printer and caps again before printing.
 */
#include "printing/gdi_engine.h"

#include <gtest/gtest.h>

#include <QMarginsF>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <cmath>

#include "printing/engine_test_support.h"
#include "support/fake_spooler.h"

namespace kestrel::printing {
namespace {

using kestrel::test::FakeSpooler;
using kestrel::test::write_test_pdf;
using test::LogCapture;
using test::TempDir;
using Calls = std::vector<std::string>;
using Rect = std::array<int, 4>;

// The fake spooler that also keeps a copy of every bitmap drawn.
class PixelSpooler : public FakeSpooler {
  public:
    struct Picture {
        int width, height;
        std::vector<std::uint8_t> rgb;  // rows packed, 3 bytes a pixel
        // The index is row first, then column, times three: in a picture 250 wide, (2, 1) starts
        // at byte (250 + 2) * 3 = 756. The index isn't checked, so x and y must lie inside the
        // picture.
        std::array<std::uint8_t, 3> at(int x, int y) const {
            auto i = (static_cast<std::size_t>(y) * width + x) * 3;
            return {rgb[i], rgb[i + 1], rgb[i + 2]};
        }
    };
    std::vector<Picture> pictures;
    void draw_bitmap(DeviceContext dc, const RgbBitmap& b, DeviceRect rect) override {
        // The base class goes first so that a failure thrown there leaves no picture behind.
        FakeSpooler::draw_bitmap(dc, b, rect);
        Picture p{b.width, b.height, {}};
        // Source rows start `stride` bytes apart, which may be more than width * 3, so each row is
        // copied alone and its padding dropped. Copying also keeps the picture independent of the
        // caller's buffer.
        for (int y = 0; y < b.height; ++y)
            p.rgb.insert(p.rgb.end(), b.pixels + y * b.stride, b.pixels + y * b.stride + b.width * 3);
        pictures.push_back(std::move(p));
    }
};

// A 72 dpi printer with the worked sheet: printable 560 x 800 at (17, 21) on 595 x 842.
struct GdiEngine : ::testing::Test {
    // Shared with the installed spooler. Tests may point it at a new fake, and caps(), rects() and
    // expect_released() then work on that one.
    std::shared_ptr<PixelSpooler> fake = std::make_shared<PixelSpooler>();
    TempDir dir;
    std::string pdf = (dir.path() / "doc.pdf").string();

    GdiEngine() {
        install_spooler(fake);
        DevMode dm;
        dm.fields = 0x100;  // a field the driver set before: kept
        dm.duplex = 1;
        dm.bytes = {1, 2, 3};
        fake->add_printer({"Office", "", "USB001", "Driver"}, SpoolerPrinterInfo{0, 0, 0, dm});
        caps(72, 72, {560, 800}, {595, 842}, {17, 21});
    }
    ~GdiEngine() override { install_spooler(nullptr); }

    // Each pair is (width, height) or (x, y) in device pixels. The values go to the current `fake`
    // only, so call this again after replacing it.
    void caps(int dpi_x, int dpi_y, std::pair<int, int> printable, std::pair<int, int> sheet,
              std::pair<int, int> offset) {
        fake->set_device_cap(LOGPIXELSX, dpi_x);
        fake->set_device_cap(LOGPIXELSY, dpi_y);
        fake->set_device_cap(HORZRES, printable.first);
        fake->set_device_cap(VERTRES, printable.second);
        fake->set_device_cap(PHYSICALWIDTH, sheet.first);
        fake->set_device_cap(PHYSICALHEIGHT, sheet.second);
        fake->set_device_cap(PHYSICALOFFSETX, offset.first);
        fake->set_device_cap(PHYSICALOFFSETY, offset.second);
    }
    // Drawn rectangles as (left, top, right, bottom).
    std::vector<Rect> rects() const {
        std::vector<Rect> out;
        for (auto& d : fake->drawn()) out.push_back({d.rect.left, d.rect.top, d.rect.right, d.rect.bottom});
        return out;
    }
    // Checks both kinds of resource, as the printer handle is closed before the device context is
    // created and the two can leak separately.
    void expect_released() const {
        EXPECT_EQ(fake->open_handles(), 0);
        EXPECT_EQ(fake->open_dcs(), 0);
    }
};

TEST_F(GdiEngine, CallSequenceWithCollatedCopiesInRangeOrder) {
    // Pages of different widths so the drawn bitmaps tell them apart.
    write_test_pdf(pdf, {{595, 842}, {420, 595}});
    // The job number that the print call is expected to hand back as its result.
    fake->set_next_job_id(31);
    PrintOptions o;
    o.copies = 2;
    // The order is the caller's, not the document's. With two collated copies the pages come out
    // as 2, 1, 2, 1.
    o.pages = "2,1";
    LogCapture log;
    EXPECT_EQ(_print_gdi(pdf, "Office", o, "Фактура 12"), 31);

    Calls page = {"StartPage", "", "EndPage"};
    auto calls = fake->calls();
    Calls head(calls.begin(), calls.begin() + 14);
    // The first four calls fetch the printer's DEVMODE and merge the options into it, and the
    // printer is closed before the device context exists. The caps are read by index: 8 and 10 are
    // the printable size, 110 to 113 the sheet size and offset, 88 and 90 the resolution.
    EXPECT_EQ(head,
              (Calls{"OpenPrinter(Office)", "GetPrinter", "DocumentProperties(Office)", "ClosePrinter",
                     "CreateDC(Office, DEVMODE)", "GetDeviceCaps(8)", "GetDeviceCaps(10)",
                     "GetDeviceCaps(110)", "GetDeviceCaps(111)", "GetDeviceCaps(112)", "GetDeviceCaps(113)",
                     "GetDeviceCaps(88)", "GetDeviceCaps(90)", "StartDoc(Фактура 12)"}));
    // 14 calls up to StartDoc, three for each of the 4 printed pages, then EndDoc and DeleteDC: 28
    // in all, so the last two have indexes 26 and 27.
    ASSERT_EQ(calls.size(), 14u + 4 * 3 + 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[14 + i * 3], "StartPage");
        // Only the start is compared, because the recorded text goes on with the call's arguments.
        EXPECT_EQ(calls[14 + i * 3 + 1].rfind("StretchDIBits(", 0), 0u);
        EXPECT_EQ(calls[14 + i * 3 + 2], "EndPage");
    }
    EXPECT_EQ(calls[26], "EndDoc");
    EXPECT_EQ(calls[27], "DeleteDC");
    expect_released();

    // Page 2 (420 x 595 pt) is scaled by 560/420 to 560 x 793, page 1 (A4) as in the worked values.
    const Rect page2{0, 3, 560, 796}, page1{0, 3, 560, 795};
    // Sizes and positions are truncated separately from exact values. Page 1 is 842 * 560/595 =
    // 792.47 high, so its top is (800 - 792.47) / 2 = 3.76, cut to 3; starting from the truncated
    // 792 would give 4.
    EXPECT_EQ(rects(), (std::vector<Rect>{page2, page1, page2, page1}));
    EXPECT_TRUE(
        log.has("GDI Office: лист 595x842, печатаемо 560x800 от (17,21), 72x72 dpi (рисуване 72), 2 стр. × 2 "
                "копия, мащаб fit, вертикално"));
    // The message numbers pages by their place in the document: the A4 page is page 1 here
    // although it is printed second.
    EXPECT_TRUE(log.has("Страница 1: 595x842 pt → картина 560x792 → на листа 560x792 от (0, 3)"));
}

TEST_F(GdiEngine, SettingsReachTheDeviceContextAndTheDriverPartIsKept) {
    write_test_pdf(pdf, 1);
    PrintOptions o;
    o.paper = " a5 ";
    o.duplex = "short";
    _print_gdi(pdf, "Office", o, "T");
    auto dms = fake->dc_devmodes();
    ASSERT_EQ(dms.size(), 1u);
    // The driver's 0x100 stays, and the flags for orientation (0x1), paper size (0x2) and duplex
    // (0x1000) are added to it.
    EXPECT_EQ(dms[0].fields, 0x100u | 0x1 | 0x2 | 0x1000);
    EXPECT_EQ(dms[0].orientation, 1);
    EXPECT_EQ(dms[0].paper_size, 11);
    // Short-edge duplex replaces the 1 that the fixture's DEVMODE started with.
    EXPECT_EQ(dms[0].duplex, 3);
    EXPECT_EQ(dms[0].color, 0);  // no colour option: untouched
    EXPECT_EQ(dms[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(GdiEngine, PrinterWithoutDevmodePrintsWithItsDefaults) {
    // Without a DEVMODE there is nothing to merge into, so DocumentProperties is not called and
    // the context is created without settings, even though an orientation is asked for below.
    fake->set_printer_info("Office", SpoolerPrinterInfo{});
    write_test_pdf(pdf, 1);
    PrintOptions o;
    o.orientation = "horizontal";
    _print_gdi(pdf, "Office", o, "");
    auto calls = fake->calls();
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4),
              (Calls{"OpenPrinter(Office)", "GetPrinter", "ClosePrinter", "CreateDC(Office)"}));
    // The empty title is replaced by the default document name.
    EXPECT_EQ(fake->count("StartDoc(Kestrel)"), 1u);
}

TEST_F(GdiEngine, AutoOrientationFollowsTheFirstPageForTheWholeJob) {
    write_test_pdf(pdf, {{842, 595}, {595, 842}});
    PrintOptions o;
    o.orientation = "auto";
    // The fake doesn't turn the sheet when the orientation changes, so the landscape numbers are
    // set by hand.
    caps(72, 72, {800, 560}, {842, 595}, {21, 17});
    LogCapture log;
    _print_gdi(pdf, "Office", o, "T");
    EXPECT_EQ(fake->dc_devmodes().at(0).orientation, 2);
    // The portrait page is fitted on the landscape sheet, not turned.
    const Rect wide{3, 0, 795, 560}, tall{202, 0, 597, 560};
    // Both pages are limited by the 560 px height. The portrait one is 595 * 560/842 = 395.7 wide,
    // cut to 395, and starts at (800 - 395.7) / 2 = 202.
    EXPECT_EQ(rects(), (std::vector<Rect>{wide, tall}));
    bool landscape_logged = false;
    for (auto& m : log.messages()) landscape_logged |= m.find(", хоризонтално") != std::string::npos;
    EXPECT_TRUE(landscape_logged);
}

TEST_F(GdiEngine, ZeroResolutionCountsAs300AndRenderingIsCappedAt300) {
    write_test_pdf(pdf, 1);
    caps(0, 0, {2400, 3300}, {2480, 3508}, {40, 100});
    LogCapture log;
    _print_gdi(pdf, "Office", PrintOptions{}, "T");
    EXPECT_TRUE(
        log.has("GDI Office: лист 2480x3508, печатаемо 2400x3300 от (40,100), 300x300 dpi (рисуване 300), 1 "
                "стр. × 1 копия, мащаб fit, вертикално"));

    // A fresh fake keeps the first print's drawings out of the checks below.
    fake = std::make_shared<PixelSpooler>();
    install_spooler(fake);
    fake->add_printer({"Office", "", "", ""}, SpoolerPrinterInfo{});
    caps(1200, 1200, {9600, 13200}, {9920, 14032}, {160, 400});
    _print_gdi(pdf, "Office", PrintOptions{}, "T");
    auto drawn = fake->drawn();
    ASSERT_EQ(drawn.size(), 1u);
    // Placed 13200 px tall at 1200 dpi = 11 inches; the bitmap holds 300 px per inch of the placed size.
    const int placed_w = drawn[0].rect.right - drawn[0].rect.left;
    EXPECT_EQ(drawn[0].rect.bottom - drawn[0].rect.top, 13200);
    EXPECT_EQ(drawn[0].height, 3300);
    // Four device pixels share one bitmap pixel (1200 / 300). The tolerance of 1 allows for
    // rounding the width to whole pixels.
    EXPECT_NEAR(drawn[0].width, placed_w / 4.0, 1);
}

TEST_F(GdiEngine, PageIsRenderedOnWhite) {
    write_test_pdf(pdf, 1);
    _print_gdi(pdf, "Office", PrintOptions{}, "T");
    ASSERT_EQ(fake->pictures.size(), 1u);
    const auto& p = fake->pictures[0];
    using Rgb = std::array<std::uint8_t, 3>;
    EXPECT_EQ(p.at(0, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(p.at(p.width - 1, p.height - 1), (Rgb{255, 255, 255}));
    // The page number's text near the top left leaves dark pixels.
    int dark = 0;
    // Looks at the top tenth and left third only, and at the red channel, which is enough to tell
    // black text from white paper.
    for (int y = 0; y < p.height / 10; ++y)
        for (int x = 0; x < p.width / 3; ++x) dark += p.at(x, y)[0] < 128;
    EXPECT_GT(dark, 0);
}

struct FailureCase {
    // `nth` counts from 1: {"StretchDIBits", 3} lets two drawings through and fails the third.
    const char* operation;
    int nth;
};

TEST_F(GdiEngine, FailureInsideTheDocumentAbortsItAndReleasesEverything) {
    // The cases cover a failure before the document starts (GetDeviceCaps), at its start, within a
    // page and at its end. AbortDoc is expected exactly once in each of them, even where StartDoc
    // was never reached.
    const FailureCase cases[] = {
        {"StretchDIBits", 3}, {"EndPage", 1}, {"StartDoc", 1}, {"EndDoc", 1}, {"GetDeviceCaps", 4}};
    write_test_pdf(pdf, 4);
    for (const auto& c : cases) {
        fake = std::make_shared<PixelSpooler>();
        install_spooler(fake);
        fake->add_printer({"Office", "", "", ""}, SpoolerPrinterInfo{});
        caps(72, 72, {560, 800}, {595, 842}, {17, 21});
        fake->fail(c.operation, "device lost", c.nth);
        fake->fail("AbortDoc", "no document");  // its own failure is ignored
        try {
            _print_gdi(pdf, "Office", PrintOptions{}, "T");
            ADD_FAILURE() << c.operation;
        } catch (const SpoolerError& e) {
            // The first error must be the one reported, so the failing AbortDoc may not replace
            // it.
            EXPECT_EQ(std::string(e.what()), std::string(c.operation) + ": device lost");
        }
        EXPECT_EQ(fake->count("AbortDoc"), 1u) << c.operation;
        EXPECT_EQ(fake->calls().back(), "DeleteDC") << c.operation;
        expect_released();
    }
}

TEST_F(GdiEngine, UnreadablePdfFailsBeforeTheDocument) {
    kestrel::test::write_text(pdf, "not a pdf");
    EXPECT_THROW(_print_gdi(pdf, "Office", PrintOptions{}, "T"), std::runtime_error);
    EXPECT_EQ(fake->count("StartDoc(T)"), 0u);
    // The device context already exists when the PDF is opened, so it still has to be deleted on
    // this path.
    EXPECT_EQ(fake->calls().back(), "DeleteDC");
    expect_released();
    // Auto orientation on an unreadable file counts as portrait.
    EXPECT_FALSE(_first_page_landscape(pdf));
    EXPECT_FALSE(_first_page_landscape((dir.path() / "missing.pdf").string()));
}

TEST_F(GdiEngine, PagesThatSelectNothingFailWithoutADocument) {
    write_test_pdf(pdf, 2);
    PrintOptions o;
    o.pages = "5-9";
    try {
        _print_gdi(pdf, "Office", o, "T");
        ADD_FAILURE() << "an empty selection printed";
    } catch (const std::runtime_error& e) {
        // The message carries the range as typed and the page count, so the document has been
        // opened by the time the selection is found empty.
        EXPECT_STREQ(e.what(), "Страници „5-9“ не избират нищо от документа (2 стр.)");
    }
    EXPECT_EQ(fake->count("StartDoc(T)"), 0u);
    expect_released();
}

TEST_F(GdiEngine, PrinterThatCannotBeOpenedFailsWithNothingLeftOpen) {
    fake->fail("GetPrinter", "access denied");
    write_test_pdf(pdf, 1);
    EXPECT_THROW(_print_gdi(pdf, "Office", PrintOptions{}, "T"), SpoolerError);
    // The handle is closed although reading from it failed, and no device context is created.
    EXPECT_EQ(fake->calls(), (Calls{"OpenPrinter(Office)", "GetPrinter", "ClosePrinter"}));
    expect_released();
}

// A page of `w` x `h` points, white with a black bar across it from `bar_top` to `bar_bottom` points.
void write_bar_pdf(const std::string& path, double w, double h, double bar_top, double bar_bottom) {
    QPdfWriter writer(QString::fromStdString(path));
    // At 72 dpi one painter unit is one point, so the bar's coordinates need no conversion.
    writer.setResolution(72);
    // ExactMatch keeps Qt from replacing the size with a standard one that is merely close.
    writer.setPageSize(QPageSize(QSizeF(w, h), QPageSize::Point, QString(), QPageSize::ExactMatch));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    painter.fillRect(QRectF(0, bar_top, w, bar_bottom - bar_top), Qt::black);
    painter.end();
}

TEST_F(GdiEngine, FillRendersOnlyThePrintableAreaOfAnOverflowingPage) {
    // A long narrow page filled onto a 600 dpi A4 sheet: placed 4760 px wide and 95,200 px tall, of
    // which only the middle 6800 px fall on the printable area.
    write_bar_pdf(pdf, 20, 400, 195, 205);
    // Filling scales by the width: 20 pt become 4760 px, so 400 pt become 95,200 px and the page
    // starts at (6800 - 95,200) / 2 = -44,200.
    caps(600, 600, {4760, 6800}, {4960, 7016}, {100, 108});
    PrintOptions o;
    o.scale = "fill";
    _print_gdi(pdf, "Office", o, "T");
    ASSERT_FALSE(fake->pictures.empty());
    long long pixels = 0;
    const auto drawn = fake->drawn();
    // The bands reach at most one bitmap row (2 device pixels) past the printable edges.
    EXPECT_GT(drawn.front().rect.top, -3);
    EXPECT_LE(drawn.front().rect.top, 0);
    int covered_top = drawn.front().rect.top;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const auto& d = drawn[i];
        pixels += static_cast<long long>(d.width) * d.height;
        // Each band has to start where the previous one ended; a gap would show as a white line
        // and an overlap would print rows twice.
        EXPECT_EQ(d.rect.top, covered_top) << "band " << i;  // bands meet, top to bottom
        EXPECT_EQ(d.rect.left, 0);
        EXPECT_EQ(d.rect.right, 4760);
        covered_top = d.rect.bottom;
    }
    EXPECT_GE(covered_top, 6800);
    EXPECT_LT(covered_top, 6803);
    // At 300 dpi the visible part is 2380 x 3400 pixels; the whole page would be 2380 x 47,600.
    EXPECT_LE(pixels, 2381LL * 3401);
    // The bar in the page's middle is in the middle of what is drawn; the rest is white.
    const auto& p = fake->pictures[0];
    EXPECT_EQ(p.at(p.width / 2, 0)[0], 255);
    int dark_rows = 0;
    // The bar may fall in any band, so all pictures are searched. It covers 10 of the 400 points,
    // which is 1190 of the 47,600 bitmap rows, well inside the visible 3400.
    for (const auto& picture : fake->pictures)
        for (int y = 0; y < picture.height; ++y) dark_rows += picture.at(picture.width / 2, y)[0] < 128;
    EXPECT_GT(dark_rows, 0);
}

struct BandCase {
    const char* what;
    Placement at;
    QSize bitmap;
    long long max_pixels;
    // Entry i here and entry i of `devices` describe the same band.
    std::vector<std::array<int, 4>> clips;    // x, y, width, height in the bitmap
    std::vector<std::array<int, 4>> devices;  // left, top, right, bottom on the sheet
};

TEST(VisibleBands, CoverTheVisiblePartInBandsThatMeet) {
    const std::pair<int, int> printable{1000, 1000};
    // In the second case two device pixels share a column, so the 500 px hidden on the left skip
    // 250 columns. In the fourth, 2000 pixels at 100 a row allow 20 rows a band, so 50 rows make
    // bands of 20, 20 and 10, each row 20 device pixels high.
    const BandCase cases[] = {
        {"inside: the whole bitmap, where it was placed", {100, 100, 500, 800}, {250, 400}, 1'000'000,
         {{0, 0, 250, 400}}, {{100, 100, 600, 900}}},
        {"overflowing on the left and right: the middle columns", {-500, 0, 2000, 1000}, {1000, 500}, 1'000'000,
         {{250, 0, 500, 500}}, {{0, 0, 1000, 1000}}},
        {"overflowing at the bottom: the top rows", {0, 0, 1000, 4000}, {100, 400}, 1'000'000,
         {{0, 0, 100, 100}}, {{0, 0, 1000, 1000}}},
        {"cut into bands of at most 2,000 pixels", {0, 0, 1000, 1000}, {100, 50}, 2000,
         {{0, 0, 100, 20}, {0, 20, 100, 20}, {0, 40, 100, 10}},
         {{0, 0, 1000, 400}, {0, 400, 1000, 800}, {0, 800, 1000, 1000}}},
        {"entirely off the sheet: nothing", {1200, 0, 100, 100}, {50, 50}, 1'000'000, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::array<int, 4>> clips, devices;
        for (const Band& b : visible_bands(c.at, c.bitmap, printable, c.max_pixels)) {
            clips.push_back({b.clip.x(), b.clip.y(), b.clip.width(), b.clip.height()});
            devices.push_back({b.device.left, b.device.top, b.device.right, b.device.bottom});
        }
        EXPECT_EQ(clips, c.clips);
        EXPECT_EQ(devices, c.devices);
    }
}

TEST(SpoolDocumentName, FirstHundredCharactersOrKestrel) {
    // An empty name falls back to the default, and a longer one is cut rather than refused: 150
    // characters become 100.
    EXPECT_EQ(spool_document_name(""), "Kestrel");
    std::string long_title(150, 'x');
    EXPECT_EQ(spool_document_name(long_title), std::string(100, 'x'));
}

}  // namespace
}  // namespace kestrel::printing
