#pragma once
// selftest: trying a build out on a machine without a desktop or a printer (--selftest=PATH).
//
// Runs every probe in order (the page assets, the error-report client's identity, the WebSocket and
// PDF libraries, the release-signature check, the release constants, HTML to PDF and back; on Windows
// also the spooler and GDI binding and the printer list), writes a UTF-8 report — a header line, then
// "OK   {name}: {value}" or "FAIL {name}: {error}" with the error's trace — and returns 0 when every
// probe passed, 1 otherwise. It logs nothing and sets nothing up; a failing probe never stops the run.
// Needs a QGuiApplication (the conversion probe lays out text with Qt's fonts).
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::maintenance::selftest {

struct Options {
    std::string release_key;           // the stored release key (default: the build's)
    std::filesystem::path executable;  // the file the forged release is checked on (default: this program)
    std::filesystem::path temporary_folder;  // where the conversion probe writes (default: the system's)
    // The release verification the forged release goes through (default: verify_file).
    std::function<void(const nlohmann::ordered_json& offer, const std::filesystem::path& file,
                       std::string_view product_key, std::string_view public_key)>
        verify;
    Options();
};

struct Probe {
    std::string name;
    std::function<std::string()> run;  // the value shown on success; throws on failure
};

// "{APP_NAME} {APP_VERSION} · {system} {release} · {runtime}".
std::string header();
// The probes of this system, in report order.
std::vector<Probe> probes(const Options& options = Options());
// Runs the probes into report lines; `failed` tells whether any failed.
std::vector<std::string> run_probes(const std::vector<Probe>& probes, bool& failed);
// Writes the report to `path` (replacing it) and returns the exit status. Throws when the report
// cannot be written.
int run(const std::filesystem::path& path, const Options& options = Options());

// The probes' own work, for the tests.
std::string probe_assets();
std::string probe_release_signature(const Options& options);
std::string probe_pdf_round_trip(const Options& options);

}  // namespace kestrel::maintenance::selftest
