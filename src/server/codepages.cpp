/*
 * Converts text between UTF-8 and a named code page, in both directions. Each public call first
 * resolves the name to a canonical codec string and then branches on that string. UTF-8 is passed
 * through or repaired, UTF-16 goes through the surrogate helpers, and the rest is handled byte by
 * byte with a table of the upper 128 values. Encoding searches an inverted copy of those tables,
 * built on first use. Code points are the common form between the two sides.
 */
#include "server/codepages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/fsutil.h"

namespace kestrel::server {

namespace {

// Only the upper half is stored, because both directions pass bytes below 0x80 through as ASCII
// without consulting the table.
struct SingleByteTable {
    std::string_view name;
    std::array<char16_t, 128> high;  // bytes 0x80..0xFF; U+FFFE where the code page defines nothing
};
// U+FFFE is a Unicode noncharacter, so it cannot be mistaken for a real mapping.
constexpr char16_t UNDEFINED = 0xFFFE;

#include "server/codepage_tables.inc"

// The names a person may write, reduced as the common codec registry reduces them: lower case, every
// run of characters other than letters, digits and "." one "_", none at either end.
std::string normalize_name(std::string_view name) {
    std::string out;
    bool punct = false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '.') {
            // The separator is written only when another kept character follows, so punctuation at
            // either end disappears: " ISO--8859-5 " gives "iso_8859_5".
            if (punct && !out.empty()) out += '_';
            out += static_cast<char>(std::tolower(c));
            punct = false;
        } else {
            punct = true;
        }
    }
    return out;
}

std::optional<std::string_view> lookup(std::string_view normalized) {
    for (const auto& [alias, codec] : CODEC_NAMES)
        if (alias == normalized) return codec;
    return std::nullopt;
}

const SingleByteTable* single_byte(std::string_view codec) {
    for (const auto& table : SINGLE_BYTE_TABLES)
        if (table.name == codec) return &table;
    return nullptr;
}

// Code point → byte for one table, sorted for binary search; built once for all tables.
using Reverse = std::vector<std::pair<char16_t, unsigned char>>;
// The table must be an element of SINGLE_BYTE_TABLES itself, not a copy, since its position in
// that array selects the result. Initialization of the local static is thread-safe, so concurrent
// first calls are fine.
const Reverse& reverse_of(const SingleByteTable& table) {
    static const std::vector<Reverse> all = [] {
        std::vector<Reverse> out;
        for (const auto& t : SINGLE_BYTE_TABLES) {
            Reverse r;
            for (int i = 0; i < 128; ++i)
                if (t.high[i] != UNDEFINED) r.emplace_back(t.high[i], static_cast<unsigned char>(0x80 + i));
            // The lowest byte wins when a code page maps two bytes to one character.
            std::stable_sort(r.begin(), r.end(), [](auto& a, auto& b) { return a.first < b.first; });
            // Entries were added in byte order and the sort is stable, so the first of equal code
            // points, which unique keeps, has the lowest byte. An unstable sort would make that
            // choice arbitrary.
            r.erase(std::unique(r.begin(), r.end(), [](auto& a, auto& b) { return a.first == b.first; }),
                    r.end());
            out.push_back(std::move(r));
        }
        return out;
    }();
    return all[static_cast<std::size_t>(&table - SINGLE_BYTE_TABLES)];
}

// Code points of (repaired) UTF-8 text.
std::u32string code_points(std::string_view utf8) {
    // The loop below reads continuation bytes without checking bounds or their form, so it depends
    // on the text being valid by here.
    std::string text = app::valid_utf8(utf8) ? std::string(utf8) : app::repair_utf8(utf8);
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The lead byte gives its payload bits and each continuation byte adds six: D0 96 starts
        // as 0x10, then (0x10 << 6) | 0x16 = 0x416.
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += cp;
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Writes one code point as one to four bytes, for example U+20AC as E2 82 AC. Surrogates are not
// checked here; decode_utf16 replaces unpaired ones before calling.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_utf16(std::string& out, char32_t cp, bool big_endian) {
    auto unit = [&](std::uint16_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    };
    if (cp < 0x10000) {
        unit(static_cast<std::uint16_t>(cp));
    } else {
        // Removing the offset leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600,
        // which gives D83D and DE00.
        cp -= 0x10000;
        unit(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
        unit(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    }
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    auto unit_at = [&](std::size_t i) -> std::uint16_t {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        std::uint16_t u = unit_at(i);
        // A high surrogate is joined only if a complete second unit follows. Otherwise it becomes
        // U+FFFD below and the next unit is read on its own, so a broken pair does not swallow a
        // valid character.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            std::uint16_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                // Together with the loop's own step this skips both units of the pair.
                i += 2;
                continue;
            }
        }
        append_utf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    if (i < bytes.size()) append_utf8(out, 0xFFFD);  // an odd byte at the end
    return out;
}

std::string_view known_codec(std::string_view encoding) {
    std::string normalized = normalize_name(encoding);
    auto codec = lookup(normalized);
    if (!codec) {
        // Dots survive normalization so that aliases containing them can match first; only after a
        // miss are they treated as underscores, turning "iso.8859.5" into "iso_8859_5".
        std::replace(normalized.begin(), normalized.end(), '.', '_');
        codec = lookup(normalized);
    }
    if (!codec) throw UnknownEncoding(fmt::format("Непозната кодировка: {}", encoding));
    // The view comes from the alias table, not from the local normalized string, so it stays
    // usable after the return.
    return *codec;
}

}  // namespace

std::optional<std::string> codec_name(std::string_view name) {
    try {
        return std::string(known_codec(name));
    } catch (const UnknownEncoding&) {
        return std::nullopt;
    }
}

std::string encode_text(std::string_view utf8, std::string_view encoding) {
    std::string_view codec = known_codec(encoding);
    if (codec == "utf_8") return app::valid_utf8(utf8) ? std::string(utf8) : app::repair_utf8(utf8);
    std::u32string text = code_points(utf8);
    std::string out;
    if (codec == "utf_16" || codec == "utf_16_le" || codec == "utf_16_be") {
        // Plain "utf_16" leaves this false, which matches the little-endian mark written below.
        // The two explicit variants get no mark.
        bool big_endian = codec == "utf_16_be";
        out.reserve(text.size() * 2 + 2);
        if (codec == "utf_16") out += "\xFF\xFE";  // byte order mark, then little-endian units
        for (char32_t cp : text) append_utf16(out, cp, big_endian);
        return out;
    }
    out.reserve(text.size());
    // Latin-1 bytes equal their code points up to 0xFF, so no table is needed for them; for the
    // other codecs only ASCII is copied directly.
    char32_t direct_limit = codec == "latin_1" ? 0x100 : 0x80;
    const SingleByteTable* table = single_byte(codec);
    const Reverse* reverse = table ? &reverse_of(*table) : nullptr;
    for (char32_t cp : text) {
        if (cp < direct_limit) {
            out += static_cast<char>(cp);
            continue;
        }
        // Stays "?" when the codec has no table, the code point lies beyond 16 bits, or the search
        // finds no exact match.
        char byte = '?';
        if (reverse && cp < 0x10000) {
            auto it = std::lower_bound(reverse->begin(), reverse->end(), static_cast<char16_t>(cp),
                                       [](const auto& entry, char16_t key) { return entry.first < key; });
            // lower_bound gives the first entry not below the key, which may be a different
            // character, so equality has to be checked.
            if (it != reverse->end() && it->first == cp) byte = static_cast<char>(it->second);
        }
        out += byte;
    }
    return out;
}

std::string decode_text(std::string_view bytes, std::string_view encoding) {
    std::string_view codec = known_codec(encoding);
    if (codec == "utf_8") return app::valid_utf8(bytes) ? std::string(bytes) : app::repair_utf8(bytes);
    // A byte order mark is not removed for the explicit variants; it decodes to U+FEFF in the
    // output.
    if (codec == "utf_16_le" || codec == "utf_16_be") return decode_utf16(bytes, codec == "utf_16_be");
    if (codec == "utf_16") {
        // The mark decides the byte order and is dropped from the text; without one, little-endian
        // is assumed.
        if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
        if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
        return decode_utf16(bytes, false);
    }
    const SingleByteTable* table = single_byte(codec);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        // The byte value itself is the default, which is already right for ASCII and for Latin-1
        // decoded without a table.
        char32_t cp = b;
        if (b >= 0x80) {
            if (table)
                cp = table->high[b - 0x80] == UNDEFINED ? 0xFFFD : table->high[b - 0x80];
            else if (codec == "ascii")
                cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace kestrel::server
