/*
 * Picks the answer to a request in a fixed order: a WebSocket upgrade gets none, then comes the
 * status document, then the table of pages, then a 404. Page files are looked up and read anew for
 * each request, so a changed file shows without a restart. The request's path is only compared
 * with the table and does not become part of a file name.
 */
#include "server/http.h"

#include <array>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/jsonfmt.h"

namespace kestrel::server {

namespace {

// A file of the base folder; `source_file` is where a development tree keeps it when not there.
struct PageFile {
    std::string_view path, file, content_type, source_file = {};
};

constexpr std::array<PageFile, 6> PAGES{{
    {"/", "test.html", "text/html; charset=utf-8"},
    {"/test", "test.html", "text/html; charset=utf-8"},
    {"/velmo-print.js", "velmo-print.js", "application/javascript; charset=utf-8"},
    {"/velmo-print.mjs", "velmo-print.mjs", "application/javascript; charset=utf-8"},
    {"/velmo-print.d.ts", "velmo-print.d.ts", "text/plain; charset=utf-8"},
    {"/sites.md", "sites.md", "text/markdown; charset=utf-8", "../docs/sites.md"},
}};

// The cast matters because tolower is undefined for negative values, which a plain char above 127
// can have.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string status_json() {
    app::Json doc = app::Json::object();
    doc["app"] = app::APP_NAME;
    doc["version"] = app::APP_VERSION;
    doc["running"] = true;
    return app::dumps(doc, true);
}

PageAnswer not_found() { return {404, "text/plain; charset=utf-8", "Not found"}; }

// The whole value must match, in any case: "WebSocket" does, an empty header does not.
bool asks_for_websocket(std::string_view upgrade_header) { return iequals(app::trim(upgrade_header), "websocket"); }

std::optional<PageAnswer> process_request(std::string_view target, std::string_view upgrade_header) {
    if (asks_for_websocket(upgrade_header)) return std::nullopt;
    // Without a '?', find gives npos and substr keeps the whole target; "/test?x=1" becomes
    // "/test".
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/status") return PageAnswer{200, "application/json", status_json()};
    for (const auto& page : PAGES) {
        if (path != page.path) continue;
        // The base folder wins over the application folder, and within each the page's own name is
        // tried before its source_file. A file that is missing or cannot be read moves the search
        // on to the next folder.
        for (const auto& dir : {app::BASE_DIR(), app::APP_DIR()}) {
            // With an error code, is_regular_file reports a failed lookup as false instead of
            // throwing.
            std::error_code ec;
            auto file = dir / page.file;
            if (!std::filesystem::is_regular_file(file, ec) && !page.source_file.empty())
                file = dir / page.source_file;
            if (!std::filesystem::is_regular_file(file, ec)) continue;
            if (auto bytes = app::read_file(file)) return PageAnswer{200, std::string(page.content_type), *bytes};
        }
        return not_found();
    }
    return not_found();
}

}  // namespace kestrel::server
