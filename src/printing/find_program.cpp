#include <filesystem>
#include <system_error>

#include "app/fsutil.h"
#include "printing/child_process.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kestrel::printing {

namespace fs = std::filesystem;

std::optional<std::string> find_program(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return std::nullopt;
    auto path = app::env("PATH");
    if (!path) return std::nullopt;
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    std::size_t start = 0;
    while (start <= path->size()) {
        std::size_t end = path->find(separator, start);
        if (end == std::string::npos) end = path->size();
        std::string folder = path->substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        fs::path candidate = app::u8path(folder) / app::u8path(name);
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
#ifndef _WIN32
        if (::access(candidate.c_str(), X_OK) != 0) continue;
#endif
        return app::path_text(candidate);
    }
    return std::nullopt;
}

}  // namespace kestrel::printing
