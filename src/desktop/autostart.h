#pragma once
// Autostart: the program starts, minimised to the tray, when the user logs in. On Windows through the
// Run and StartupApproved values of the current user's registry; on Linux through an XDG autostart
// desktop entry. Which one follows app::current_os(), so tests run the Windows rules on Linux with a
// fake registry.
//
// Nothing here raises: status turns a missing key, value or file into `off`, set_enabled answers false
// with a logged warning. GUI thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/registry.h"

namespace kestrel::desktop::autostart {

inline constexpr std::string_view _RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view _APPROVED_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// What StartupApproved holds for an enabled entry: 0x02 and eleven zero bytes.
std::vector<std::uint8_t> approved_bytes();

struct Status {
    std::string code;  // on, off or disabled
    std::string text;  // Bulgarian, for the settings and help windows
};

std::filesystem::path program_path();
// The program's path in double quotes, a space and --background.
std::string command();
// velmo-kestrel.desktop in `autostart` under the configuration home.
std::filesystem::path desktop_file();
// The seven lines of the desktop entry.
std::string desktop_entry();

Status status();
bool is_enabled();
bool set_enabled(bool on);

// The registry the Windows rules use (the system's by default); tests put a fake in.
void set_registry(std::shared_ptr<Registry> registry);
// The program path the command names (tests: "the program moved"); empty for the real one.
void set_program_path(std::filesystem::path path);

}  // namespace kestrel::desktop::autostart
