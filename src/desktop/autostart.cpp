/*
 * Registers the program to start at login, through a registry value on Windows and a desktop file
 * on Linux. status and set_enabled pick the platform and turn exceptions into "off" or false. Both
 * registrations store the text of command(), and the Windows status compares the stored text with
 * it. The registry and the program path sit in static slots without a lock, so replace them before
 * other threads use these functions.
 */
#include "desktop/autostart.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/logging.h"
#include "app/platform.h"

namespace kestrel::desktop::autostart {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<Registry>& registry_slot() {
    static std::shared_ptr<Registry> registry = system_registry();
    return registry;
}

fs::path& program_override() {
    static fs::path path;
    return path;
}

// Throws when the slot is empty; windows_status turns that into "off" and set_enabled into false.
Registry& registry() {
    auto& r = registry_slot();
    if (!r) throw std::runtime_error("няма системен регистър");
    return *r;
}

const std::string APP_NAME_TEXT{app::APP_NAME};

// A failure in either read gives "off", even if the first value was found. A switch-off is
// reported before a differing command.
Status windows_status() {
    std::optional<std::string> run;
    std::optional<std::vector<std::uint8_t>> approved;
    try {
        run = registry().read_string(std::string(_RUN_KEY), APP_NAME_TEXT);
        if (run) approved = registry().read_binary(std::string(_APPROVED_KEY), APP_NAME_TEXT);
    } catch (const std::exception&) {
        run.reset();
    }
    if (!run) return {"off", "Не е записано"};
    // A missing or empty value counts as not switched off, and so does the leading 2 of
    // approved_bytes.
    if (approved && !approved->empty() && ((*approved)[0] == 1 || (*approved)[0] == 3))
        return {"disabled", "Изключено от Task Manager → Стартиране (включи го там)"};
    if (*run != command())
        return {"on", "Записано, но за друго място на програмата — запази пак настройките"};
    return {"on", "Записано"};
}

// The markers are searched as plain text anywhere in the file, so desktop_entry must not contain
// them.
Status linux_status() {
    std::error_code ec;
    fs::path file = desktop_file();
    if (!fs::exists(file, ec)) return {"off", "Не е записано"};
    // An unreadable file counts as registered.
    if (auto text = app::read_file(file)) {
        if (text->find("X-GNOME-Autostart-enabled=false") != std::string::npos ||
            text->find("Hidden=true") != std::string::npos)
            return {"disabled", "Изключено от „Startup Applications“"};
    }
    return {"on", "Записано"};
}

void set_windows(bool on) {
    if (on) {
        // Written first and allowed to throw: without it there is no registration. A failure of
        // the second write is ignored, and set_enabled still returns true.
        registry().write_string(std::string(_RUN_KEY), APP_NAME_TEXT, command());
        try {
            // Also lifts a switch-off made in Task Manager.
            registry().write_binary(std::string(_APPROVED_KEY), APP_NAME_TEXT, approved_bytes());
        } catch (const std::exception&) {
        }
    } else {
        registry().delete_value(std::string(_RUN_KEY), APP_NAME_TEXT);
    }
}

void set_linux(bool on) {
    fs::path file = desktop_file();
    if (on) {
        fs::create_directories(file.parent_path());
        app::write_file_atomic(file, desktop_entry());
    } else {
        std::error_code ec;
        // Removing a file that does not exist sets no error, so switching off twice succeeds.
        fs::remove(file, ec);
        if (ec) throw std::runtime_error(ec.message());
    }
}

}  // namespace

std::vector<std::uint8_t> approved_bytes() {
    std::vector<std::uint8_t> bytes(12, 0);
    bytes[0] = 0x02;
    return bytes;
}

fs::path program_path() {
    const fs::path& chosen = program_override();
    return chosen.empty() ? app::executable_path() : chosen;
}

// The quotes keep a path with spaces in one piece: "/opt/My App/k" --background. Any change to
// this text makes existing Windows registrations read as belonging to another place.
std::string command() {
    return "\"" + app::path_text(program_path()) + "\" --background";
}

// An empty XDG_CONFIG_HOME counts as unset: with HOME=/home/u the file lies in
// /home/u/.config/autostart.
fs::path desktop_file() {
    auto home = app::env("XDG_CONFIG_HOME").value_or("");
    fs::path base =
        !home.empty() ? app::u8path(home) : app::u8path(app::env("HOME").value_or("")) / ".config";
    return base / "autostart" / (std::string(app::APP_ID) + ".desktop");
}

std::string desktop_entry() {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << app::APP_NAME << "\n"
        << "Exec=" << command() << "\n"
        << "X-GNOME-Autostart-enabled=true\n"
        << "X-GNOME-Autostart-Delay=5\n"
        << "Terminal=false\n";
    return out.str();
}

Status status() {
    try {
        return app::is_windows() ? windows_status() : linux_status();
    } catch (const std::exception&) {
        return {"off", "Не е записано"};
    }
}

// True also when the Windows entry names another command, since that status still has the code
// "on".
bool is_enabled() {
    return status().code == "on";
}

bool set_enabled(bool on) {
    try {
        if (app::is_windows())
            set_windows(on);
        else
            set_linux(on);
    } catch (const std::exception& e) {
        app::logger("kestrel").warning("Автоматичното пускане не се настрои: {}", e.what());
        return false;
    }
    app::logger("kestrel").info("Автоматично стартиране: {}", on ? "включено" : "изключено");
    return true;
}

void set_registry(std::shared_ptr<Registry> registry) {
    registry_slot() = std::move(registry);
}
// An empty path brings back the running executable's own path.
void set_program_path(fs::path path) {
    program_override() = std::move(path);
}

}  // namespace kestrel::desktop::autostart
