/*
 * Checks how a page-range text becomes zero-based page indexes and how many pages a file counts
 * for. Raw data is counted by its end markers, a PDF by the pages its ranges select, so unreadable
 * input gives 1 for raw and 0 for PDF.
 */
#include "printing/pages.h"

#include <gtest/gtest.h>

#include "support/test_pdf.h"
#include "support/test_support.h"

namespace kestrel::printing {
namespace {

using test::TempDir;
using test::write_text;

// A repeated page keeps its first place: in "3,1-3" page 3 gives index 2, then the range adds 0
// and 1 and skips 2. A well-formed range past the end, such as 7-9 of 5, selects nothing.
TEST(SelectPages, FollowsTheRangesInOrder) {
    struct Case {
        int total;
        std::optional<std::string_view> pages;
        std::vector<int> expected;
    } cases[] = {
        {5, std::nullopt, {0, 1, 2, 3, 4}},
        {5, "", {0, 1, 2, 3, 4}},
        {5, "3,1-3", {2, 0, 1}},
        {5, "7-9", {}},
        {5, "0-2", {0, 1, 2, 3, 4}},  // the only pair is unusable: every page
        {5, "4-9", {3, 4}},
        {5, "2,2,2", {1}},
        {5, "1-99999999999", {0, 1, 2, 3, 4}},
        {0, "1-3", {}},
        {0, std::nullopt, {}},
    };
    for (auto& c : cases)
        EXPECT_EQ(select_pages(c.total, c.pages), c.expected)
            << c.total << " / " << c.pages.value_or("(none)");
}

TEST(CountPages, RawCountsLabelEnds) {
    TempDir dir;
    // In the first edge case the caret is the last byte of the first mebibyte and XZ opens the
    // second. In the overlapping case the second caret starts the marker, and the trailing XZ has
    // none, so the count is 1.
    struct Case {
        const char* what;
        std::string content;
        int expected;
    } cases[] = {
        {"three labels", "^XA^FDa^FS^XZ^XA^FDb^FS^XZ^XA^FDc^FS^XZ", 3},
        {"lower case marker", "^xa^fdone^fs^xz\n^XA^XZ", 2},
        {"no end marker", "plain ESC/POS bytes", 1},
        {"empty file", "", 1},
        // the file is read a mebibyte at a time: markers across the pieces' edges count once
        {"marker across a piece's edge",
         std::string((1 << 20) - 1, 'x') + "^XZ" + std::string((1 << 20) - 2, 'x') + "^xz", 2},
        {"overlapping carets at an edge", std::string((1 << 20) - 2, 'x') + "^^XZXZ", 1},
    };
    for (auto& c : cases) {
        auto file = dir.path() / "label.zpl";
        write_text(file, c.content);
        EXPECT_EQ(count_pages(file, "raw", "2-3"), c.expected) << c.what;  // the pages text is not used
    }
    EXPECT_EQ(count_pages(dir.path() / "missing.zpl", "raw"), 1);
}

TEST(CountPages, PdfCountsTheSelectedPages) {
    TempDir dir;
    auto file = dir.path() / "five.pdf";
    test::write_test_pdf(file, 5);
    EXPECT_EQ(count_pages(file), 5);
    // Pages 2, 3 and 4 exist in the five-page file and 10-12 do not, which leaves 3.
    EXPECT_EQ(count_pages(file, "pdf", "2-4, 10-12"), 3);
    EXPECT_EQ(count_pages(file, "pdf", "9"), 0);
}

TEST(CountPages, PdfThatDoesNotOpenCountsZero) {
    TempDir dir;
    auto broken = dir.path() / "broken.pdf";
    write_text(broken, "%PDF-1.4 not really a PDF");
    EXPECT_EQ(count_pages(broken), 0);
    EXPECT_EQ(count_pages(dir.path() / "missing.pdf"), 0);
}

}  // namespace
}  // namespace kestrel::printing
