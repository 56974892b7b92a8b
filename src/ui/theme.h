#pragma once
// The colour roles of texts, marks and the help pages, for a light and a dark desktop palette. No window
// keeps a colour: each asks colors() when it builds a text or paints, so a theme switch shows at its
// next refresh. GUI thread.
#include <string_view>

namespace kestrel::ui {

struct Palette {
    std::string_view ok;       // good news: printed jobs, ready printers, switches on
    std::string_view error;    // failures
    std::string_view warn;     // waiting, retrying, cancelled, warnings, switches off
    std::string_view info;     // work in progress, chart bars, the origin in the pairing dialog
    std::string_view heading;  // second-level headings of the help pages
    std::string_view code_bg;  // code blocks in the help pages
    std::string_view th_bg;    // table header cells in the help pages
    std::string_view border;   // table borders in the help pages
};

inline constexpr Palette LIGHT{"#15803d", "#b91c1c", "#b45309", "#1d4ed8",
                               "#1e40af", "#f3f4f6", "#eff6ff", "#d1d5db"};
inline constexpr Palette DARK{"#4ade80", "#f87171", "#fbbf24", "#93c5fd",
                              "#93c5fd", "#2a2d33", "#1e293b", "#4b5563"};

// Whether the application's Window colour has an HSL lightness below 128; light before the
// application object exists.
bool is_dark();
const Palette& colors();

// The hint text of empty fields stays readable: where the desktop palette leaves it close to the
// fields' background (Qt's reading of a KDE dark scheme keeps the light theme's dark grey), it becomes
// the fields' text colour at half strength, as Qt's own palettes have it. Called once at start.
void keep_placeholders_readable();

}  // namespace kestrel::ui
