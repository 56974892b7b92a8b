/*
 * Parses a TrueType font into lookup tables and cuts subsets from it for embedding. The
 * constructor keeps the file's bytes, checks the table directory and fills the glyph offsets,
 * advances and character map, on which the small lookups then rely. load shares one parsed font
 * per path, and since the public lookups are const, its users can read it together. subset follows
 * composite glyphs through the outlines and rebuilds a smaller font in which the glyph numbers
 * stay the same.
 */
#include "server/truetype.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/fsutil.h"

namespace kestrel::server {

namespace {

std::runtime_error bad_font(const std::filesystem::path& file, std::string_view why) {
    return std::runtime_error(fmt::format("Шрифтът не се чете ({}): {}", why, app::path_text(file)));
}

// Big-endian numbers of a table; reads past its end give 0 (the callers check the sizes that matter).
struct Reader {
    // A view that owns nothing: the bytes it was made from must outlive the Reader.
    std::string_view data;
    std::uint32_t u8(std::size_t at) const {
        return at < data.size() ? static_cast<unsigned char>(data[at]) : 0u;
    }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(u8(at) << 8 | u8(at + 1)); }
    std::int16_t s16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    std::uint32_t u32(std::size_t at) const { return std::uint32_t(u16(at)) << 16 | u16(at + 2); }
};

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
// Overwrites four bytes in place, so the string must already reach at + 3.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

std::uint32_t checksum(std::string_view bytes) {
    std::uint32_t sum = 0;
    Reader r{bytes};
    // The sum wraps at 32 bits. A last word of fewer than four bytes is filled with zeros by the
    // Reader, so a table gives the same sum before and after its padding.
    for (std::size_t i = 0; i < bytes.size(); i += 4) sum += r.u32(i);
    return sum;
}

// The glyphs a composite glyph is made of.
std::vector<std::uint16_t> components(std::string_view outline) {
    std::vector<std::uint16_t> parts;
    Reader r{outline};
    // A composite glyph is marked by a negative contour count; simple and empty outlines have no
    // parts. The component records start after the 10-byte header.
    if (outline.size() < 10 || r.s16(0) >= 0) return parts;
    constexpr std::uint16_t WORDS = 0x1, SCALE = 0x8, MORE = 0x20, XY_SCALE = 0x40, TWO_BY_TWO = 0x80;
    std::size_t at = 10;
    // The flags start as MORE only to enter the loop; after that the record just read decides. The
    // size test stops at an outline cut short.
    for (std::uint16_t flags = MORE; (flags & MORE) && at + 4 <= outline.size();) {
        flags = r.u16(at);
        parts.push_back(r.u16(at + 2));
        // A record is flags and glyph number (4 bytes), two offsets as words or bytes, then an
        // optional transform: with WORDS and SCALE set it takes 4 + 4 + 2 = 10 bytes.
        at += 4 + ((flags & WORDS) ? 4 : 2);
        at += (flags & SCALE) ? 2 : (flags & XY_SCALE) ? 4 : (flags & TWO_BY_TWO) ? 8 : 0;
    }
    return parts;
}

std::string read_postscript_name(std::string_view name_table, const std::filesystem::path& file) {
    Reader r{name_table};
    const std::uint16_t count = r.u16(2), strings = r.u16(4);
    for (std::uint16_t i = 0; i < count; ++i) {
        // The records are 12 bytes each after a 6-byte header. A font without a name table reads a
        // count of 0 and falls through to the file's name.
        std::size_t rec = 6 + 12u * i;
        if (r.u16(rec + 6) != 6) continue;  // the PostScript name
        std::uint16_t platform = r.u16(rec), length = r.u16(rec + 8), offset = r.u16(rec + 10);
        std::string name;
        std::size_t start = std::size_t(strings) + offset;
        // These two platforms store names in two-byte units, the others here are read as single
        // bytes.
        bool wide = platform == 0 || platform == 3;
        for (std::size_t k = 0; k < length; k += wide ? 2 : 1) {
            unsigned ch = wide ? r.u16(start + k) : r.u8(start + k);
            // The name goes unescaped into PDF name objects, so spaces, slashes and brackets must
            // not get through.
            if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-')
                name += static_cast<char>(ch);
        }
        // The first record that leaves something after the filter wins; one that leaves nothing
        // does not end the search.
        if (!name.empty()) return name;
    }
    std::string stem;
    for (char ch : app::path_text(file.stem()))
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') stem += ch;
    return stem.empty() ? "Font" : stem;
}

}  // namespace

TrueTypeFont::TrueTypeFont(const std::filesystem::path& file) {
    std::optional<std::string> read = app::read_file(file);
    if (!read) throw bad_font(file, "няма го");
    data_ = std::move(*read);
    Reader r{data_};
    // Fonts with another signature, such as OpenType with CFF outlines, are refused, since the
    // rest of the class works on glyf and loca.
    if (r.u32(0) != 0x00010000 && r.u32(0) != 0x74727565) throw bad_font(file, "не е TrueType");
    const std::uint16_t count = r.u16(4);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::size_t rec = 12 + 16u * i;
        Table t{r.u32(rec + 8), r.u32(rec + 12)};
        // Added in 64 bits, because in 32 an offset of 0xFFFFFFF0 and a length of 0x20 would wrap
        // to 0x10 and pass. The later views into data_ rely on this check.
        if (std::uint64_t(t.offset) + t.length > data_.size()) throw bad_font(file, "повредена таблица");
        tables_.emplace_back(data_.substr(rec, 4), t);
    }
    // Names, OS/2 and the hinting tables may be missing; without one of these seven there is
    // nothing to draw or look up.
    for (const char* tag : {"head", "hhea", "maxp", "hmtx", "loca", "glyf", "cmap"})
        if (table(tag).length == 0) throw bad_font(file, fmt::format("няма таблица {}", tag));

    Reader head{bytes(table("head"))}, hhea{bytes(table("hhea"))}, maxp{bytes(table("maxp"))};
    // The Reader would quietly give 0 past the end, so the fixed fields read below need these
    // minimum sizes.
    if (head.data.size() < 54 || hhea.data.size() < 36 || maxp.data.size() < 6)
        throw bad_font(file, "къса таблица");
    // The lower bound keeps callers that divide by the em size from dividing by zero.
    units_per_em_ = std::max<int>(16, head.u16(18));
    for (int i = 0; i < 4; ++i) bbox_[i] = head.s16(36 + 2 * i);
    italic_ = head.u16(44) & 0x2;
    const bool long_loca = head.s16(50) == 1;
    ascent_ = hhea.s16(4);
    descent_ = hhea.s16(6);
    cap_height_ = ascent_;
    Reader os2{bytes(table("OS/2"))};
    // The capital height exists from version 2 of OS/2 on, at byte 88; in other fonts the ascent
    // set above stands in.
    if (os2.data.size() >= 90 && os2.u16(0) >= 2) cap_height_ = os2.s16(88);

    const std::uint16_t glyphs = maxp.u16(4);
    Reader loca{bytes(table("loca"))};
    const std::size_t glyf_size = table("glyf").length;
    // One entry more than there are glyphs, because a glyph's outline ends where the next one
    // starts.
    loca_.resize(std::size_t(glyphs) + 1);
    for (std::size_t g = 0; g <= glyphs; ++g) {
        // The short form stores half the offset. Limiting the result to the size of glyf keeps
        // outline within the table even when loca is damaged.
        std::uint32_t at = long_loca ? loca.u32(4 * g) : 2u * loca.u16(2 * g);
        loca_[g] = std::min<std::uint32_t>(at, static_cast<std::uint32_t>(glyf_size));
    }
    Reader hmtx{bytes(table("hmtx"))};
    // Glyphs beyond the metrics count share the last advance: with 3 metrics glyph 10 reads entry
    // 2, at byte 8. At least 1 is assumed so that metrics - 1 does not go below zero.
    const std::uint16_t metrics = std::max<std::uint16_t>(1, hhea.u16(34));
    advances_.resize(glyphs);
    for (std::size_t g = 0; g < glyphs; ++g)
        advances_[g] = hmtx.u16(4 * std::min<std::size_t>(g, metrics - 1u));
    // Must follow the filling of advances_, whose size read_cmap uses as the number of glyphs.
    read_cmap();
    name_ = read_postscript_name(bytes(table("name")), file);
}

std::shared_ptr<const TrueTypeFont> TrueTypeFont::load(const std::filesystem::path& file) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<const TrueTypeFont>> loaded;
    // The lock is held while the font is parsed, so threads asking for the same file do not parse
    // it twice. Fonts stay loaded until the process ends, so a file changed on disk is not read
    // again.
    std::lock_guard lock(mutex);
    auto& font = loaded[file];
    // If the constructor throws, the map keeps an empty pointer and the next call tries again.
    if (!font) font = std::make_shared<const TrueTypeFont>(file);
    return font;
}

TrueTypeFont::Table TrueTypeFont::table(const char* tag) const {
    for (const auto& [name, t] : tables_)
        if (name == tag) return t;
    return {};
}

// The view points into data_ and is valid as long as the font is.
std::string_view TrueTypeFont::bytes(const Table& t) const {
    return std::string_view(data_).substr(t.offset, t.length);
}

std::string_view TrueTypeFont::outline(std::uint16_t glyph) const {
    // Equal offsets mean a glyph without an outline, such as the space; a number outside the font
    // gives the same empty result.
    if (std::size_t(glyph) + 1 >= loca_.size() || loca_[glyph + 1] <= loca_[glyph]) return {};
    return bytes(table("glyf")).substr(loca_[glyph], loca_[glyph + 1] - loca_[glyph]);
}

// The Unicode subtable: format 12 (every plane) when there is one, else format 4 (the BMP).
void TrueTypeFont::read_cmap() {
    Reader cmap{bytes(table("cmap"))};
    std::size_t format4 = 0, format12 = 0;
    for (std::uint16_t i = 0, n = cmap.u16(2); i < n; ++i) {
        std::size_t rec = 4 + 8u * i;
        std::uint16_t platform = cmap.u16(rec), encoding = cmap.u16(rec + 2);
        std::uint32_t at = cmap.u32(rec + 4);
        // On platform 3, encoding 1 covers the BMP and 10 the whole of Unicode.
        bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode || at >= cmap.data.size()) continue;
        // The first usable subtable of each format is kept. Offset 0 can mean "none" because the
        // cmap header itself sits there.
        if (cmap.u16(at) == 12 && !format12) format12 = at;
        if (cmap.u16(at) == 4 && !format4) format4 = at;
    }
    bmp_.assign(0x10000, 0);
    const std::size_t glyphs = advances_.size();
    auto map = [&](char32_t cp, std::uint32_t glyph) {
        // Glyph 0 stands for a missing character, so such entries are left out and glyph() answers
        // 0 for them anyway.
        if (glyph == 0 || glyph >= glyphs) return;
        if (cp < 0x10000)
            bmp_[cp] = static_cast<std::uint16_t>(glyph);
        else if (cp <= 0x10FFFF)
            astral_.emplace_back(cp, static_cast<std::uint16_t>(glyph));
    };
    if (format12) {
        // The limit bounds the work when a damaged table claims billions of groups; groups past
        // the end of the table read as zeros and map nothing.
        std::uint32_t groups = std::min<std::uint32_t>(cmap.u32(format12 + 12), 1u << 20);
        for (std::uint32_t g = 0; g < groups; ++g) {
            std::size_t rec = format12 + 16 + 12u * g;
            std::uint32_t first = cmap.u32(rec), last = std::min<std::uint32_t>(cmap.u32(rec + 4), 0x10FFFF);
            std::uint32_t glyph = cmap.u32(rec + 8);
            for (std::uint32_t cp = first; cp <= last && cp >= first; ++cp) map(cp, glyph + (cp - first));
        }
    } else if (format4) {
        const std::size_t segments = cmap.u16(format4 + 6) / 2u;
        // Two bytes of padding stand between the end codes and the start codes, hence the + 2.
        const std::size_t ends = format4 + 14, starts = ends + 2 * segments + 2;
        const std::size_t deltas = starts + 2 * segments, ranges = deltas + 2 * segments;
        for (std::size_t s = 0; s < segments; ++s) {
            std::uint32_t first = cmap.u16(starts + 2 * s), last = cmap.u16(ends + 2 * s);
            std::uint16_t delta = cmap.u16(deltas + 2 * s), range = cmap.u16(ranges + 2 * s);
            // 0xFFFF is left out: it closes the segment list and is no character.
            for (std::uint32_t cp = first; cp <= last && cp < 0xFFFF; ++cp) {
                std::uint32_t glyph = cp;
                if (range != 0) {
                    // The range offset counts in bytes from its own place in the table, so that
                    // position is added back before stepping two bytes per character.
                    glyph = cmap.u16(ranges + 2 * s + range + 2 * (cp - first));
                    // Tested before the delta is added, which would turn "missing" into the number
                    // of some real glyph.
                    if (glyph == 0) continue;
                }
                // The delta works modulo 65536: character 0x41 with delta 0xFFE3 sums to 0x10024
                // and gives glyph 0x24.
                map(cp, (glyph + delta) & 0xFFFF);
            }
        }
    }
    // The binary search in glyph() needs this order.
    std::sort(astral_.begin(), astral_.end());
}

std::uint16_t TrueTypeFont::glyph(char32_t cp) const {
    if (cp < 0x10000) return bmp_[cp];
    // Glyph 0 is not stored, so the pair (cp, 0) sorts just before an entry for cp and the search
    // lands on it.
    auto it = std::lower_bound(astral_.begin(), astral_.end(), std::pair<char32_t, std::uint16_t>(cp, 0));
    return it != astral_.end() && it->first == cp ? it->second : 0;
}

std::uint16_t TrueTypeFont::advance(std::uint16_t glyph) const {
    return glyph < advances_.size() ? advances_[glyph] : 0;
}

std::string TrueTypeFont::subset(const std::set<std::uint16_t>& wanted) const {
    // The glyphs to keep: the wanted ones, glyph 0, and every part of a composite, transitively.
    std::vector<bool> keep(advances_.size(), false);
    std::vector<std::uint16_t> todo(wanted.begin(), wanted.end());
    todo.push_back(0);
    while (!todo.empty()) {
        std::uint16_t g = todo.back();
        todo.pop_back();
        // Skipping glyphs already kept also ends the walk when composites refer to each other in a
        // circle.
        if (g >= keep.size() || keep[g]) continue;
        keep[g] = true;
        for (std::uint16_t part : components(outline(g))) todo.push_back(part);
    }
    std::string glyf, loca;
    for (std::size_t g = 0; g < keep.size(); ++g) {
        // A dropped glyph gets the offset the next one will have, so its length is zero and the
        // numbering does not shift. If glyph 0 takes 50 bytes, padded to 52, and glyph 1 is
        // dropped, glyphs 1 and 2 both start at 52.
        put32(loca, static_cast<std::uint32_t>(glyf.size()));
        if (!keep[g]) continue;
        glyf += outline(static_cast<std::uint16_t>(g));
        while (glyf.size() % 4) glyf += '\0';
    }
    put32(loca, static_cast<std::uint32_t>(glyf.size()));
    std::string head(bytes(table("head")));
    // The field must be zero while the sums of the table and of the whole font are taken.
    set32(head, 8, 0);  // checkSumAdjustment, set below
    // loca is rebuilt with 32-bit offsets whatever the source had, and head has to say so.
    head[50] = 0;       // long loca offsets
    head[51] = 1;

    std::vector<std::pair<std::string, std::string>> out;  // sorted by tag
    // The directory must be in ascending tag order, which this list already has. cmap and name are
    // left out, as the PDF addresses glyphs by number.
    for (const char* tag : {"cvt ", "fpgm", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "prep"}) {
        std::string_view tag_view(tag);
        if (tag_view == "glyf")
            out.emplace_back(tag, glyf);
        else if (tag_view == "loca")
            out.emplace_back(tag, loca);
        else if (tag_view == "head")
            out.emplace_back(tag, head);
        else if (Table t = table(tag); t.length)
            out.emplace_back(tag, std::string(bytes(t)));
    }
    const auto count = static_cast<std::uint16_t>(out.size());
    // The search fields come from the largest power of two not above the count: 9 tables give
    // power 8 and log2 3, so 128, 3 and 16 are written.
    std::uint16_t power = 1, log2 = 0;
    while (power * 2 <= count) power *= 2, ++log2;
    std::string font;
    put32(font, 0x00010000);
    put16(font, count);
    put16(font, power * 16u);
    put16(font, log2);
    put16(font, count * 16u - power * 16u);
    std::size_t offset = 12 + 16u * count, head_at = 0;
    for (const auto& [tag, body] : out) {
        font += tag;
        put32(font, checksum(body));
        put32(font, static_cast<std::uint32_t>(offset));
        put32(font, static_cast<std::uint32_t>(body.size()));
        if (tag == "head") head_at = offset;
        // Table starts are rounded up to four bytes, 54 becoming 56, while the directory keeps the
        // true length; the padding loop below must agree with this.
        offset += (body.size() + 3) / 4 * 4;
    }
    for (const auto& [tag, body] : out) {
        font += body;
        while (font.size() % 4) font += '\0';
    }
    // Comes last, because it makes the whole file add up to the fixed constant and a later change
    // to the bytes would spoil the sum.
    set32(font, head_at + 8, 0xB1B0AFBAu - checksum(font));
    return font;
}

}  // namespace kestrel::server
