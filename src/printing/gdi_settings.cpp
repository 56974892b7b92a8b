/*
 * Turns a job's print options into plain DEVMODE values and a bit mask saying which of them count.
 * devmode_settings normalises the paper text, looks it up among the known names and otherwise
 * tries to read it as a custom size. An option that is absent or not recognised leaves its value
 * and its flag unset, while orientation is written for every job.
 */
#include "printing/gdi_settings.h"

#include "app/fsutil.h"
#include "printing/page_text.h"

namespace kestrel::printing {

const std::vector<std::pair<std::string, int>> WIN_PAPER = {
    {"A3", 8}, {"A4", 9}, {"A5", 11}, {"A6", 70}, {"LETTER", 1}, {"LEGAL", 5},
};

std::optional<int> win_paper_code(std::string_view upper_name) {
    for (const auto& [name, code] : WIN_PAPER)
        if (name == upper_name) return code;
    return std::nullopt;
}

// Bytes outside a to z pass through unchanged, so UTF-8 letters stay intact and no locale matters.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

DevmodeSettings devmode_settings(const PrintOptions& options, bool landscape) {
    DevmodeSettings s;
    s.orientation = landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    s.fields |= DM_ORIENTATION;
    if (options.paper) {
        if (auto code = win_paper_code(upper_ascii(app::trim(*options.paper)))) {
            s.paper_size = static_cast<short>(*code);
            s.fields |= DM_PAPERSIZE;
        } else if (auto size = parse_size_mm(*options.paper)) {
            // Tenths of a millimetre, truncated. DEVMODE holds them in a short: a size beyond it would
            // wrap to nonsense, so such a paper sets nothing, like an unreadable one.
            double w = size->first * 10, h = size->second * 10;
            // For example 3276 mm gives 32760 and fits, while 3277 mm gives 32770 and is refused.
            if (w >= 0 && h >= 0 && w < 32768 && h < 32768) {
                s.paper_size = DMPAPER_USER;
                s.paper_width = static_cast<short>(w);
                s.paper_length = static_cast<short>(h);
                s.fields |= DM_PAPERSIZE | DM_PAPERWIDTH | DM_PAPERLENGTH;
            }
        }
    }
    if (options.duplex) {
        const auto& d = *options.duplex;
        if (d == "none") s.duplex = DMDUP_SIMPLEX;
        if (d == "long") s.duplex = DMDUP_VERTICAL;
        if (d == "short") s.duplex = DMDUP_HORIZONTAL;
        // An unknown word matches none of the tests above, so the optional is still empty and no
        // flag is raised.
        if (s.duplex) s.fields |= DM_DUPLEX;
    }
    if (options.color) {
        if (*options.color == "mono") s.color = DMCOLOR_MONOCHROME;
        if (*options.color == "color") s.color = DMCOLOR_COLOR;
        if (s.color) s.fields |= DM_COLOR;
    }
    return s;
}

}  // namespace kestrel::printing
