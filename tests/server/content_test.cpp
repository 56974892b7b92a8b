/*
 * Tests how a job's content becomes a printable file: text is encoded into code pages, Base64 is
 * decoded, images, plain text and HTML are converted to PDF, and the prepare step chooses between
 * raw data and PDF. Converted files are opened again with QtPdf, rendered and measured in
 * millimetres, and some are also read with pdftotext. Some conversions run in the test's process
 * and others in a helper program with a time limit and cancelling. The prepare coroutine runs on a
 * loop of its own, with downloads from an HTTP server inside the test. The last test follows one
 * job through a PrinterServer and compares the order of its states.
 */
#include "server/content.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfSelection>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <ctime>
#include <regex>
#include <thread>

#include "app/jobs.h"
#include "server/codepages.h"
#include "server/convert_process.h"
#include "server/printer_server.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

using test::TempDir;

std::string fixture(const std::string& name) {
    return test::read_text(fs::path(KESTREL_TEST_FIXTURES) / "content" / name);
}

// ---- code pages ----------------------------------------------------------------------------------

struct EncodeCase {
    const char* encoding;
    const char* text;
    // A std::string and not a pointer, because UTF-16 output contains zero bytes.
    std::string bytes;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, GivesTheCodePagesBytes) {
    EXPECT_EQ(encode_text(GetParam().text, GetParam().encoding), GetParam().bytes);
}

// Several spellings lead to one code page: "866", "ibm866" and "cp866" give the same byte. Plain
// "utf-16" writes the byte order mark FF FE first, "utf-16-le" writes none. The UTF-16 literals
// state their length of 4, since they would otherwise end at the first zero byte, and the last one
// is split because the A after \xFE would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    CodePages, EncodeTest,
    ::testing::Values(EncodeCase{"utf-8", "^FDЖ^FS", "^FD\xD0\x96^FS"}, EncodeCase{"UTF8", "Ж", "\xD0\x96"},
                      EncodeCase{"cp866", "Жж", "\x86\xA6"},
                      EncodeCase{"cp866", "Ж€Ж", "\x86?\x86"},  // no euro sign in cp866
                      EncodeCase{"866", "Ж", "\x86"}, EncodeCase{"ibm866", "Ж", "\x86"},
                      EncodeCase{"cp1251", "Жж€", "\xC6\xE6\x88"}, EncodeCase{"windows-1251", "Ж", "\xC6"},
                      EncodeCase{"cp1251", "😀", "?"},  // one character, one "?"
                      EncodeCase{"cp1252", "€é", "\x80\xE9"}, EncodeCase{"cp1250", "ł", "\xB3"},
                      EncodeCase{"cp437", "é░", "\x82\xB0"}, EncodeCase{"cp850", "éÆ", "\x82\x92"},
                      EncodeCase{"cp852", "ł", "\x88"}, EncodeCase{"iso-8859-1", "é", "\xE9"},
                      EncodeCase{"latin1", "éЖ", "\xE9?"}, EncodeCase{"ISO_8859-2", "ł", "\xB3"},
                      EncodeCase{"iso8859-5", "Ж", "\xB6"}, EncodeCase{"koi8-r", "Жж", "\xF6\xD6"},
                      EncodeCase{"koi8_u", "ї", "\xA7"}, EncodeCase{"ascii", "aé", "a?"},
                      EncodeCase{"utf-16-le", "Aж", std::string("A\0\x36\x04", 4)},
                      EncodeCase{"utf-16", "A",
                                 std::string("\xFF\xFE"
                                             "A\0",
                                             4)}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CodePages, UnknownNameFails) {
    // The empty name is an error here too, and the message repeats the name exactly as given,
    // trailing blank included.
    for (const char* name : {"CP-866 ", "klingon", "cp99999", ""}) {
        try {
            encode_text("x", name);
            ADD_FAILURE() << name;
        } catch (const UnknownEncoding& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Непозната кодировка: ") + name);
        }
    }
}

TEST(CodePages, EveryTableDecodesAndEncodesBack) {
    const char* names[] = {
        "cp437",      "cp737",      "cp775",      "cp850",      "cp852",     "cp855",     "cp857",
        "cp858",      "cp860",      "cp861",      "cp862",      "cp863",     "cp865",     "cp866",
        "cp869",      "cp874",      "cp1250",     "cp1251",     "cp1252",    "cp1253",    "cp1254",
        "cp1255",     "cp1256",     "cp1257",     "cp1258",     "iso8859-1", "iso8859-2", "iso8859-3",
        "iso8859-4",  "iso8859-5",  "iso8859-6",  "iso8859-7",  "iso8859-8", "iso8859-9", "iso8859-10",
        "iso8859-13", "iso8859-14", "iso8859-15", "iso8859-16", "koi8-r",    "koi8-u",    "mac-cyrillic",
        "mac-roman"};
    for (const char* name : names) {
        ASSERT_TRUE(codec_name(name)) << name;
        // Going through all 256 bytes also shows that no two bytes of a table decode to the same
        // character: only one of them could come back.
        for (int b = 0; b < 256; ++b) {
            std::string byte(1, static_cast<char>(b));
            std::string text = decode_text(byte, name);
            if (text == "\xEF\xBF\xBD") continue;  // a byte the code page leaves undefined
            EXPECT_EQ(encode_text(text, name), byte) << name << " byte " << b;
        }
    }
}

TEST(CodePages, Cp1251DecodesCyrillic) {
    EXPECT_EQ(decode_text("\xC7\xE4\xF0\xE0\xE2\xE5\xE9", "cp1251"), "Здравей");
    // cp1251 leaves 0x98 undefined. It decodes to U+FFFD, written here as its three UTF-8 bytes,
    // which is the text the loop above skips.
    EXPECT_EQ(decode_text("\x98", "cp1251"), "\xEF\xBF\xBD");
}

// ---- base64 and encoding guesses -----------------------------------------------------------------

struct Base64Case {
    const char* text;
    const char* decoded;  // nullptr: fails
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, Decodes) {
    if (GetParam().decoded) {
        EXPECT_EQ(base64_decode(GetParam().text), GetParam().decoded);
    } else {
        EXPECT_THROW(base64_decode(GetParam().text), std::runtime_error);
    }
}

// Characters outside the alphabet are skipped, so line breaks, blanks and * change nothing, and
// complete padding ends the data. Seven characters need one "=" and six need two; anything less
// fails. One character beyond a multiple of 4 carries just 6 bits, too few for a byte, so no
// padding could repair it.
INSTANTIATE_TEST_SUITE_P(Cases, Base64Test,
                         ::testing::Values(Base64Case{"SGVsbG8=", "Hello"},
                                           Base64Case{"SGVs\r\nbG8=\n", "Hello"},
                                           Base64Case{" SG Vs*bG8= ", "Hello"},
                                           Base64Case{"SGVsbA==", "Hell"},
                                           Base64Case{"SGVsbG8=ignored after the padding", "Hello"},
                                           Base64Case{"SGVsbGFh", "Hellaa"}, Base64Case{"", ""},
                                           Base64Case{"SGVsbG8", nullptr},  // missing padding
                                           Base64Case{"SGVsbA=", nullptr},  // half the padding
                                           Base64Case{"SGVsb", nullptr},    // one character too many
                                           Base64Case{"Q", nullptr}));

TEST(Base64, MessagesSayWhatIsWrong) {
    try {
        base64_decode("SGVsb");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Невалидни Base64 данни: броят на знаците (5) не може да е с 1 повече от кратно на 4");
    }
    try {
        // Seven characters are a possible length, 3 more than a multiple of 4, so the message
        // speaks of the padding and not of the count.
        base64_decode("SGVsbG8");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Невалидни Base64 данни: липсва допълване със „=“");
    }
}

TEST(GuessEncoding, Utf8OnlyWhenAllOfItIsValid) {
    EXPECT_EQ(guess_encoding("plain ascii"), "utf-8");
    EXPECT_EQ(guess_encoding("Здравей"), "utf-8");
    EXPECT_EQ(guess_encoding(""), "utf-8");
    EXPECT_EQ(guess_encoding("\xC7\xE4\xF0\xE0\xE2\xE5\xE9"), "cp1251");
    // One invalid byte is enough to read the whole text as cp1251, even after valid UTF-8.
    EXPECT_EQ(guess_encoding("Здравей\xFF"), "cp1251");
}

// ---- fonts ----------------------------------------------------------------------------------------

TEST(FindUnicodeFonts, FirstFolderWithItsRegularFileWinsAndFillsMissingStyles) {
    TempDir a, b, c;
    test::write_text(a.path() / "bold.ttf", "x");  // a bold file alone does not count
    test::write_text(b.path() / "reg.ttf", "x");
    test::write_text(b.path() / "bold.ttf", "x");
    test::write_text(c.path() / "reg.ttf", "x");
    std::vector<FontFolder> table = {
        {a.path(), "reg.ttf", "bold.ttf", "it.ttf", "bi.ttf"},
        {b.path(), "reg.ttf", "bold.ttf", "it.ttf", "bi.ttf"},
        {c.path(), "reg.ttf", "bold.ttf", "it.ttf", "bi.ttf"},
    };
    auto fonts = find_unicode_fonts(table);
    ASSERT_TRUE(fonts);
    // b wins over c by its place in the table. Missing styles get the regular file, BI too
    // although b has a bold one, so all four keys are present.
    EXPECT_EQ(*fonts, (Fonts{{"", b.path() / "reg.ttf"},
                             {"B", b.path() / "bold.ttf"},
                             {"I", b.path() / "reg.ttf"},
                             {"BI", b.path() / "reg.ttf"}}));
    EXPECT_FALSE(find_unicode_fonts({table[0]}));
    EXPECT_FALSE(find_unicode_fonts({}));
}

TEST(FindUnicodeFonts, FindsDejaVuOnThisSystem) {
    // Without an argument the search uses the program's own table, so the result depends on the
    // fonts installed on this machine.
    auto fonts = find_unicode_fonts();
    ASSERT_TRUE(fonts) << "fonts-dejavu-core is needed";
    EXPECT_EQ(fonts->at("").filename(), "DejaVuSans.ttf");
    EXPECT_EQ(fonts->size(), 4u);
}

// ---- converting -----------------------------------------------------------------------------------

// A converted PDF read back with QtPdf.
class Pdf {
  public:
    // A failed load is reported but the object is still built, so later checks run on a document
    // that did not load.
    explicit Pdf(const fs::path& path) {
        EXPECT_EQ(doc_.load(QString::fromStdString(path.string())), QPdfDocument::Error::None) << path;
    }
    int pages() const { return doc_.pageCount(); }
    QSizeF size(int page = 0) const { return doc_.pagePointSize(page); }
    QString text(int page = 0) { return doc_.getAllText(page).text(); }
    // The page at `scale` pixels per point.
    QImage render(int page = 0, double scale = 2) {
        QSize pixels = (size(page) * scale).toSize();
        QImage rendered = doc_.render(page, pixels);  // transparent where nothing is drawn
        QImage paper(rendered.size(), QImage::Format_RGB32);
        // Without white paper below, pixels where nothing was drawn would have the value 0, and
        // dark_pixels would count them as black.
        paper.fill(Qt::white);
        // The temporary painter is destroyed at the end of the statement, so painting is finished
        // before the image is returned.
        QPainter(&paper).drawImage(0, 0, rendered);
        return paper;
    }

  private:
    QPdfDocument doc_;
};

// 2 pixels per point × 72 points per inch / 25.4 mm per inch is about 5.67 pixels per mm. It fits
// only pages rendered with the default scale.
constexpr double PX_PER_MM = 2 * 72 / 25.4;  // at render scale 2

// Pixels clearly darker than white inside a rectangle given in millimetres.
int dark_pixels(const QImage& page, double x0_mm, double y0_mm, double x1_mm, double y1_mm) {
    int count = 0;
    // Cut to the page, so a rectangle of the full 210 × 297 mm does not read pixels outside the
    // image. The far edges are exclusive.
    int x0 = std::max(0, int(x0_mm * PX_PER_MM)), x1 = std::min(page.width(), int(x1_mm * PX_PER_MM));
    int y0 = std::max(0, int(y0_mm * PX_PER_MM)), y1 = std::min(page.height(), int(y1_mm * PX_PER_MM));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (qGray(page.pixel(x, y)) < 160) ++count;
    return count;
}

void expect_a4(Pdf& pdf) {
    // A4 is 210 × 297 mm, which is 595.3 × 841.9 points; one point of slack allows for rounding.
    for (int i = 0; i < pdf.pages(); ++i) {
        EXPECT_NEAR(pdf.size(i).width(), 595.3, 1) << i;
        EXPECT_NEAR(pdf.size(i).height(), 841.9, 1) << i;
    }
}

class ConvertTest : public ::testing::Test {
  protected:
    // By default each conversion of a test writes the same out.pdf, replacing the one before it.
    fs::path out(const std::string& name = "out.pdf") const { return dir_.path() / name; }
    // Passing std::nullopt as the fonts plays a system without a Unicode font.
    Pdf convert(std::string_view content, std::string_view type,
                const std::optional<Fonts>& fonts = unicode_fonts()) {
        convert_to_pdf(content, type, out(), fonts);
        // Built directly in the return statement: QPdfDocument can be neither copied nor moved, so
        // a named local Pdf could not be returned.
        return Pdf(out());
    }
    std::string lines(int n) {
        std::string text;
        // Every line ends with a newline, the last one too, so lines(44) also shows that a final
        // newline does not open another page.
        for (int i = 1; i <= n; ++i) text += "Line " + std::to_string(i) + "\n";
        return text;
    }
    TempDir dir_;
};

struct ImageCase {
    const char* name;
    const char* format;
    QImage::Format pixels;
    QRgb colour;
};

class ConvertImageTest : public ConvertTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ConvertImageTest, OnePageOfThePixelSizeInPoints) {
    QImage image(40, 30, GetParam().pixels);
    // An indexed image takes its colours from a table: the colour becomes entry 0, and fill(0)
    // points each pixel at it.
    if (GetParam().pixels == QImage::Format_Indexed8) {
        image.setColorTable({GetParam().colour});
        image.fill(0);
    } else {
        // fromRgba keeps the alpha value; a QColor made straight from the QRgb would be opaque and
        // png_alpha would test nothing.
        image.fill(QColor::fromRgba(GetParam().colour));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Qt writes tiff and webp through extra image plugins, so this also fails where they are not
    // installed.
    ASSERT_TRUE(QImageWriter(&buffer, GetParam().format).write(image)) << GetParam().format;

    // The subtype is made up on purpose: the format has to be found from the bytes. One pixel
    // becomes one point, so 40 × 30 pixels give a page of 40 × 30 points.
    Pdf pdf = convert(std::string_view(bytes.constData(), bytes.size()), "image/whatever");
    ASSERT_EQ(pdf.pages(), 1);
    EXPECT_EQ(test::read_text(out()).find("/DCTDecode"), std::string::npos) << "stored with loss (JPEG)";
    EXPECT_DOUBLE_EQ(pdf.size().width(), 40);
    EXPECT_DOUBLE_EQ(pdf.size().height(), 30);
    // The image fills the page: its colour at the centre and in the corners (alpha dropped).
    QImage page = pdf.render(0, 1);
    // The tolerance of 12 leaves room for formats that alter colours slightly when the sample is
    // written. For png_alpha the full colour is expected: blended onto white with alpha 40 of 255,
    // its red of 30 would come out near 220.
    for (QPoint p : {QPoint(20, 15), QPoint(1, 1), QPoint(38, 28)}) {
        QRgb got = page.pixel(p);
        EXPECT_NEAR(qRed(got), qRed(GetParam().colour), 12) << p.x() << "," << p.y();
        EXPECT_NEAR(qGreen(got), qGreen(GetParam().colour), 12);
        EXPECT_NEAR(qBlue(got), qBlue(GetParam().colour), 12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ConvertImageTest,
    ::testing::Values(ImageCase{"png", "png", QImage::Format_RGB32, qRgb(200, 30, 30)},
                      ImageCase{"png_alpha", "png", QImage::Format_ARGB32, qRgba(30, 160, 30, 40)},
                      ImageCase{"png_palette", "png", QImage::Format_Indexed8, qRgb(20, 20, 180)},
                      ImageCase{"png_grey", "png", QImage::Format_Grayscale8, qRgb(90, 90, 90)},
                      ImageCase{"png_16bit", "png", QImage::Format_RGBA64, qRgb(180, 100, 20)},
                      ImageCase{"jpeg", "jpeg", QImage::Format_RGB32, qRgb(30, 30, 200)},
                      ImageCase{"bmp", "bmp", QImage::Format_RGB32, qRgb(250, 200, 0)},
                      ImageCase{"tiff", "tiff", QImage::Format_RGB32, qRgb(0, 200, 200)},
                      ImageCase{"webp", "webp", QImage::Format_RGB32, qRgb(200, 0, 200)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConvertTest, AnimatedImageGivesItsFirstFrame) {
    std::string gif = fixture("red_then_blue.gif");
    Pdf pdf = convert(gif, "image/gif");
    ASSERT_EQ(pdf.pages(), 1);
    EXPECT_DOUBLE_EQ(pdf.size().width(), 4);
    EXPECT_DOUBLE_EQ(pdf.size().height(), 3);
    // At scale 4 the page of 4 × 3 points is 16 × 12 pixels, so (8, 6) is its centre.
    QRgb centre = pdf.render(0, 4).pixel(8, 6);
    EXPECT_GT(qRed(centre), 200);
    EXPECT_LT(qBlue(centre), 60);
}

TEST_F(ConvertTest, ContentThatIsNoImageFails) {
    try {
        convert_to_pdf("this is not an image", "image/png", out());
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the reason after it open.
        EXPECT_EQ(std::string(e.what()).rfind("Изображението не се разчита: ", 0), 0u) << e.what();
    }
}

TEST_F(ConvertTest, PlainTextPagesHold44LinesOf6mm) {
    // 44 lines of 6 mm take 264 mm. With 10 mm above and 20 mm below that is 294 of the 297 mm,
    // while a 45th line would need 300.
    for (auto [count, pages] :
         std::initializer_list<std::pair<int, int>>{{1, 1}, {44, 1}, {45, 2}, {88, 2}, {89, 3}}) {
        Pdf pdf = convert(lines(count), "text/plain");
        EXPECT_EQ(pdf.pages(), pages) << count << " lines";
        expect_a4(pdf);
    }
    // Empty content without a type still gives a document with a page.
    Pdf empty = convert("", "");
    EXPECT_EQ(empty.pages(), 1);
}

TEST_F(ConvertTest, PlainTextKeepsToItsMarginsAndWrapsLongLines) {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "word" + std::to_string(i) + " ";
    // 400 letters without a blank can only be broken inside the word, which puts the right margin
    // to the test.
    text += "\n" + std::string(400, 'x') + "\n" + lines(60);
    Pdf pdf = convert(text, "text/plain");
    ASSERT_EQ(pdf.pages(), 2);
    QImage page = pdf.render(0);
    // The text area begins at 10 mm and ends at 200 mm across and 277 mm down. The limits here
    // stay half a millimetre away from it, so soft glyph edges do not count.
    EXPECT_EQ(dark_pixels(page, 0, 0, 210, 9.5), 0) << "top margin";
    EXPECT_EQ(dark_pixels(page, 0, 0, 9.5, 297), 0) << "left margin";
    EXPECT_EQ(dark_pixels(page, 200.5, 0, 210, 297), 0) << "right margin";
    EXPECT_EQ(dark_pixels(page, 0, 277.5, 210, 297), 0) << "page break 20 mm above the bottom";
    // The long paragraph went on in a second line 6 mm below the first, and the last line is full.
    EXPECT_GT(dark_pixels(page, 10, 16, 100, 22), 50);
    EXPECT_GT(dark_pixels(page, 10, 271, 100, 277), 50);
    QString first = pdf.text(0);
    EXPECT_TRUE(first.contains("word0")) << first.toStdString();
    EXPECT_TRUE(first.contains("word79"));
    EXPECT_TRUE(pdf.text(1).contains("Line 60"));
}

TEST_F(ConvertTest, CyrillicTextIsReallyDrawn) {
    Pdf a = convert("Жжжж Шшшш Ъъъъ", "");
    QImage first = a.render();
    // The first line of text lies between 10 and 16 mm from the top.
    EXPECT_GT(dark_pixels(first, 10, 10, 200, 16), 100);
    EXPECT_TRUE(a.text().contains(QString::fromUtf8("Жжжж Шшшш"))) << a.text().toStdString();
    // Other letters give other shapes: not the same box for every character.
    Pdf b = convert("Юююю Щщщщ Ффффф", "");
    EXPECT_NE(first, b.render());
}

TEST_F(ConvertTest, Windows1251TextIsReadAsCyrillic) {
    // "Здравей, свят!" in cp1251. The bytes are not valid UTF-8 and no charset is given, so this
    // works through the encoding guess.
    Pdf pdf = convert("\xC7\xE4\xF0\xE0\xE2\xE5\xE9, \xF1\xE2\xFF\xF2!", "text/plain");
    EXPECT_TRUE(pdf.text().contains(QString::fromUtf8("Здравей, свят!"))) << pdf.text().toStdString();
}

TEST_F(ConvertTest, WithoutUnicodeFontsLatinTextUsesHelvetica) {
    // Helvetica is one of the standard PDF fonts and its Latin letters include é, so no font file
    // is needed.
    Pdf pdf = convert("Plain Latin text, café", "text/plain", std::nullopt);
    EXPECT_EQ(pdf.pages(), 1);
    EXPECT_GT(dark_pixels(pdf.render(), 10, 10, 200, 16), 100);
}

TEST_F(ConvertTest, WithoutUnicodeFontsCyrillicFails) {
    // Plain text and HTML are laid out differently but must fail with the same message. It names
    // the first character that cannot be written: "Hello " passes and З is next.
    for (const char* type : {"text/plain", "text/html"}) {
        try {
            convert_to_pdf("Hello Здравей", type, out(), std::nullopt);
            ADD_FAILURE() << type;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Знакът „З“ (U+0417) не може да се изпише: няма Unicode шрифт, а шрифтът Helvetica има "
                      "само латиница");
        }
    }
}

TEST_F(ConvertTest, HtmlOfTheProgramsOwnPages) {
    Pdf pdf = convert("<h1>Тестова страница</h1><p>Принтерът <b>работи</b>.<br>Втори ред</p>", "text/html");
    ASSERT_EQ(pdf.pages(), 1);
    expect_a4(pdf);
    QString text = pdf.text();
    EXPECT_TRUE(text.contains(QString::fromUtf8("Тестова страница"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8("Втори ред")));
    QImage page = pdf.render();
    EXPECT_EQ(dark_pixels(page, 0, 0, 210, 9.5), 0);
    EXPECT_EQ(dark_pixels(page, 0, 0, 9.5, 297), 0);
    EXPECT_GT(dark_pixels(page, 10, 10, 200, 30), 200);
}

TEST_F(ConvertTest, LongHtmlFlowsOntoPagesWithinTheMargins) {
    std::string html;
    for (int i = 0; i < 150; ++i) html += "<p>Абзац номер " + std::to_string(i) + "</p>";
    // The type carries a parameter here, so text/html has to be recognised in spite of what
    // follows it.
    Pdf pdf = convert(html, "text/html; charset=utf-8");
    // Just a lower bound, as the exact number depends on the font's size and the paragraph
    // spacing.
    ASSERT_GE(pdf.pages(), 2);
    expect_a4(pdf);
    for (int i = 0; i < pdf.pages(); ++i) {
        QImage page = pdf.render(i);
        EXPECT_EQ(dark_pixels(page, 0, 0, 210, 9.5), 0) << i;
        EXPECT_EQ(dark_pixels(page, 0, 277.5, 210, 297), 0) << i;
    }
    // The last paragraph stands on the last page, so nothing was cut off at the end.
    EXPECT_TRUE(pdf.text(pdf.pages() - 1).contains("149"));
}

TEST_F(ConvertTest, PreAndCodeUseTheUnicodeFamily) {
    convert_to_pdf("<p>Текст</p><pre>Код на ред</pre><p><code>още код</code></p>", "text/html", out());
    std::string bytes = test::read_text(out());
    // Font names stand readable in the PDF, so a search in the bytes finds them. Qt's own style
    // for pre and code asks for a monospace family, which the conversion has to replace.
    EXPECT_NE(bytes.find("DejaVuSans"), std::string::npos);
    EXPECT_EQ(bytes.find("Mono"), std::string::npos) << "a monospace font was used";
    EXPECT_EQ(bytes.find("Courier"), std::string::npos);
}

TEST_F(ConvertTest, PreStartsLowerThanAParagraph) {
    // The same letter after a paragraph without margins; as `pre` it gets 12 pt of room above.
    auto top_of_second_line = [&](const std::string& second) {
        Pdf pdf = convert("<p style='margin:0'>A</p>" + second, "text/html");
        QImage page = pdf.render();
        std::vector<int> band_starts;
        // A band is a run of pixel rows that hold something dark. Two letters "A" below each other
        // give two bands, and as the letters are equal, the distance between the band starts is
        // the distance between the lines.
        bool inside = false;
        for (int y = 0; y < page.height(); ++y) {
            bool dark = false;
            for (int x = 0; x < page.width() && !dark; ++x) dark = qGray(page.pixel(x, y)) < 160;
            if (dark && !inside) band_starts.push_back(y);
            inside = dark;
        }
        EXPECT_EQ(band_starts.size(), 2u);
        return band_starts.size() == 2 ? (band_starts[1] - band_starts[0]) / PX_PER_MM : 0.0;
    };
    double paragraph = top_of_second_line("<p style='margin:0'>A</p>");
    // Only the bottom margin is cleared, so the room above the pre remains as the difference to
    // the paragraph.
    double pre = top_of_second_line("<pre style='margin-bottom:0'>A</pre>");
    EXPECT_GT(paragraph, 3);
    // 12 points are 12 × 25.4 / 72 = 4.23 mm.
    EXPECT_NEAR(pre - paragraph, 12 * 25.4 / 72, 0.5);
}

TEST_F(ConvertTest, HtmlUsesOnlyImagesCarriedInIt) {
    QImage red(20, 20, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    // The file really exists, so finding no red later means that it was not loaded, and not that
    // it was missing.
    fs::path file = dir_.path() / "red.png";
    ASSERT_TRUE(red.save(QString::fromStdString(file.string())));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");

    auto red_pixels = [](QImage page) {
        int n = 0;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x)
                if (qRed(page.pixel(x, y)) > 200 && qGreen(page.pixel(x, y)) < 60) ++n;
        return n;
    };
    std::string local = "<p>x</p><img src='file://" + file.string() + "' width=100 height=100><img src='" +
                        file.string() + "'>";
    EXPECT_EQ(red_pixels(convert(local, "text/html").render()), 0) << "a file of this computer was read";
    std::string carried = "<p>x</p><img src='data:image/png;base64," + png.toBase64().toStdString() + "'>";
    EXPECT_GT(red_pixels(convert(carried, "text/html").render()), 100);
}

// What poppler's pdftotext extracts: an outside reader of the text, besides QtPdf.
std::string pdftotext(const fs::path& pdf) {
    fs::path text = pdf.parent_path() / "extracted.txt";
    // -enc UTF-8 makes the output independent of the locale, and the quotes let the paths contain
    // blanks.
    std::string command = "pdftotext -enc UTF-8 '" + pdf.string() + "' '" + text.string() + "'";
    // A missing pdftotext also gives a status other than 0, so these tests need poppler's tools
    // installed.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return test::read_text(text);
}

TEST_F(ConvertTest, PlainTextEmbedsASubsetWhoseTextCanBeExtracted) {
    std::string text =
        "Здравей, свят! Ѐ Ђ Ѓ Љ Њ Ћ Џ\nPlain Latin: café, naïve, ß — “quotes” €\n\nΕλληνικά 123\n";
    convert_to_pdf(text, "text/plain", out());
    std::string bytes = test::read_text(out());
    // FontFile2 holds an embedded TrueType font. ToUnicode, tested next, maps its glyph numbers
    // back to characters; a reader needs it to copy or search the text.
    EXPECT_NE(bytes.find("/FontFile2"), std::string::npos) << "the font is not embedded";
    EXPECT_NE(bytes.find("/ToUnicode"), std::string::npos);
    EXPECT_LT(bytes.size(), 60'000u) << "the whole font was embedded, not its subset";
    std::string extracted = pdftotext(out());
    for (const char* line :
         {"Здравей, свят! Ѐ Ђ Ѓ Љ Њ Ћ Џ", "Plain Latin: café, naïve, ß — “quotes” €", "Ελληνικά 123"})
        EXPECT_NE(extracted.find(line), std::string::npos) << line << " in:\n" << extracted;
    Pdf pdf(out());
    EXPECT_GT(dark_pixels(pdf.render(), 10, 10, 100, 16), 100);
}

TEST_F(ConvertTest, TabsMoveToStopsOfEightBlanks) {
    // "a\tb" puts b where eight blanks would: the same place as "a" plus seven blanks.
    auto first_dark_column_of_b = [&](const std::string& text) {
        Pdf pdf = convert(text, "text/plain");
        QImage page = pdf.render();
        for (int x = int(20 * PX_PER_MM); x < page.width(); ++x)
            for (int y = int(10 * PX_PER_MM); y < int(16 * PX_PER_MM); ++y)
                if (qGray(page.pixel(x, y)) < 160) return x;
        return -1;
    };
    int tab = first_dark_column_of_b("aaaaaaaaa\tb");
    EXPECT_GT(tab, 0);
    // Nine letters are one past the stop at 8, so the tab goes on to 16, which is seven blanks
    // further. The 2 pixels allowed are about a third of a millimetre.
    EXPECT_NEAR(tab, first_dark_column_of_b("aaaaaaaaa       b"), 2);
}

TEST_F(ConvertTest, TextThatNeedsShapingStillComesOut) {
    // Right-to-left, combining marks and characters the font lacks go through Qt's layout.
    for (const char* text : {"שלום עולם abc", "e\xCC\x81 combining", "漢字 and Latin"}) {
        convert_to_pdf(text, "text/plain", out());
        Pdf pdf(out());
        EXPECT_EQ(pdf.pages(), 1) << text;
        // Looks only for the last word, the part after the last blank, which is Latin in all three
        // texts. How the shaped part is extracted is left open.
        EXPECT_NE(pdftotext(out()).find(std::string(text).substr(std::string(text).rfind(' ') + 1)),
                  std::string::npos)
            << text;
    }
}

QByteArray png_of(int width, int height, QImage::Format format = QImage::Format_RGB32) {
    QImage image(width, height, format);
    // A single colour compresses to very little, so even large samples stay small as files.
    image.fill(0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST_F(ConvertTest, ImageLargerThanItsCeilingFailsBeforeDecoding) {
    // One bit per pixel keeps the sample itself at about 4 MB, though its 5600 × 5600 = 31,360,000
    // pixels are more than three times the limit set below.
    QByteArray png = png_of(5600, 5600, QImage::Format_Mono);
    ImageLimits limits;
    limits.max_pixels = 10'000'000;
    try {
        convert_to_pdf(std::string_view(png.constData(), png.size()), "image/png", out(), unicode_fonts(),
                       limits);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Изображението е твърде голямо: 5600 × 5600 точки, а най-много са 10 мегапиксела");
    }
    // The refusal comes before anything is written, so no partial PDF stays behind.
    EXPECT_FALSE(fs::exists(out()));
    // The setting may be a fraction: 2.5 megapixels are 2,500,000 pixels. A value that is not a
    // number leaves the default.
    EXPECT_EQ(image_limits(Json{{"image_max_megapixels", 2.5}}).max_pixels, 2'500'000u);
    EXPECT_EQ(image_limits(Json{{"image_max_megapixels", "x"}}).max_pixels, ImageLimits{}.max_pixels);
}

TEST_F(ConvertTest, ImagesShareTheTotalCeilingWithoutStarving) {
    // A total that holds one image at a time: every conversion still ends, one after the other.
    QByteArray png = png_of(40, 30);
    ImageLimits limits;
    // Exactly one 40 × 30 image, 1200 pixels, so two conversions can never hold their share at the
    // same time and the threads must take turns.
    limits.total_pixels = 40 * 30;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Every conversion gets a file of its own, as the threads write at the same time.
                fs::path file = out("img" + std::to_string(t) + "_" + std::to_string(i) + ".pdf");
                convert_to_pdf(std::string_view(png.constData(), png.size()), "image/png", file,
                               unicode_fonts(), limits);
                if (fs::file_size(file) > 0) ++done;
            }
        });
    // A conversion that never got its share would hang the test here, before the count of 4 × 5 =
    // 20 is compared.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done, 20);
}

// ---- conversions in the helper process ------------------------------------------------------------

class ConvertInHelperTest : public ConvertTest {
  protected:
    ConvertJob job(std::string_view html) {
        ConvertJob j;
        j.content = html;
        j.content_type = "text/html";
        j.output = out();
        j.fonts = unicode_fonts();
        // The helper is expected in the same folder as the main program.
        j.converter = fs::path(KESTREL_EXECUTABLE).parent_path() / "velmo-kestrel-convert";
        return j;
    }
    // The text the conversion fails with, and how long it took.
    std::pair<std::string, double> failure(const ConvertJob& j) {
        auto start = std::chrono::steady_clock::now();
        // Stays empty when the conversion succeeds, so a test that expects a message then fails on
        // the comparison.
        std::string text;
        try {
            convert_in_bounds(j);
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
        return {text, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }
    std::string deep_tables() {
        std::string html;
        // Each table opens inside the cell of the one before it and none is closed. The time limit
        // and cancelling tests need content whose layout is still running after a few hundred
        // milliseconds.
        for (int i = 0; i < 40; ++i) html += "<table><tr><td>x";
        return html;
    }
};

TEST_F(ConvertInHelperTest, ConvertsHtmlAsThisProcessWould) {
    // Checked first, so that a helper that was not built is reported as such and not as a failed
    // conversion.
    ASSERT_TRUE(fs::exists(job("").converter));
    convert_in_bounds(job("<h1>Тестова страница</h1><p>Втори ред</p>"));
    Pdf pdf(out());
    ASSERT_EQ(pdf.pages(), 1);
    expect_a4(pdf);
    EXPECT_TRUE(pdf.text().contains(QString::fromUtf8("Тестова страница"))) << pdf.text().toStdString();
    // concat adds the suffix without a separator, which gives out.pdf.in.
    EXPECT_FALSE(fs::exists(fs::path(out()).concat(".in"))) << "the helper's input stayed behind";
}

TEST_F(ConvertInHelperTest, HelpersFailureTextReachesTheJob) {
    ConvertJob j = job("Hello Здравей");
    j.fonts = std::nullopt;
    // The same text as for a conversion in this process, so callers need not know where it ran.
    EXPECT_EQ(failure(j).first,
              "Знакът „З“ (U+0417) не може да се изпише: няма Unicode шрифт, а шрифтът Helvetica има само "
              "латиница");
}

TEST_F(ConvertInHelperTest, ConversionPastItsTimeLimitOrCancelledIsKilled) {
    std::string html = deep_tables();
    ConvertJob j = job(html);
    j.time_limit = std::chrono::milliseconds(300);
    auto [text, took] = failure(j);
    EXPECT_EQ(text, "Превръщането в PDF не завърши за 0.3 с и беше спряно (настройката convert_timeout)");
    // A loose bound for slow machines; it only has to show that the conversion was stopped and not
    // waited for.
    EXPECT_LT(took, 5);

    // Raised to a minute so that only cancelling can end the second run. canceled turns true 200
    // ms after it is set up.
    j.time_limit = std::chrono::seconds(60);
    auto asked = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    j.canceled = [asked] { return std::chrono::steady_clock::now() > asked; };
    std::tie(text, took) = failure(j);
    EXPECT_EQ(text, "Превръщането в PDF е прекъснато");
    EXPECT_LT(took, 5);
    EXPECT_EQ(convert_time_limit(Json{{"convert_timeout", 2}}), std::chrono::seconds(2));
    // Without the setting, the limit is 60 seconds.
    EXPECT_EQ(convert_time_limit(Json::object()), std::chrono::seconds(60));
}

TEST_F(ConvertTest, UnwritableOutputFails) {
    // The folder "missing" does not exist, and the conversion must fail rather than create it.
    EXPECT_THROW(convert_to_pdf("text", "", dir_.path() / "missing" / "out.pdf"), std::runtime_error);
}

// ---- preparing ------------------------------------------------------------------------------------

std::string sample_pdf() {
    // The result is returned as bytes, so nothing depends on the file once dir goes out of scope.
    TempDir dir;
    convert_to_pdf("sample", "", dir.path() / "s.pdf");
    return test::read_text(dir.path() / "s.pdf");
}

// Tests look for 30 × 20 as the page size in points, which tells an image page from an A4 page of
// text.
std::string sample_png(int w = 30, int h = 20) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(10, 120, 240));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

class PrepareTest : public ::testing::Test {
  protected:
    // Preparing does not create the cache folder itself; a test below relies on the failure when
    // it is missing.
    void SetUp() override { fs::create_directories(cache()); }
    fs::path cache() const { return data_.root() / "cache"; }

    // The callbacks and the pool pointer refer to the fixture, so a context must not outlive the
    // test.
    PrepareContext context(std::int64_t id = 5, Json config = Json::object()) {
        PrepareContext ctx;
        ctx.job_id = id;
        ctx.config = std::move(config);
        ctx.pool = &pool_;
        ctx.cache_dir = cache();
        ctx.fonts = unicode_fonts();
        // Waits between download attempts are counted in this unit; one millisecond keeps the
        // retries short.
        ctx.backoff_unit = std::chrono::milliseconds(1);
        ctx.update = [this](std::int64_t, const Json& fields) { changes_.push_back(fields); };
        ctx.soon_update = [this](std::int64_t, const Json& fields) {
            // Preparing may report from a worker thread of the pool, so this list needs the lock.
            // The tests read it after the work has ended.
            std::lock_guard lock(mutex_);
            handed_.push_back(fields);
        };
        return ctx;
    }

    Prepared run(PrepareContext ctx, Json request) {
        net::io_context io;
        // use_future stores the result or the exception, and done.get() rethrows the latter, so a
        // test can put EXPECT_THROW around run. As io.run() returns only when the coroutine has
        // ended, get() does not wait.
        auto done = net::co_spawn(io, prepare(std::move(ctx), std::move(request)), net::use_future);
        io.run();
        return done.get();
    }

    // The folder need not exist before a first copy is kept, so its absence means none. The order
    // of the paths is not defined.
    std::vector<fs::path> kept() const {
        std::vector<fs::path> out;
        fs::path dir = data_.data() / "Отпечатани";
        if (fs::exists(dir))
            for (auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
        return out;
    }

    test::IsolatedData data_;
    WorkerPool pool_;
    std::vector<Json> changes_;
    std::mutex mutex_;
    std::vector<Json> handed_;
};

struct KindCase {
    const char* name;
    std::string content;
    const char* content_type;
    const char* kind;
    const char* prepared;  // "raw", "pdf" (stored unchanged), "text", "html" or "image" (converted)
};

class PrepareKindTest : public PrepareTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(PrepareKindTest, DecidesTheKind) {
    KindCase c = GetParam();
    // Samples are made here: making a PDF needs the test's GUI application.
    if (c.content == "<sample pdf>") c.content = sample_pdf();
    if (c.content == "<sample png>") c.content = sample_png();
    Prepared p = prepare_content(context(), c.content, c.content_type, c.kind);
    std::string prepared = c.prepared;
    EXPECT_EQ(p.kind, prepared == "raw" ? "raw" : "pdf");
    // Files are named by job id, 5 by default here, and by the kind that was decided.
    EXPECT_EQ(p.file, cache() / (prepared == "raw" ? "5.raw" : "5.pdf"));
    // The size of the content that came in, not of the PDF made from it.
    EXPECT_EQ(p.size, c.content.size());
    std::string stored = test::read_text(p.file);
    if (prepared == "raw" || prepared == "pdf") {
        EXPECT_EQ(stored, c.content);
        return;
    }
    ASSERT_TRUE(stored.starts_with("%PDF-"));
    Pdf pdf(p.file);
    ASSERT_EQ(pdf.pages(), 1);
    if (prepared == "image") {
        EXPECT_EQ(pdf.size(), QSizeF(30, 20));
    } else {
        expect_a4(pdf);
        if (prepared == "html") {
            EXPECT_TRUE(pdf.text().contains("Hi")) << pdf.text().toStdString();
            // As HTML the tags must be interpreted; the same content given as text, tested below,
            // must show them as written.
            EXPECT_FALSE(pdf.text().contains("<b>"));
        }
        if (prepared == "text" && c.content == "<b>Hi</b>") {
            EXPECT_TRUE(pdf.text().contains("<b>Hi</b>"));
        }
    }
}

// A PDF signature beats the kinds html and image and the declared type. Otherwise a known kind
// decides, and the content type counts only when the kind is empty or unknown. ^XA makes content
// raw if no kind speaks against it. Images are not recognised by their bytes: a PNG without an
// image kind or type is treated as text. The kind "pdf" stores the content as it is, whatever it
// holds.
INSTANTIATE_TEST_SUITE_P(
    Rules, PrepareKindTest,
    ::testing::Values(
        KindCase{"zpl_signature", "^XA^FDЗдравей^FS^XZ", "", "", "raw"},
        KindCase{"zpl_lower_case", "^xa^fdx^fs^xz", "", "", "raw"},
        KindCase{"raw_type", "N\nA50,50,0,3,1,1,N,\"x\"\nP1\n", "", "epl", "raw"},
        KindCase{"escpos_type", "\x1B@hello\n", "application/pdf", "escpos", "raw"},
        KindCase{"zpl_with_pdf_kind", "^XA^XZ", "", "pdf", "pdf"},
        KindCase{"zpl_with_text_kind", "^XA^XZ", "", "text", "text"},
        KindCase{"pdf_signature", "<sample pdf>", "", "", "pdf"},
        KindCase{"pdf_signature_beats_html", "<sample pdf>", "text/html", "html", "pdf"},
        KindCase{"pdf_signature_beats_image", "<sample pdf>", "", "image", "pdf"},
        KindCase{"pdf_kind_as_is", "not really a pdf", "", "pdf", "pdf"},
        KindCase{"pdf_content_type_as_is", "not really a pdf", "application/pdf", "", "pdf"},
        KindCase{"content_type_ignored_with_kind", "Hi there", "application/pdf", "text", "text"},
        KindCase{"png_without_kind_is_text", "<sample png>", "", "", "text"},
        KindCase{"png_octet_stream_is_text", "<sample png>", "application/octet-stream", "", "text"},
        KindCase{"png_with_image_kind", "<sample png>", "", "image", "image"},
        KindCase{"png_with_image_type", "<sample png>", "image/png", "", "image"},
        KindCase{"unknown_kind_uses_type", "<sample png>", "image/png", "docx", "image"},
        KindCase{"html_kind", "<b>Hi</b>", "", "html", "html"},
        KindCase{"html_type", "<b>Hi</b>", "text/html", "", "html"},
        KindCase{"text_kind_beats_html_type", "<b>Hi</b>", "text/html", "text", "text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepareTest, HandsPreparingToTheLoopFirst) {
    prepare_content(context(9), "text", "", "");
    // Reported once, through soon_update and with nothing but the state.
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0], (Json{{"state", "preparing"}}));
}

TEST_F(PrepareTest, OverwritesAnEarlierFileOfTheJob) {
    // Longer than the new content, so bytes left over from the old file would show.
    test::write_text(cache() / "5.raw", std::string(1000, 'o'));
    prepare_content(context(), "^XA^XZ", "", "");
    EXPECT_EQ(test::read_text(cache() / "5.raw"), "^XA^XZ");
}

TEST_F(PrepareTest, KeepsADatedCopyOfEveryPdf) {
    std::time_t before = std::time(nullptr);
    Prepared p = prepare_content(context(17, {{"keep_downloads", true}}), sample_pdf(), "", "");
    std::time_t after = std::time(nullptr);
    auto copies = kept();
    ASSERT_EQ(copies.size(), 1u);
    std::string name = copies[0].filename().string();
    // The name contains the second in which the copy was made. The clock is read before and after,
    // and both names are accepted, in case the second changes in between.
    EXPECT_TRUE(name == kept_copy_name(17, before) || name == kept_copy_name(17, after)) << name;
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}_\d{6}_17\.pdf)"))) << name;
    EXPECT_EQ(test::read_text(copies[0]), test::read_text(p.file));

    prepare_content(context(18, {{"keep_downloads", true}}), "hello", "", "text");
    EXPECT_EQ(kept().size(), 2u) << "converted PDFs are kept too";
    prepare_content(context(19, {{"keep_downloads", true}}), "^XA^XZ", "", "");
    EXPECT_EQ(kept().size(), 2u) << "raw content is never kept";
    prepare_content(context(20, {{"keep_downloads", false}}), sample_pdf(), "", "");
    EXPECT_EQ(kept().size(), 2u);
}

TEST(KeptCopyName, LocalDateAndTimeThenTheJob) {
    test::ScopedEnv tz("TZ", "UTC");
    // Makes the C library take over the changed TZ, as the name is made from local time.
    tzset();
    EXPECT_EQ(kept_copy_name(17, 1767323045), "20260102_030405_17.pdf");
    // The sign in a POSIX zone is reversed: EET-2 is two hours ahead of UTC, so 03:04:05 becomes
    // 05:04:05.
    test::ScopedEnv sofia("TZ", "EET-2");
    tzset();
    EXPECT_EQ(kept_copy_name(17, 1767323045), "20260102_050405_17.pdf");
}

TEST_F(PrepareTest, CopyThatCannotBeWrittenFailsTheJob) {
    fs::path folder = data_.data() / "Отпечатани";
    // A file in the folder's place makes the copy fail for every user, while taking away write
    // permission would not stop root.
    test::write_text(folder, "a file where the folder should be");
    try {
        prepare_content(context(17, {{"keep_downloads", true}}), sample_pdf(), "", "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Копието на документа не се запази: ", 0), 0u) << e.what();
    }
    // The prepared file is written before the copy and stays there although the job fails.
    EXPECT_TRUE(fs::exists(cache() / "17.pdf"));
}

TEST_F(PrepareTest, CacheFileThatCannotBeWrittenFails) {
    PrepareContext ctx = context();
    ctx.cache_dir = cache() / "gone";
    try {
        prepare_content(ctx, "^XA^XZ", "", "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Файлът не се записа: ", 0), 0u) << e.what();
    }
}

// ---- prepare: the request's fields ------------------------------------------------------------------

TEST_F(PrepareTest, RawTextWithoutEncodingIsUtf8) {
    std::string zpl = "^XA^FO50,50^FDЗдравей^FS^XZ";
    // A raw field decides by itself; the type "pdf" next to it is ignored.
    Prepared p = run(context(), {{"raw", zpl}, {"type", "pdf"}});
    EXPECT_EQ(p.kind, "raw");
    EXPECT_EQ(p.file, cache() / "5.raw");
    EXPECT_EQ(p.size, zpl.size());
    EXPECT_EQ(test::read_text(p.file), zpl);
}

TEST_F(PrepareTest, RawTextInACodePage) {
    Prepared p = run(context(), {{"raw", "Цена: 5 €"}, {"encoding", "cp866"}});
    EXPECT_EQ(test::read_text(p.file), "\x96\xA5\xAD\xA0: 5 ?");
    // The size counts encoded bytes: four letters, colon, blank, 5, blank and the ? for the euro
    // sign make 9. In UTF-8 the same text has 15.
    EXPECT_EQ(p.size, 9u);
    // An empty encoding means that none was given, so the text stays UTF-8, although encode_text
    // itself refuses the empty name.
    p = run(context(), {{"raw", "Ж"}, {"encoding", ""}});
    EXPECT_EQ(test::read_text(p.file), "Ж");
}

TEST_F(PrepareTest, RawTextInAnUnknownCodePageFails) {
    EXPECT_THROW(run(context(), {{"raw", "x"}, {"encoding", "cp9999"}}), UnknownEncoding);
}

TEST_F(PrepareTest, EmptyOrNullRawFallsThrough) {
    // The fields are tried in turn, and one that is empty or null counts as absent: here
    // raw_base64 is used, below data.
    Prepared p = run(context(), {{"raw", ""}, {"raw_base64", "XlhBXlha"}});
    EXPECT_EQ(test::read_text(p.file), "^XA^XZ");
    p = run(context(), {{"raw", nullptr}, {"data", "aGVsbG8="}, {"type", "TEXT"}});
    EXPECT_EQ(p.kind, "pdf");
    EXPECT_EQ(p.size, 5u);
}

TEST_F(PrepareTest, RawBase64IsRawWhateverTheType) {
    // Decodes to a PDF signature, and even that does not change the kind: content sent as
    // raw_base64 goes to the printer as it is.
    Prepared p = run(context(), {{"raw_base64", "JVBERi0xLjQK"}, {"type", "pdf"}});
    EXPECT_EQ(p.kind, "raw");
    EXPECT_EQ(test::read_text(p.file), "%PDF-1.4\n");
}

TEST_F(PrepareTest, BadBase64Fails) {
    EXPECT_THROW(run(context(), {{"data", "SGVsb"}}), std::runtime_error);
    // A number where text belongs must end in the same kind of error as text that cannot be
    // decoded.
    EXPECT_THROW(run(context(), {{"raw_base64", 12}}), std::runtime_error);
}

TEST_F(PrepareTest, DataKeepsTheGivenKindAndType) {
    std::string png = sample_png();
    std::string b64 = QByteArray::fromStdString(png).toBase64().toStdString();
    // Each request gets its own job id, because the id names the file and a later result would
    // overwrite an earlier one.
    Prepared as_text = run(context(1), {{"data", b64}});
    EXPECT_EQ(as_text.size, png.size());
    Pdf text_pdf(as_text.file);
    expect_a4(text_pdf);

    Prepared as_image = run(context(2), {{"data", b64}, {"type", "Image"}});
    EXPECT_EQ(Pdf(as_image.file).size(), QSizeF(30, 20));
    // Types and content types are matched without regard to case.
    Prepared by_type = run(context(3), {{"data", b64}, {"content_type", "IMAGE/PNG"}});
    EXPECT_EQ(Pdf(by_type.file).size(), QSizeF(30, 20));

    std::string pdf = sample_pdf();
    Prepared unchanged = run(
        context(4), {{"data", QByteArray::fromStdString(pdf).toBase64().toStdString()}, {"type", "html"}});
    EXPECT_EQ(test::read_text(unchanged.file), pdf);
}

TEST_F(PrepareTest, DownloadedLabelIsRawByItsPath) {
    test::HttpServer server([](const test::SeenRequest&) {
        test::Answer a;
        a.body = "CT~~CD,~CC^~CT~\n^XA^XZ";  // a label that does not begin with ^XA
        a.headers.emplace_back("Content-Type", "application/octet-stream");
        return a;
    });
    // The extension comes from the path, in any letter case. The query is left out, so its final
    // ".pdf" changes nothing.
    Prepared raw = run(context(1), {{"url", server.url("/labels/LABEL.ZPL?token=1&x=.pdf")}});
    EXPECT_EQ(raw.kind, "raw");
    EXPECT_EQ(raw.file, cache() / "1.raw");
    // A type given in the request wins over the extension, and the bytes are then stored unchanged
    // as a PDF.
    Prepared pdf = run(context(2), {{"url", server.url("/labels/label.zpl?token=1")}, {"type", "pdf"}});
    EXPECT_EQ(pdf.kind, "pdf");
    EXPECT_EQ(test::read_text(pdf.file), "CT~~CD,~CC^~CT~\n^XA^XZ");
    EXPECT_EQ(changes_.front(), (Json{{"state", "downloading"}, {"message", ""}}));
}

TEST_F(PrepareTest, DownloadedFileBecomesThePreparedFileAndLeavesNoDownloadBehind) {
    const std::string pdf_bytes = sample_pdf();
    test::HttpServer server([&](const test::SeenRequest& r) {
        test::Answer a;
        a.body = r.target == "/doc" ? pdf_bytes : "Здравей, свят!";
        return a;
    });
    Prepared pdf = run(context(1), {{"url", server.url("/doc")}});
    EXPECT_EQ(pdf.kind, "pdf");
    EXPECT_EQ(pdf.size, pdf_bytes.size());
    EXPECT_EQ(test::read_text(pdf.file), pdf_bytes);
    Prepared text = run(context(2), {{"url", server.url("/note")}});
    EXPECT_TRUE(Pdf(text.file).text().contains(QString::fromUtf8("Здравей, свят!")));
    EXPECT_EQ(text.size, std::string("Здравей, свят!").size());
    // Neither the file taken over unchanged nor the one converted to PDF may leave its temporary
    // download behind.
    for (const auto& entry : fs::directory_iterator(cache()))
        EXPECT_NE(entry.path().extension(), ".download") << entry.path();
}

TEST_F(PrepareTest, DownloadUsesTheRequestsHeadersAndContentType) {
    test::HttpServer server([](const test::SeenRequest& r) {
        test::Answer a;
        a.body = sample_png();
        a.headers.emplace_back("Content-Type", r.target == "/typed" ? "image/png" : "text/plain");
        return a;
    });
    Prepared by_download = run(context(1), {{"url", server.url("/typed")}});
    EXPECT_EQ(Pdf(by_download.file).size(), QSizeF(30, 20));
    // The server calls this file text/plain; the request's own content_type wins, and the PNG
    // becomes an image page.
    Prepared by_request = run(context(2), {{"url", server.url("/untyped")},
                                           {"content_type", "image/png"},
                                           {"headers", {{"X-Shop", "Магазин"}, {"X-Number", 42}}}});
    EXPECT_EQ(Pdf(by_request.file).size(), QSizeF(30, 20));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("X-Shop"), "Магазин");
    // A header value given as a number is sent as its text.
    EXPECT_EQ(seen[1].header("X-Number"), "42");
}

TEST_F(PrepareTest, FailedDownloadFailsThePreparation) {
    test::HttpServer server([](const test::SeenRequest&) {
        test::Answer a;
        a.status = 403;
        return a;
    });
    try {
        run(context(), {{"url", server.url("/x")}});
        FAIL();
    } catch (const PrintRequest& e) {
        EXPECT_EQ(std::string(e.what()), "Файлът не се изтегли: HTTP 403");
    }
    // "preparing" is reported only once the download has succeeded.
    EXPECT_TRUE(handed_.empty()) << "nothing was prepared";
}

// ---- through the print server ----------------------------------------------------------------------

// Prepares, then notes "done" where the job's changes are noted.
net::awaitable<Prepared> prepare_then_mark(PrepareContext ctx, Json request, std::vector<std::string>* seen) {
    auto preparing = prepare(std::move(ctx), std::move(request));
    Prepared p = co_await std::move(preparing);
    // Reached only after prepare has ended, so "done" in last place proves that the state changes
    // were passed on before the result.
    seen->push_back("done");
    co_return p;
}

TEST(PrepareOnTheServer, JobGoesThroughDownloadingAndPreparingBeforeTheResult) {
    test::IsolatedData data;
    std::vector<std::string> seen;  // job states and messages as the desktop hears them, then "done"
    Config config = app::DEFAULT_CONFIG();
    // One retry is enough here: the site below answers 503 to the first request and 200 to the
    // second.
    config["retry_count"] = 1;
    PrinterServer server(
        config,
        [&](const std::string& kind, const Json& job) {
            // Fields that are missing read as empty text, and events of other kinds are ignored.
            if (kind == "job") seen.push_back(job.value("state", "") + ":" + job.value("message", ""));
        },
        std::make_shared<app::JobStore>(fs::path(":memory:")));
    net::io_context io;
    server.loop = &io;
    std::atomic<int> calls{0};
    test::HttpServer site([&](const test::SeenRequest&) {
        test::Answer a;
        a.status = ++calls == 1 ? 503 : 200;
        a.body = "^XA^FDetiket^FS^XZ";
        return a;
    });
    app::Job job = server.store->create({{"title", "Етикет"}});
    server.remember(job);  // in flight, as the server's own creation leaves it

    PrepareContext ctx = prepare_context(server, job.id);
    ctx.backoff_unit = std::chrono::milliseconds(1);
    auto done =
        net::co_spawn(io, prepare_then_mark(ctx, Json{{"url", site.url("/label")}}, &seen), net::use_future);
    io.run();
    Prepared p = done.get();
    // io is declared after server and so is destroyed first; the pointer must not outlast it.
    server.loop = nullptr;

    EXPECT_EQ(p.kind, "raw");
    EXPECT_EQ(p.file, app::JobStore::cache_dir() / (std::to_string(job.id) + ".raw"));
    EXPECT_EQ(test::read_text(p.file), "^XA^FDetiket^FS^XZ");
    // The message of the second attempt is still there in "preparing", because that change sets
    // only the state and leaves the job's other fields alone.
    EXPECT_EQ(seen, (std::vector<std::string>{"downloading:", "downloading:Изтегляне (опит 2)",
                                              "preparing:Изтегляне (опит 2)", "done"}));
    EXPECT_EQ(server.store->get(job.id)->state, "preparing");
    EXPECT_EQ(server.fonts, unicode_fonts());
}

}  // namespace
}  // namespace kestrel::server
