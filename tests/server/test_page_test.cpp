/*
 * Pins down what a test print sends: the ZPL label, the ESC/POS receipt, the HTML page, the date
 * text, and the fields that go with each kind. The date is passed in as ready text, so whole
 * outputs can be compared byte for byte. Printer names are the varying input, and each format
 * treats them in its own way: hex escapes and a cut at 40 characters in ZPL, question marks and a
 * cut at 30 in the receipt, entities in HTML.
 */
#include "server/test_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/platform.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

const std::string DATE = "31.01.2025 14:05:09";

// Counts matches that don't overlap, going on after the end of each one. The part must not be
// empty, or the search would stay in place and never end.
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(TestLabel, ExactBytes) {
    // The label is UTF-8 text, which ^CI28 announces to the printer; the Cyrillic fields depend on
    // it.
    EXPECT_EQ(test_label_zpl("Zebra ZD421", DATE),
              "^XA^CI28^PW800^LL1200\n"
              "^FO40,40^A0N,60,60^FDVelmo Kestrel^FS\n"
              "^FO40,120^A0N,40,40^FDТестов етикет (ZPL)^FS\n"
              "^FO40,180^A0N,32,32^FDПринтер: Zebra ZD421^FS\n"
              "^FO40,230^A0N,32,32^FD31.01.2025 14:05:09^FS\n"
              "^FO40,300^BY3^BCN,120,Y,N,N^FDVELMO12345^FS\n"
              "^FO40,500^BQN,2,8^FDQA,https://velmo.example^FS\n"
              "^XZ\n");
}

TEST(TestLabel, LongNameKeepsFortyCharactersAndOneLabel) {
    std::string name;
    for (int i = 0; i < 45; ++i) name += "Ж";  // two bytes each: characters are counted, not bytes
    std::string label = test_label_zpl(name, DATE);
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "Ж";
    EXPECT_EQ(count(label, "^FDПринтер: " + forty + "^FS\n"), 1);
    EXPECT_EQ(count(label, "^XZ"), 1);
}

// A "^" or "~" in a printer name once ended the field and started a command of the name's own.
TEST(TestLabel, SpecialCharactersOfTheNameAreHexEscaped) {
    // ^FH turns on "_" plus two hex digits inside the field: "^" becomes _5E, "~" _7E and a line
    // break _0A. The underscore itself has to become _5F, or the text after it would be read as a
    // code. A name without such characters gets no ^FH, as the last case shows.
    struct {
        const char* name;
        const char* field;
    } cases[] = {
        {"Zebra^XZ", "^FO40,180^A0N,32,32^FH^FDПринтер: Zebra_5EXZ^FS\n"},
        {"a~JA_b", "^FO40,180^A0N,32,32^FH^FDПринтер: a_7EJA_5Fb^FS\n"},
        {"line\nbreak", "^FO40,180^A0N,32,32^FH^FDПринтер: line_0Abreak^FS\n"},
        {"Етикети", "^FO40,180^A0N,32,32^FDПринтер: Етикети^FS\n"},
    };
    for (auto& k : cases) {
        std::string label = test_label_zpl(k.name, DATE);
        EXPECT_EQ(count(label, k.field), 1) << label;
        EXPECT_EQ(count(label, "^XZ"), 1) << k.name;
        EXPECT_EQ(count(label, "~"), 0) << k.name;
    }
}

TEST(TestReceipt, ExactBytes) {
    // Lengths are given because some commands end in a zero byte, where a plain literal would
    // stop. "\x1b" and "a" are separate literals since "a" is a hex digit and would be drawn into
    // the escape.
    const std::string expected = std::string("\x1b@", 2) +
                                 std::string(
                                     "\x1b"
                                     "a\x01",
                                     3) +
                                 std::string("\x1d!\x11", 3) + "Velmo\n" + std::string("\x1d!\x00", 3) +
                                 "Kestrel\n\n" +
                                 std::string(
                                     "\x1b"
                                     "a\x00",
                                     3) +
                                 "Test receipt (ESC/POS)\n"
                                 "Printer: EPSON TM-T20\n"
                                 "31.01.2025 14:05:09\n"
                                 "--------------------------------\n"
                                 "Item 1                      1.00\n"
                                 "TOTAL                       1.00\n\n\n\n" +
                                 std::string("\x1dV\x00", 3);
    EXPECT_EQ(test_receipt_escpos("EPSON TM-T20", DATE), expected);
}

TEST(TestReceipt, CyrillicNameBecomesQuestionMarksCutToThirty) {
    std::string receipt = test_receipt_escpos("Касов апарат", DATE);
    // One question mark for each character, not each byte: 5 and 6 letters give 5 and 6 marks, and
    // the space stays.
    EXPECT_EQ(count(receipt, "Printer: ????? ??????\n"), 1);
    // Read as unsigned char, because with a signed char bytes from 0x80 up would be negative and
    // pass the check.
    for (unsigned char c : receipt) EXPECT_LT(c, 0x80);

    std::string long_name(35, 'x');
    EXPECT_EQ(count(test_receipt_escpos(long_name, DATE), "Printer: " + std::string(30, 'x') + "\n"), 1);
}

TEST(TestPageHtml, ContentInOrder) {
    // The page names the current system, so it is fixed for this one call and set to Linux before
    // an assertion can leave the test.
    app::set_current_os(app::Os::Windows);
    std::string html = test_page_html("HP <LaserJet> & Co", DATE, "Вграден");
    app::set_current_os(app::Os::Linux);
    const std::vector<std::string> parts = {
        "<h1>Velmo Kestrel</h1>", "<p>Тестова страница</p>",
        "<p>Принтер: <b>HP &lt;LaserJet&gt; &amp; Co</b><br>Дата: 31.01.2025 14:05:09<br>"
        "Начин на печат: Вграден<br>Система: Windows<br>Версия: 2.1.0</p>",
        "<p>Ако четеш това на хартия — печатът работи. Кирилица: АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЬЮЯ</p>",
        "<p>Velmo · velmo.example</p>"};
    // Each search starts behind the previous match, so a part that is present but out of order
    // fails too.
    std::size_t at = 0;
    for (const auto& part : parts) {
        auto found = html.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n---\n" << html;
        at = found + part.size();
    }
}

TEST(TestDate, LocalTimeWithZeros) {
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    // The fraction is dropped, not rounded: 9.75 seconds still show as 09.
    EXPECT_EQ(test_date(1738332309.75), "31.01.2025 14:05:09");
    EXPECT_EQ(test_date(0), "01.01.1970 00:00:00");
    {
        // POSIX zone text counts westward, so "EET-2" is two hours ahead of UTC and 14:05:09
        // becomes 16:05:09.
        test::ScopedEnv sofia("TZ", "EET-2");
        tzset();
        EXPECT_EQ(test_date(1738332309), "31.01.2025 16:05:09");
    }
    // TZ is "UTC" again after the inner block, but the C library may keep the other zone until
    // tzset reads it.
    tzset();
}

struct KindCase {
    std::string kind;
    std::string content_type;
    bool settings;
    std::string title;
    std::string kind_hint;
    std::string starts_with;
};

class TestPageKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(TestPageKinds, SubmissionFields) {
    const auto& c = GetParam();
    TestPage page = test_page(c.kind, "P1", "horizontal", "Автоматично", DATE);
    EXPECT_EQ(page.content_type, c.content_type);
    EXPECT_EQ(page.title, c.title);
    EXPECT_EQ(page.kind_hint, c.kind_hint);
    // Has to stop the test on a mismatch, since the next line dereferences the optional.
    ASSERT_EQ(page.settings.has_value(), c.settings);
    if (c.settings) EXPECT_EQ(*page.settings, (app::Json{{"orientation", "horizontal"}}));
    EXPECT_EQ(page.content.rfind(c.starts_with, 0), 0u) << page.content;
}

// Raw kinds carry a "raw" hint and no content type; the receipt alone has no settings, so the
// orientation is dropped for it. The "anything" case shows that an unknown kind gets the same HTML
// page as "pdf" instead of an error.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TestPageKinds,
    ::testing::Values(KindCase{"zpl", "", true, "Тестов етикет ZPL", "raw", "^XA^CI28"},
                      KindCase{"escpos", "", false, "Тестова бележка ESC/POS", "raw", "\x1b@"},
                      KindCase{"pdf", "text/html", true, "Тестова страница", "", "<!doctype html>"},
                      KindCase{"anything", "text/html", true, "Тестова страница", "", "<!doctype html>"}));

}  // namespace
}  // namespace kestrel::server
