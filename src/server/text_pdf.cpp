/*
 * Sets plain text as an A4 PDF straight from a TrueType font, without a layout engine. The text is
 * first checked for characters that need shaping or that the font lacks; if one is found, nothing
 * is written and the caller learns it from the false result. Otherwise Layout turns the text into
 * wrapped lines of glyphs, and the glyphs used are gathered into one map that drives the widths,
 * the Unicode map, the subset name and the embedded font. PdfFile collects the numbered objects
 * and their offsets, and its finish must come last, since it writes the table of those offsets.
 */
#include "server/text_pdf.h"

#include <fmt/format.h>

#include <QByteArray>
#include <QChar>
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "server/truetype.h"

namespace kestrel::server {

namespace {

// The page in points (A4 portrait) and the layout of convert.h's plain text.
constexpr double PT_PER_MM = 72 / 25.4;
// 210 by 297 mm come to about 595.276 by 841.890 points.
constexpr double PAGE_W = 210 * PT_PER_MM, PAGE_H = 297 * PT_PER_MM;
constexpr double MARGIN = 10 * PT_PER_MM;          // left, top and right
constexpr double BOTTOM = (297 - 20) * PT_PER_MM;  // lines end above this, measured from the top
constexpr double LINE = 6 * PT_PER_MM;
constexpr double FONT_PT = 11;
// The 190 mm between the side margins, about 538.58 points.
constexpr double WIDTH = PAGE_W - 2 * MARGIN;
constexpr int TAB_COLUMNS = 8;

// Control characters take no glyph and no width. The carriage return is among them, so text with
// CR LF line ends sets the same as text with LF; the line feed has already been used by
// Layout::lines to split paragraphs.
bool dropped(char32_t cp) {
    return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp < 0xA0);
}

// The no-break space U+00A0 is not listed, so a line does not break at it.
bool blank(char32_t cp) {
    return cp == ' ' || cp == '\t';
}

// Characters whose look depends on their neighbours or whose order is not the stored one.
bool needs_shaping(char32_t cp) {
    switch (QChar::direction(cp)) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirLRI:
            return true;
        default:
            break;
    }
    // Other_Format also covers invisible characters such as the soft hyphen and zero-width
    // joiners, which would need handling that this writer does not do.
    switch (QChar::category(cp)) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
            return true;
        default:
            break;
    }
    // Scripts are listed by permission: one not named here, Devanagari or Han for example, is
    // refused rather than set wrongly.
    switch (QChar::script(cp)) {
        case QChar::Script_Common:
        case QChar::Script_Latin:
        case QChar::Script_Greek:
        case QChar::Script_Cyrillic:
        case QChar::Script_Armenian:
        case QChar::Script_Georgian:
            return false;
        default:
            return true;
    }
}

bool fits(std::u32string_view text, const TrueTypeFont& font) {
    for (char32_t cp : text) {
        if (cp == '\n' || dropped(cp)) continue;
        // ASCII skips the Qt property lookups, as none of it needs shaping. The tab is let through
        // without a glyph because Layout draws it as spaces.
        if (cp < 0x80 && cp != '\t' && font.glyph(cp) == 0) return false;
        if (cp >= 0x80 && (needs_shaping(cp) || font.glyph(cp) == 0)) return false;
    }
    // The space is required even in a text without blanks, because Layout looks it up at once and
    // divides by its advance to find tab stops.
    return font.glyph(' ') != 0;
}

// The character stays beside the glyph number because line breaking looks for blanks and the
// Unicode map needs it later.
struct Glyph {
    std::uint16_t id;
    double advance;  // points
    char32_t cp;
};

// The text's lines as glyphs: paragraphs at '\n', each wrapped at blanks into lines no wider than the
// text area (blanks at a line's end hang over it); a word longer than a line is cut where it fills it.
class Layout {
  public:
    // The scale turns font units into points: at 2048 units per em an advance of 1139 becomes 1139
    // * 11 / 2048, about 6.12 points. The font is held by reference and must outlive the Layout.
    explicit Layout(const TrueTypeFont& font) : font_(font), scale_(FONT_PT / font.units_per_em()) {
        space_ = glyph(' ');
    }

    // There is one paragraph more than there are line feeds, so an empty text gives one empty line
    // and "a\n" gives two lines.
    std::vector<std::vector<Glyph>> lines(std::u32string_view text) {
        std::vector<std::vector<Glyph>> out;
        std::size_t start = 0;
        while (true) {
            std::size_t end = text.find(U'\n', start);
            paragraph(text.substr(start, end == std::u32string_view::npos ? end : end - start), out);
            if (end == std::u32string_view::npos) break;
            start = end + 1;
        }
        return out;
    }

  private:
    Glyph glyph(char32_t cp) {
        // Id 0xFFFF marks a cache slot not yet filled. Characters above the BMP have no slot and
        // are looked up on each use.
        if (cp < 0x10000 && cache_[cp].id != 0xFFFF) return cache_[cp];
        std::uint16_t id = font_.glyph(cp);
        Glyph g{id, font_.advance(id) * scale_, cp};
        if (cp < 0x10000) cache_[cp] = g;
        return g;
    }

    void paragraph(std::u32string_view text, std::vector<std::vector<Glyph>>& out) {
        std::vector<Glyph> glyphs;
        glyphs.reserve(text.size());
        // The column runs from the start of the paragraph and is not reset at wrapped lines, since
        // wrapping happens only after the tabs are expanded.
        double column = 0;
        for (char32_t cp : text) {
            if (cp == '\t') {
                // Blanks up to the next stop of TAB_COLUMNS blanks from the paragraph's start.
                int blanks =
                    TAB_COLUMNS - static_cast<int>(std::lround(column / space_.advance)) % TAB_COLUMNS;
                // With the column at 3 blanks a tab adds 5, and at exactly 8 it adds a full 8. The
                // spaces keep '\t' as their character so that they still count as blanks when
                // lines are broken.
                for (int i = 0; i < blanks; ++i) glyphs.push_back({space_.id, space_.advance, '\t'});
                column += blanks * space_.advance;
            } else if (!dropped(cp)) {
                glyphs.push_back(glyph(cp));
                column += glyphs.back().advance;
            }
        }
        // An empty paragraph still gives a line, otherwise blank lines in the text would take no
        // height.
        if (glyphs.empty()) {
            out.emplace_back();
            return;
        }
        std::size_t begin = 0;
        while (begin < glyphs.size()) {
            double width = 0;
            std::size_t i = begin, after_blank = begin;  // after_blank: where a break after blanks falls
            for (; i < glyphs.size(); ++i) {
                // Blanks add to the width but do not end a line, so a run of them at the edge
                // hangs over and the break comes at the next visible glyph that does not fit.
                if (blank(glyphs[i].cp)) {
                    width += glyphs[i].advance;
                    after_blank = i + 1;
                    continue;
                }
                // The test i > begin lets at least one glyph onto the line even if it is wider
                // than the page, without which the outer loop would not advance. The small
                // allowance keeps rounding from pushing out a glyph that fits exactly.
                if (width + glyphs[i].advance > WIDTH + 1e-6 && i > begin) break;
                width += glyphs[i].advance;
            }
            std::size_t end = i;
            // With room for four equal glyphs, "aa bb" overflows at index 4; the last break after
            // a blank is 3, so this line takes "aa " and the next starts at "bb". Without a blank
            // on the line after_blank equals begin, and the word is cut at i.
            if (i < glyphs.size() && after_blank > begin) end = after_blank;
            // Blanks at the line's end are left undrawn but still consumed, because the next line
            // begins at end and not at shown. Blanks at the start of a paragraph stay as its
            // indent.
            std::size_t shown = end;
            while (shown > begin && blank(glyphs[shown - 1].cp)) --shown;
            out.emplace_back(glyphs.begin() + begin, glyphs.begin() + shown);
            begin = end;
        }
    }

    const TrueTypeFont& font_;
    double scale_;
    Glyph space_{};
    std::vector<Glyph> cache_ = std::vector<Glyph>(0x10000, Glyph{0xFFFF, 0, 0});
};

std::string deflate(std::string_view bytes) {
    // The fastest level: page streams of repeated hex glyph numbers come out about a seventh larger than
    // at the default level, and deflating was the writer's largest cost.
    QByteArray packed =
        qCompress(reinterpret_cast<const uchar*>(bytes.data()), static_cast<qsizetype>(bytes.size()), 1);
    // What follows the four length bytes is a zlib stream, the form /FlateDecode expects.
    return std::string(packed.constData() + 4, packed.size() - 4);  // qCompress puts the length first
}

// Writes the low 16 bits as four digits, so 0x2A gives "002A"; the fixed width matters because the
// font's codes are two bytes long.
void hex16(std::string& out, std::uint32_t v) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(v >> shift) & 0xF];
}

// A PDF built object by object; offsets are kept for the cross-reference table.
class PdfFile {
  public:
    // Slot 0 of the offsets stands for the free entry that opens the table. The comment line of
    // bytes above 0x7F marks the file as binary for programs that would otherwise treat it as
    // text.
    explicit PdfFile(int objects) : offsets_(objects + 1, 0) { out_ = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"; }

    void object(int number, std::string_view body) {
        // The offset is taken before the header is written, because the table must point at the
        // object's number. Objects may come in any order, but each number from 1 to the
        // constructor's count has to be written once, or its entry stays 0.
        offsets_[number] = out_.size();
        fmt::format_to(std::back_inserter(out_), "{} 0 obj\n", number);
        out_ += body;
        out_ += "\nendobj\n";
    }
    // The dictionary comes without its angle brackets, and /Length counts the data alone, without
    // the line feed before endstream.
    void stream(int number, std::string_view dictionary, std::string_view data) {
        object(number,
               fmt::format("<<{} /Length {}>>\nstream\n{}\nendstream", dictionary, data.size(), data));
    }
    std::string finish(int root, int info) {
        std::size_t xref = out_.size();
        // The spaces before the line feeds are part of the format: a table entry is exactly 20
        // bytes, 10 + 1 + 5 + 1 + 1 + 1 + 1, and readers find entries by multiplying.
        fmt::format_to(std::back_inserter(out_), "xref\n0 {}\n0000000000 65535 f \n", offsets_.size());
        for (std::size_t i = 1; i < offsets_.size(); ++i)
            fmt::format_to(std::back_inserter(out_), "{:010} 00000 n \n", offsets_[i]);
        fmt::format_to(std::back_inserter(out_),
                       "trailer\n<</Size {} /Root {} 0 R /Info {} 0 R>>\nstartxref\n{}\n%%EOF\n",
                       offsets_.size(), root, info, xref);
        // The buffer is moved out, so the object is spent after this call.
        return std::move(out_);
    }

  private:
    std::string out_;
    std::vector<std::size_t> offsets_;
};

// One page's drawing: a text object with one show operator per line.
std::string page_stream(const std::vector<std::vector<Glyph>>& lines, std::size_t first, std::size_t count,
                        double baseline) {
    // PDF measures upwards from the bottom edge while the layout measures down from the top, hence
    // PAGE_H - baseline.
    std::string s = fmt::format("BT\n/F1 {} Tf\n{:.3f} {:.3f} Td\n", FONT_PT, MARGIN, PAGE_H - baseline);
    for (std::size_t i = first; i < first + count; ++i) {
        // The move is relative to the previous line and comes before the test for an empty line,
        // so empty lines keep their height.
        if (i > first) fmt::format_to(std::back_inserter(s), "0 {:.4f} Td\n", -LINE);
        if (lines[i].empty()) continue;
        s += '<';
        for (const Glyph& g : lines[i]) hex16(s, g.id);
        s += "> Tj\n";
    }
    s += "ET\n";
    return s;
}

std::string widths(const std::map<std::uint16_t, char32_t>& used, const TrueTypeFont& font) {
    std::string w = "[";
    // Starting at -2 makes glyph 0 open a run of its own; with -1 it would look like the
    // continuation of a run and its bracket would be missing.
    int previous = -2;
    for (const auto& [id, cp] : used) {
        // Consecutive glyphs share one bracket: 3, 4 and 7 give "[3 [w w ] 7 [w ]]". The map's
        // ascending order is what makes the runs visible.
        if (id != previous + 1) w += previous < 0 ? fmt::format("{} [", id) : fmt::format("] {} [", id);
        fmt::format_to(std::back_inserter(w), "{} ",
                       std::lround(font.advance(id) * 1000.0 / font.units_per_em()));
        previous = id;
    }
    return w + (previous < 0 ? "]" : "]]");
}

std::string to_unicode(const std::map<std::uint16_t, char32_t>& used) {
    std::string map =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo <</Registry (Adobe) /Ordering (UCS) /Supplement 0>> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<std::uint16_t, char32_t>> entries(used.begin(), used.end());
    // A bfchar block may hold at most 100 entries, so 250 glyphs go out as blocks of 100, 100 and
    // 50.
    for (std::size_t i = 0; i < entries.size(); i += 100) {
        std::size_t n = std::min<std::size_t>(100, entries.size() - i);
        fmt::format_to(std::back_inserter(map), "{} beginbfchar\n", n);
        for (std::size_t k = i; k < i + n; ++k) {
            auto [id, cp] = entries[k];
            map += '<';
            hex16(map, id);
            map += "> <";
            // Characters above the BMP are written as a UTF-16 surrogate pair: U+1F600 leaves
            // 0xF600 after the subtraction and becomes D83D DE00.
            if (cp >= 0x10000) {
                hex16(map, 0xD800 + ((cp - 0x10000) >> 10));
                hex16(map, 0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                hex16(map, cp);
            }
            map += ">\n";
        }
        map += "endbfchar\n";
    }
    return map + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

// Six capital letters naming the subset, the same for the same glyphs.
std::string subset_tag(const std::map<std::uint16_t, char32_t>& used) {
    std::uint32_t h = 2166136261u;
    // The multiplication wraps at 32 bits by design of the hash; the map's order makes the result
    // independent of where the glyphs occur in the text.
    for (const auto& entry : used) h = (h ^ entry.first) * 16777619u;
    std::string tag;
    for (int i = 0; i < 6; ++i, h /= 26) tag += static_cast<char>('A' + h % 26);
    return tag;
}

std::string pdf_text(std::string_view text) {
    std::string out;
    for (char ch : text) {
        // Parentheses and the backslash have a meaning of their own inside a PDF literal string.
        if (ch == '(' || ch == ')' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

}  // namespace

bool plain_text_fits_font(std::u32string_view text, const std::filesystem::path& font_file) {
    return fits(text, *TrueTypeFont::load(font_file));
}

bool write_plain_text_pdf(std::u32string_view text, const std::filesystem::path& font_file,
                          const std::filesystem::path& output) {
    // This pointer keeps the font alive for the whole function, which works through the reference
    // below.
    std::shared_ptr<const TrueTypeFont> loaded = TrueTypeFont::load(font_file);
    const TrueTypeFont& font = *loaded;
    if (!fits(text, font)) return false;

    std::vector<std::vector<Glyph>> lines = Layout(font).lines(text);
    std::map<std::uint16_t, char32_t> used;  // glyph → the character it shows (the first one seen)
    for (const auto& line : lines)
        for (const Glyph& g : line) used.emplace(g.id, g.cp == '\t' ? U' ' : g.cp);

    // Each line's box is LINE high with the font's height centred in it.
    const double scale = FONT_PT / font.units_per_em();
    // The descent is negative in the font, so subtracting it adds the part below the baseline.
    const double ascent = font.ascent() * scale, height = (font.ascent() - font.descent()) * scale;
    const double baseline = MARGIN + (LINE - height) / 2 + ascent;
    // 267 mm of height hold 44.5 lines of 6 mm, cut down to 44.
    const auto per_page = static_cast<std::size_t>((BOTTOM - MARGIN + 1e-6) / LINE);
    // Rounded up: 44 lines make one page and 45 make two.
    const std::size_t pages = std::max<std::size_t>(1, (lines.size() + per_page - 1) / per_page);

    // Objects: 1 catalogue, 2 page tree, 3-7 the font, 8 document information, then page and contents.
    const int first_page = 9;
    // Two pages need 12 objects: the pages are 9 and 11, their contents 10 and 12.
    PdfFile pdf(first_page - 1 + static_cast<int>(2 * pages));
    std::string kids;
    for (std::size_t p = 0; p < pages; ++p) {
        int page = first_page + static_cast<int>(2 * p);
        fmt::format_to(std::back_inserter(kids), "{} 0 R ", page);
        // The last page takes what is left: with 45 lines the second page starts at 44 and gets
        // one.
        std::size_t first = p * per_page,
                    count = std::min(per_page, lines.size() - std::min(first, lines.size()));
        pdf.object(page, fmt::format("<</Type /Page /Parent 2 0 R /Resources <</Font <</F1 3 0 R>>>> "
                                     "/Contents {} 0 R>>",
                                     page + 1));
        pdf.stream(page + 1, "/Filter /FlateDecode", deflate(page_stream(lines, first, count, baseline)));
    }
    pdf.object(1, "<</Type /Catalog /Pages 2 0 R>>");
    // The page size stands on the tree and is inherited by the pages, which do not repeat it.
    pdf.object(2, fmt::format("<</Type /Pages /Kids [{}] /Count {} /MediaBox [0 0 {:.3f} {:.3f}]>>", kids,
                              pages, PAGE_W, PAGE_H));
    const std::string name = subset_tag(used) + "+" + font.postscript_name();
    pdf.object(3, fmt::format("<</Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H "
                              "/DescendantFonts [4 0 R] /ToUnicode 7 0 R>>",
                              name));
    // Identity-H together with the identity glyph map makes the codes in the page streams the
    // font's own glyph numbers, so this works only while TrueTypeFont::subset keeps the numbering.
    pdf.object(4,
               fmt::format("<</Type /Font /Subtype /CIDFontType2 /BaseFont /{} /CIDSystemInfo "
                           "<</Registry (Adobe) /Ordering (Identity) /Supplement 0>> /FontDescriptor 5 0 R "
                           "/CIDToGIDMap /Identity /W {}>>",
                           name, widths(used, font)));
    auto em = [&](int units) { return std::lround(units * 1000.0 / font.units_per_em()); };
    // Flag 32 says the font is not symbolic and 64 that it is italic; the measures are converted
    // to thousandths of an em, as the descriptor requires.
    pdf.object(
        5,
        fmt::format("<</Type /FontDescriptor /FontName /{} /Flags {} /FontBBox [{} {} {} {}] "
                    "/ItalicAngle 0 /Ascent {} /Descent {} /CapHeight {} /StemV 80 /FontFile2 6 0 R>>",
                    name, font.italic() ? 32 + 64 : 32, em(font.bbox(0)), em(font.bbox(1)), em(font.bbox(2)),
                    em(font.bbox(3)), em(font.ascent()), em(font.descent()), em(font.cap_height())));
    std::set<std::uint16_t> glyphs;
    for (const auto& entry : used) glyphs.insert(entry.first);
    std::string program = font.subset(glyphs);
    // /Length1 is the size of the font before deflating, while stream adds the deflated size.
    pdf.stream(6, fmt::format("/Length1 {} /Filter /FlateDecode", program.size()), deflate(program));
    pdf.stream(7, "", to_unicode(used));
    pdf.object(8, fmt::format("<</Creator ({0}) /Producer ({0})>>", pdf_text(app::APP_NAME)));

    try {
        // Putting the file together and writing it share one handler, so a failure of either
        // reaches the caller as a runtime_error naming the path.
        app::write_file_atomic(output, pdf.finish(1, 8));
    } catch (const std::exception&) {
        throw std::runtime_error(fmt::format("PDF файлът не се записа: {}", app::path_text(output)));
    }
    return true;
}

}  // namespace kestrel::server
