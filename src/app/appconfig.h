#pragma once
// Identity constants, program folders, the configuration record and its file, the local token and
// origin normalisation.
//
// Every call reads the disk anew; a configuration record belongs to its caller. Loading never fails
// because of the file (defaults stand); saving throws std::runtime_error when the file cannot be written.
// No locks: safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel::app {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
// A flat key/value record holding every key of DEFAULT_CONFIG (and any extra key of the file).
using Config = nlohmann::ordered_json;

inline constexpr std::string_view APP_NAME = "Velmo Kestrel";
inline constexpr std::string_view APP_ID = "velmo-kestrel";
// The project's version, fixed when the program is built; defined with the release service and key
// (app/release_identity.h).
extern const std::string_view APP_VERSION;
inline constexpr int DEFAULT_PORT = 8765;

struct Contacts {
    std::string_view company, author, address, phone, email, site;
};
extern const Contacts CONTACTS;

// True for the installed build, false when running from a development tree.
bool FROZEN();
// The full path of the running program's executable.
fs::path executable_path();
// Installed resources: the page files and assets/.
const fs::path& BASE_DIR();
// Folder of the executable (the source folder in a development tree).
const fs::path& APP_DIR();
fs::path ASSETS();
// Replaces the folders derived from the executable's location (tests, and embedding programs).
void set_program_dirs(fs::path base_dir, fs::path app_dir, bool frozen);

const Config& DEFAULT_CONFIG();

fs::path data_dir();
fs::path config_path();
fs::path downloads_dir();
fs::path log_path();

std::string local_token(bool regenerate = false);
std::string normalize_origin(std::optional<std::string_view> origin);

Config load_config();
void save_config(const Config& config);

// The port of a configuration value: whole numbers 0..65535 given as a number or as decimal text;
// nullopt for anything else.
std::optional<int> parse_port(const Json& value);

}  // namespace kestrel::app
