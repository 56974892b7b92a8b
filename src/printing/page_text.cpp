// Paper sizes and page ranges as people write them.
#include "printing/page_text.h"

#include <algorithm>
#include <limits>
#include <string>

#include "app/fsutil.h"

namespace kestrel::printing {

namespace {

// `from` must not be empty, since an empty one matches at every position and the loop would never
// end. The search resumes behind the inserted text, so a replacement is not itself searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A decimal number such as 100, 57.5, -3 or .5; nothing else.
std::optional<double> parse_decimal(std::string_view text) {
    std::string t = app::trim(text);
    std::string_view body = t;
    // The sign is dropped only from the view being checked; `t` keeps it for the conversion.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    bool digit = false, point = false;
    for (char c : body) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // "", "-" and "." pass the loop above without a digit and are refused here.
    if (!digit) return std::nullopt;
    return app::parse_decimal(t);  // never the process's locale: 57.5 stays 57.5
}

// A whole number of ASCII digits; values past the int range saturate (page numbers, never negative).
std::optional<int> parse_whole(std::string_view text) {
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Capping after every digit keeps `value` within int, so the next multiplication by ten
        // cannot overflow long long: 99999999999 ends as 2147483647.
        value = std::min<long long>(value * 10 + (c - '0'), std::numeric_limits<int>::max());
    }
    return static_cast<int>(value);
}

}  // namespace

// Units and the multiplication sign are normalised first, so that one split at "x" serves every
// spelling: "100mm x 150mm" becomes "100 x 150", and parse_decimal trims the spaces left around
// each number.
std::optional<std::pair<double, double>> parse_size_mm(std::optional<std::string_view> paper) {
    if (!paper) return std::nullopt;
    std::string text = app::lower_ascii(*paper);
    replace_all(text, "mm", "");
    replace_all(text, "\xC3\x97", "x");  // the multiplication sign
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    for (;;) {
        auto at = rest.find('x');
        parts.push_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    // "100" gives one part and "1x2x3" three; neither is a size. "100x" does give two, but its
    // empty second part fails in parse_decimal.
    if (parts.size() != 2) return std::nullopt;
    auto w = parse_decimal(parts[0]);
    auto h = parse_decimal(parts[1]);
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
}

std::vector<std::pair<int, int>> parse_ranges(std::optional<std::string_view> pages) {
    std::string text;
    for (char c : pages.value_or(std::string_view{}))
        if (c != ' ') text += c;
    std::vector<std::pair<int, int>> out;
    std::string_view rest = text;
    for (;;) {
        auto comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        if (!piece.empty()) {
            auto dash = piece.find('-');
            auto first = parse_whole(piece.substr(0, dash));
            // With no dash, or nothing after it, the range is a single page: "4" and "4-" both
            // give (4, 4).
            std::optional<int> last = first;
            if (dash != std::string_view::npos && dash + 1 < piece.size())
                last = parse_whole(piece.substr(dash + 1));
            // Drops "0", "5-2", "-4" (no first number) and "2-x" without affecting their
            // neighbours, so "5-2,7" still gives (7, 7).
            if (first && last && *first >= 1 && *last >= *first) out.emplace_back(*first, *last);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace kestrel::printing
