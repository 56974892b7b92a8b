/*
 * Finds the program's folders and the user's data folder, turns config.json into a complete
 * settings record and back, and issues the local access token. Loading lays the file over the
 * defaults, then the environment over the file, and repairs values of the wrong shape; saving
 * starts from the defaults again and keeps environment overrides out of the file. No settings are
 * cached here, so each load or save reads the disk. The one piece of mutable shared state is the
 * set of program folders, guarded by a mutex.
 */
#include "app/appconfig.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <openssl/rand.h>
#include <QString>

#include "app/config_values.h"
#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "app/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrel::app {

const Contacts CONTACTS{
    .company = "Velmo Ltd.",
    .author = "Velmo Kestrel developers",
    .address = "Sofia, Bulgaria",
    .phone = "+359 2 000 0000",
    .email = "support@velmo.example",
    .site = "https://velmo.example",
};

namespace {

struct ProgramDirs {
    fs::path base, app;
    bool frozen = false;
};

fs::path executable_dir() { return executable_path().parent_path(); }

// An installed program lies in PREFIX/bin with its base folder in PREFIX/share/velmo-kestrel; anything
// else is a development tree, whose resources are the source tree's.
ProgramDirs detect_dirs() {
    ProgramDirs d;
    fs::path exe = executable_dir();
    fs::path installed = exe.parent_path() / KESTREL_BASE_SUBDIR;
    // With an error code, a failing check counts as "not installed" instead of throwing.
    std::error_code ec;
    if (fs::exists(installed / "velmo-print.js", ec)) {
        d.base = installed;
        d.app = exe;
        d.frozen = true;
    } else {
        d.base = fs::path(KESTREL_SOURCE_DIR) / "resources";
        d.app = fs::path(KESTREL_SOURCE_DIR);
        d.frozen = false;
    }
    return d;
}

// Held by each caller of dirs(), which takes no lock itself; set_program_dirs may replace the
// value that the other callers read.
std::mutex g_dirs_mutex;
ProgramDirs& dirs() {
    static ProgramDirs d = detect_dirs();
    return d;
}

// The file's members, and whether the file exists but holds no readable JSON object (so it must not be
// replaced without a copy). `warn` logs why such a file is ignored, naming the file and the position.
struct FileObject {
    // An empty object rather than null, so callers can iterate it or look up keys without checking
    // whether a file was read.
    Json members = Json::object();
    bool broken = false;
};

FileObject read_json_object(const fs::path& path, bool warn) {
    FileObject out;
    auto bytes = read_file(path);
    // No bytes means nothing to preserve: the result is empty but not broken, so no warning is
    // logged and save_config makes no copy.
    if (!bytes) return out;
    std::string why;
    try {
        Json j = parse_json(*bytes);
        if (j.is_object()) {
            out.members = std::move(j);
            return out;
        }
        why = "съдържанието не е JSON обект";
    } catch (const std::exception& e) {
        why = e.what();
    }
    // Reached both by text that does not parse and by valid JSON of another kind, such as a bare
    // array.
    out.broken = true;
    if (warn)
        logger("kestrel").warning("Файлът с настройки {} не може да се прочете ({}) — ползват се стандартните",
                                  path_text(path), why);
    return out;
}

// Strings come out without JSON quotes, so a setting can be compared with the raw text of an
// environment variable: the number 9000 and the string "9000" both give 9000.
std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Anything but an array yields an empty list, and entries that are blank or not strings are
// dropped. Order and duplicates are kept.
Json normalized_origins(const Json& value) {
    Json out = Json::array();
    if (!value.is_array()) return out;
    for (const auto& entry : value) {
        if (!entry.is_string()) continue;
        auto text = entry.get<std::string>();
        if (trim(text).empty()) continue;
        out.push_back(normalize_origin(text));
    }
    return out;
}

std::string base64url(const unsigned char* data, size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < n because n is unsigned: n - 2 would wrap around for inputs shorter than
    // two bytes.
    for (; i + 2 < n; i += 3) {
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and two leftover bytes give three, with the unused
    // low bits zero and no "=" padding.
    if (n - i == 1) {
        uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// The token file is replaced whole (a private temporary file renamed over it), so a reader never sees a
// short token and the file is never readable by others, not even for a moment.
void write_token_file(const fs::path& path, const std::string& token) { write_file_atomic(path, token); }

}  // namespace

bool FROZEN() {
    std::lock_guard lock(g_dirs_mutex);
    return dirs().frozen;
}
const fs::path& BASE_DIR() {
    std::lock_guard lock(g_dirs_mutex);
    return dirs().base;
}
const fs::path& APP_DIR() {
    std::lock_guard lock(g_dirs_mutex);
    return dirs().app;
}
fs::path ASSETS() { return BASE_DIR() / "assets"; }

void set_program_dirs(fs::path base_dir, fs::path app_dir, bool frozen) {
    std::lock_guard lock(g_dirs_mutex);
    dirs() = ProgramDirs{std::move(base_dir), std::move(app_dir), frozen};
}

const Config& DEFAULT_CONFIG() {
    // The order of insertion is the order in which save_config writes the keys. A new setting must
    // be added here, or in CEILING_KEYS if it is a number without a default, or saving drops it.
    static const Config config = [] {
        Config c = Config::object();
        c["host"] = "localhost";
        c["port"] = DEFAULT_PORT;
        c["access_mode"] = "ask";
        c["allowed_origins"] = Json::array();
        c["blocked_origins"] = Json::array();
        c["keep_downloads"] = false;
        c["print_engine"] = "builtin";
        c["printer_engines"] = Json::object();
        c["sumatra_path"] = "";
        c["download_timeout"] = 30;
        c["notify_success"] = false;
        c["notify_error"] = true;
        c["debug"] = false;
        c["retry_count"] = 2;
        c["retry_delay"] = 10;
        c["check_ready"] = true;
        c["queue_max_wait_min"] = 5;
        c["track_jobs"] = true;
        c["hot_folders"] = Json::array();
        c["cache_hours"] = 72;
        c["cache_max_mb"] = 500;
        c["history_days"] = 365;
        c["update_idle_minutes"] = 10;
        return c;
    }();
    return config;
}

fs::path executable_path() {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return fs::path(std::wstring(buf, n));
#else
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, a path in the current folder stands in, so callers still get a
    // usable parent folder.
    return ec ? fs::current_path() / "velmo-kestrel" : p;
#endif
}

fs::path data_dir() {
    fs::path dir;
    if (is_windows()) {
        auto appdata = env("APPDATA");
        dir = (appdata && !appdata->empty() ? u8path(*appdata) : home_dir()) / u8path(APP_NAME);
    } else {
        auto xdg = env("XDG_CONFIG_HOME");
        dir = (xdg && !xdg->empty() ? u8path(*xdg) : home_dir() / ".config") / u8path(APP_ID);
    }
    create_private_dirs(dir);  // throws when the location cannot be created
    return dir;
}

fs::path config_path() {
    // A config.json next to the program takes precedence over the one in the user's data folder,
    // for saving as well as loading.
    fs::path beside = APP_DIR() / "config.json";
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return beside;
    return data_dir() / "config.json";
}

fs::path downloads_dir() {
    fs::path dir = data_dir() / u8path("Отпечатани");
    create_private_dirs(dir);
    return dir;
}

fs::path log_path() { return data_dir() / "kestrel.log"; }

std::string normalize_origin(std::optional<std::string_view> origin) {
    std::string text = trim(origin.value_or(""));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return QString::fromStdString(text).toLower().toStdString();
}

std::optional<int> parse_port(const Json& value) {
    long long port;
    if (value.is_number_integer()) {
        port = value.get<long long>();
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        // The negated range test also rejects NaN, and it runs before the cast because converting
        // an out-of-range double to an integer is undefined. 8765.0 is accepted, 8765.5 is not.
        if (!(d >= 0 && d <= 65535) || d != static_cast<double>(static_cast<long long>(d))) return std::nullopt;
        port = static_cast<long long>(d);
    } else if (value.is_string()) {
        std::string text = trim(value.get<std::string>());
        // The length limit keeps std::stoll from overflowing. "008765" still gives 8765, while
        // "999999" gets through here and fails the final range check.
        if (text.empty() || text.size() > 6) return std::nullopt;
        for (char c : text)
            if (c < '0' || c > '9') return std::nullopt;
        port = std::stoll(text);
    } else {
        return std::nullopt;
    }
    if (port < 0 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

Config load_config() {
    Config config = DEFAULT_CONFIG();
    fs::path path = config_path();
    Json file = read_json_object(path, true).members;
    // Keys unknown to the defaults are carried into the record too, which is how the optional
    // limits and printer_settings reach their users.
    for (auto& [key, value] : file.items()) config[key] = value;
    config = typed_config(std::move(config));

    // An empty KESTREL_HOST counts as unset: an empty address would bind every interface.
    if (auto host = env("KESTREL_HOST"); host && !trim(*host).empty()) config["host"] = *host;
    Json port_value = config["port"];
    const char* port_source = "config.json";
    // The variable replaces the file's port before validation, so a bad one does not fall back to
    // the file: with 9000 in the file and KESTREL_PORT=abc the result is 8765.
    if (auto port = env("KESTREL_PORT")) {
        port_value = *port;
        port_source = "KESTREL_PORT";
    }
    if (auto port = parse_port(port_value)) {
        config["port"] = *port;
    } else {
        logger("kestrel").warning("Неправилен порт {} в {} — ползва се {}", value_text(port_value), port_source,
                                  DEFAULT_PORT);
        config["port"] = DEFAULT_PORT;
    }

    config["allowed_origins"] = normalized_origins(config["allowed_origins"]);
    config["blocked_origins"] = normalized_origins(config["blocked_origins"]);
    if (!config["printer_engines"].is_object()) config["printer_engines"] = Json::object();
    if (!config["hot_folders"].is_array()) config["hot_folders"] = Json::array();
    return config;
}

// Settings without a default in the table, read with their defaults where they are used: a value the
// user wrote by hand is kept by every save; nothing is written for them otherwise.
constexpr const char* CEILING_KEYS[] = {"download_max_mb", "download_deadline", "convert_timeout",
                                        "image_max_megapixels", "images_total_megapixels"};

void save_config(const Config& config) {
    Config out = Config::object();
    for (const auto& [key, def] : DEFAULT_CONFIG().items()) {
        out[key] = config.contains(key) ? config[key] : def;
        // The user's per-printer corrections sit beside the engines, written only when there are any.
        if (key == "printer_engines" && config.contains("printer_settings") &&
            config["printer_settings"].is_object() && !config["printer_settings"].empty())
            out["printer_settings"] = config["printer_settings"];
    }
    // Only numbers are carried over; a limit of another type is left out of the saved file.
    for (const char* key : CEILING_KEYS)
        if (config.contains(key) && config[key].is_number()) out[key] = config[key];
    fs::path path = config_path();
    FileObject read = read_json_object(path, false);
    const Json& current = read.members;
    // A file the user broke by hand is kept beside the new one instead of being lost to the defaults.
    if (read.broken) {
        std::error_code ec;
        fs::path copy = aside_path(path);
        fs::copy_file(path, copy, ec);
        if (!ec) fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
        // Throwing here, before the write below, leaves the broken file in place when its copy
        // could not be made or restricted to the owner.
        if (ec) throw std::runtime_error(path_text(path) + ": " + ec.message());
    }
    for (auto [key, var] : {std::pair{"host", "KESTREL_HOST"}, std::pair{"port", "KESTREL_PORT"}}) {
        auto value = env(var);
        // A value equal to the variable is taken as the override, not a choice of the user, so the
        // file keeps its own. With 8765 in the file and KESTREL_PORT=9000, the loaded 9000 is
        // saved as 8765, but a port changed to 9100 is written.
        if (value && value_text(out[key]) == *value) {
            out[key] = current.contains(key) ? current[key] : DEFAULT_CONFIG()[key];
        }
    }
    // The replace handler substitutes invalid UTF-8, where the default one would throw and lose
    // the save.
    write_file_atomic(path, out.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string local_token(bool regenerate) {
    fs::path path = data_dir() / "local_token";
    if (!regenerate) {
        if (auto bytes = read_file(path); bytes && valid_utf8(*bytes)) {
            std::string token = trim(*bytes);
            // Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx).
            // A stored token under 32 characters is discarded and a new one generated.
            auto chars = std::count_if(token.begin(), token.end(), [](char c) { return (c & 0xC0) != 0x80; });
            if (chars >= 32) return token;
        }
    }
    // 32 bytes encode to 43 characters, ten groups of three giving 40 and the last two bytes 3, so
    // a generated token passes the length check when read back.
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random source");
    std::string token = base64url(raw, sizeof raw);
    write_token_file(path, token);
    return token;
}

}  // namespace kestrel::app
