/*
 * Prints a file by running SumatraPDF once per job. _print_sumatra finds the program, has the
 * print options turned into a comma-separated settings text inside an argument list, and hands
 * that list to run_and_log, which waits for the program and throws when it fails. Nothing is kept
 * between calls. Since commas divide the settings, text from the options goes in only after it is
 * parsed or matched against known values.
 */
#include "printing/sumatra_engine.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "printing/child_process.h"
#include "printing/gdi_settings.h"
#include "printing/page_text.h"
#include "printing/run_and_log.h"

namespace kestrel::printing {

namespace fs = std::filesystem;

std::optional<std::string> find_sumatra(const std::string& configured) {
    std::vector<fs::path> candidates;
    if (!configured.empty()) candidates.push_back(app::u8path(configured));
    // An unset or empty variable is skipped, as it would otherwise give a path relative to the
    // current folder.
    if (auto local = app::env("LOCALAPPDATA"); local && !local->empty())
        candidates.push_back(app::u8path(*local) / "SumatraPDF" / "SumatraPDF.exe");
    candidates.push_back(app::APP_DIR() / "SumatraPDF.exe");
    candidates.push_back(app::APP_DIR() / "SumatraPDF" / "SumatraPDF.exe");
    candidates.push_back(app::u8path("C:\\Program Files\\SumatraPDF\\SumatraPDF.exe"));
    candidates.push_back(app::u8path("C:\\Program Files (x86)\\SumatraPDF\\SumatraPDF.exe"));
    for (const auto& candidate : candidates) {
        // With an error code the check does not throw, so a path that cannot be examined counts as
        // absent and the search goes on.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return app::path_text(candidate);
    }
    if (auto found = find_program("SumatraPDF")) return found;
    return find_program("SumatraPDF.exe");
}

std::vector<std::string> _sumatra_settings(const PrintOptions& options) {
    std::vector<std::string> items;
    const std::string& scale = options.scale;
    // "fill" is sent as "fit" too; a scale that matches none of these tests adds no item.
    if (scale == "fit" || scale == "fill") items.push_back("fit");
    if (scale == "shrink") items.push_back("shrink");
    if (scale == "none") items.push_back("noscale");

    if (options.orientation == "vertical") items.push_back("portrait");
    if (options.orientation == "horizontal") items.push_back("landscape");

    // Three copies become "3x"; a single copy needs no item.
    if (options.copies > 1) items.push_back(std::to_string(options.copies) + "x");

    if (options.duplex) {
        if (*options.duplex == "none") items.push_back("simplex");
        if (*options.duplex == "long") items.push_back("duplexlong");
        if (*options.duplex == "short") items.push_back("duplexshort");
    }
    if (options.color) {
        if (*options.color == "mono") items.push_back("monochrome");
        if (*options.color == "color") items.push_back("color");
    }
    // Only the ranges parse_ranges accepts, written anew: the site's own text could carry settings of
    // its own after a comma ("1,paper=A3,noscale").
    if (options.pages && !options.pages->empty()) {
        // Ranges 1 to 3 and 5 to 5 become the single item "1-3,5". If no range is accepted, the
        // item is left out.
        std::string pages;
        for (auto [first, last] : parse_ranges(*options.pages)) {
            if (!pages.empty()) pages += ',';
            pages += first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
        }
        if (!pages.empty()) items.push_back(pages);
    }
    // The name is looked up in capitals but passed on as written; an unknown paper adds nothing.
    if (options.paper && win_paper_code(upper_ascii(*options.paper)))
        items.push_back("paper=" + *options.paper);
    return items;
}

std::vector<std::string> _sumatra_command(const std::string& program, const std::string& file,
                                          const std::string& printer, const PrintOptions& options) {
    // Gives, for example, "fit,2x,duplexlong". With no items the text is empty but still passed,
    // so -print-settings keeps its value and the file stays last.
    std::string settings;
    for (const auto& item : _sumatra_settings(options)) {
        if (!settings.empty()) settings += ',';
        settings += item;
    }
    return {program, "-silent", "-print-to", printer, "-print-settings", settings, file};
}

void _print_sumatra(const std::string& file, const std::string& printer, const PrintOptions& options,
                    const std::string& configured) {
    // Searched anew for each job, so a newly installed program is found without a restart.
    auto program = find_sumatra(configured);
    if (!program)
        throw std::runtime_error("SumatraPDF не е намерен — инсталирай го или избери друг начин на печат");
    run_and_log(_sumatra_command(*program, file, printer, options));
}

}  // namespace kestrel::printing
