#pragma once
// The printer settings the Windows engine derives from a job's print options, as plain values: the
// paper table shared by every engine, the DEVMODE fields and flags, and the landscape decision.
//
// Pure logic, compiled and tested everywhere; gdi_engine writes the values into a real DEVMODE.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "printing/records.h"

namespace kestrel::printing {

// Paper names (upper case) to Windows DMPAPER codes; also the papers every engine knows by name.
extern const std::vector<std::pair<std::string, int>> WIN_PAPER;
// The code of a paper name already upper-cased, or none.
std::optional<int> win_paper_code(std::string_view upper_name);
std::string upper_ascii(std::string_view text);

inline constexpr int DMPAPER_USER = 256;  // a custom size given by width and length

// DEVMODE dmFields flags.
inline constexpr unsigned long DM_ORIENTATION = 0x1;
inline constexpr unsigned long DM_PAPERSIZE = 0x2;
inline constexpr unsigned long DM_PAPERLENGTH = 0x4;
inline constexpr unsigned long DM_PAPERWIDTH = 0x8;
inline constexpr unsigned long DM_COLOR = 0x800;
inline constexpr unsigned long DM_DUPLEX = 0x1000;

inline constexpr short DMORIENT_PORTRAIT = 1;
inline constexpr short DMORIENT_LANDSCAPE = 2;
inline constexpr short DMDUP_SIMPLEX = 1;
inline constexpr short DMDUP_VERTICAL = 2;
inline constexpr short DMDUP_HORIZONTAL = 3;
inline constexpr short DMCOLOR_MONOCHROME = 1;
inline constexpr short DMCOLOR_COLOR = 2;

// The DEVMODE fields to write; a field left none is not touched, and `fields` holds the flags to add.
struct DevmodeSettings {
    unsigned long fields = 0;
    short orientation = DMORIENT_PORTRAIT;
    std::optional<short> paper_size;
    std::optional<short> paper_width;   // tenths of a millimetre
    std::optional<short> paper_length;  // tenths of a millimetre
    std::optional<short> duplex;
    std::optional<short> color;
    bool operator==(const DevmodeSettings&) const = default;
};

DevmodeSettings devmode_settings(const PrintOptions& options, bool landscape);

// Landscape for the whole job: "horizontal" yes, "auto" when the first page is wider than tall
// (first_page_landscape is asked only then), anything else no.
template <class FirstPageLandscape>
bool decide_landscape(const PrintOptions& options, FirstPageLandscape&& first_page_landscape) {
    if (options.orientation == "horizontal") return true;
    if (options.orientation == "auto") return first_page_landscape();
    return false;
}

}  // namespace kestrel::printing
