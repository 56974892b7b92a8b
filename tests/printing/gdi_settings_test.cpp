/*
 * Checks the calculations behind GDI printing without any spooler: paper codes, the DEVMODE fields
 * chosen from the print options, the choice of landscape, and the placement of a page on the
 * sheet. Most checks are tables of cases run in a loop, with `what` naming the failing row. The
 * settings cases and the placement cases are independent of each other; they share only the
 * options type with the landscape test.
 */
#include "printing/gdi_settings.h"

#include <gtest/gtest.h>

#include "printing/page_placement.h"

namespace kestrel::printing {
namespace {

TEST(WinPaper, TableOfCodes) {
    EXPECT_EQ(WIN_PAPER, (std::vector<std::pair<std::string, int>>{
                             {"A3", 8}, {"A4", 9}, {"A5", 11}, {"A6", 70}, {"LETTER", 1}, {"LEGAL", 5}}));
    EXPECT_EQ(win_paper_code("LETTER"), 1);
    // The lookup is exact about case. Input such as "Letter" or " a5 " is accepted by
    // devmode_settings below, which has to normalise it first.
    EXPECT_EQ(win_paper_code("Letter"), std::nullopt);
    EXPECT_EQ(DMPAPER_USER, 256);
}

// Builds options with just the named settings; whatever is left out stays unset, which is what
// keeps its flag out of the result.
PrintOptions paper(std::optional<std::string> p, std::optional<std::string> duplex = {},
                   std::optional<std::string> color = {}) {
    PrintOptions o;
    o.paper = std::move(p);
    o.duplex = std::move(duplex);
    o.color = std::move(color);
    return o;
}

struct DevmodeCase {
    const char* what;
    PrintOptions options;
    bool landscape;
    // In order: flags, orientation, paper code, paper width, paper length, duplex, colour. A value
    // is present exactly when its flag is set.
    DevmodeSettings expected;
};

TEST(DevmodeSettings, FieldsAndFlagsFromTheOptions) {
    // Custom sizes are given in millimetres and stored in tenths, truncated: 57.55 becomes 575.
    // The field is a signed 16-bit number, so 4000 mm (40,000) doesn't fit and the paper is left
    // out, as it is for an unknown name. Orientation is set in every case.
    const DevmodeCase cases[] = {
        {"nothing given", paper({}), false, {DM_ORIENTATION, 1, {}, {}, {}, {}, {}}},
        {"landscape", paper({}), true, {DM_ORIENTATION, 2, {}, {}, {}, {}, {}}},
        {"a5 with blanks", paper(" a5 "), false, {DM_ORIENTATION | DM_PAPERSIZE, 1, 11, {}, {}, {}, {}}},
        {"letter", paper("Letter"), false, {DM_ORIENTATION | DM_PAPERSIZE, 1, 1, {}, {}, {}, {}}},
        {"custom size",
         paper("100x150"),
         false,
         {DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERWIDTH | DM_PAPERLENGTH, 1, 256, 1000, 1500, {}, {}}},
        {"custom size truncated",
         paper("57.55x40"),
         false,
         {DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERWIDTH | DM_PAPERLENGTH, 1, 256, 575, 400, {}, {}}},
        {"custom size too large for the field",
         paper("4000x150"),
         false,
         {DM_ORIENTATION, 1, {}, {}, {}, {}, {}}},
        {"unknown paper", paper("Tabloid"), false, {DM_ORIENTATION, 1, {}, {}, {}, {}, {}}},
        {"duplex short", paper({}, "short"), false, {DM_ORIENTATION | DM_DUPLEX, 1, {}, {}, {}, 3, {}}},
        {"duplex long", paper({}, "long"), false, {DM_ORIENTATION | DM_DUPLEX, 1, {}, {}, {}, 2, {}}},
        {"simplex", paper({}, "none"), false, {DM_ORIENTATION | DM_DUPLEX, 1, {}, {}, {}, 1, {}}},
        {"mono", paper({}, {}, "mono"), false, {DM_ORIENTATION | DM_COLOR, 1, {}, {}, {}, {}, 1}},
        {"colour", paper({}, {}, "color"), true, {DM_ORIENTATION | DM_COLOR, 2, {}, {}, {}, {}, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(devmode_settings(c.options, c.landscape), c.expected) << c.what;
}

TEST(Landscape, DecisionByOrientation) {
    int asked = 0;
    // Counts its calls, to show that the page is consulted for "auto" alone; an unset or fixed
    // orientation must decide without it.
    auto wide = [&] { return ++asked, true; };
    PrintOptions o;
    EXPECT_FALSE(decide_landscape(o, wide));
    o.orientation = "horizontal";
    EXPECT_TRUE(decide_landscape(o, wide));
    EXPECT_EQ(asked, 0);
    o.orientation = "auto";
    EXPECT_TRUE(decide_landscape(o, wide));
    EXPECT_FALSE(decide_landscape(o, [] { return false; }));
    // Still 1, because the second "auto" check used a different callback that doesn't count.
    EXPECT_EQ(asked, 1);
}

struct PlaceCase {
    const char* what;
    double w, h;
    const char* scale;
    double dpi_x, dpi_y;
    std::pair<int, int> printable, sheet, offset;
    // In millimetres, on every side: 10 at 72 dpi is 28.35 px.
    double margins;
    // Left, top, width and height, measured from the corner of the printable area; hence -17, -21
    // for a page placed at the sheet's own corner.
    Placement expected;
};

TEST(PlacePage, WorkedValues) {
    const std::pair<int, int> printable{560, 800}, sheet{595, 842}, offset{17, 21};
    // "fill" takes the larger scale, 800/842, giving a width of 565.3 and a left edge of (560 -
    // 565.3) / 2 = -2.66, cut to -2 where rounding down would give -3. Margins of 50 mm leave no
    // room in 100 px, so the area is held at 1 px. Pages without width or height keep a zero size
    // and are centred.
    const PlaceCase cases[] = {
        {"fit", 595, 842, "fit", 72, 72, printable, sheet, offset, 0, {0, 3, 560, 792}},
        {"shrink", 595, 842, "shrink", 72, 72, printable, sheet, offset, 0, {0, 3, 560, 792}},
        {"none", 595, 842, "none", 72, 72, printable, sheet, offset, 0, {-17, -21, 595, 842}},
        {"none ignores margins",
         595,
         842,
         "none",
         72,
         72,
         printable,
         sheet,
         offset,
         10,
         {-17, -21, 595, 842}},
        {"fill truncates toward zero",
         595,
         842,
         "fill",
         72,
         72,
         printable,
         sheet,
         offset,
         0,
         {-2, 0, 565, 800}},
        {"fit with margins", 595, 842, "fit", 72, 72, printable, sheet, offset, 10, {28, 43, 503, 712}},
        {"small page shrink",
         144,
         72,
         "shrink",
         30,
         30,
         {240, 330},
         {250, 340},
         {5, 5},
         0,
         {90, 150, 60, 30}},
        {"small page fit", 144, 72, "fit", 30, 30, {240, 330}, {250, 340}, {5, 5}, 0, {0, 105, 240, 120}},
        {"unknown mode fits",
         144,
         72,
         "stretch",
         30,
         30,
         {240, 330},
         {250, 340},
         {5, 5},
         0,
         {0, 105, 240, 120}},
        {"uneven dpi", 72, 72, "none", 300, 600, printable, sheet, {0, 0}, 0, {0, 0, 300, 600}},
        {"margins larger than the area",
         72,
         72,
         "fit",
         72,
         72,
         {100, 100},
         {100, 100},
         {0, 0},
         50,
         {141, 141, 1, 1}},
        {"zero-width page", 0, 72, "fit", 72, 72, {100, 200}, {100, 200}, {0, 0}, 0, {50, 0, 0, 200}},
        {"empty page", 0, 0, "fill", 72, 72, {100, 200}, {100, 200}, {0, 0}, 0, {50, 100, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(place_page(c.w, c.h, c.scale, c.dpi_x, c.dpi_y, c.printable, c.sheet, c.offset, c.margins),
                  c.expected)
            << c.what;
}

}  // namespace
}  // namespace kestrel::printing
