/*
 * Classifies a file by looking its extension up in SUPPORTED and reads it whole into memory as raw
 * bytes, with both readers sharing these two helpers.
 */
#include "desktop/folder_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/fsutil.h"

namespace kestrel::desktop {

std::optional<FileType> file_type(const std::filesystem::path& path) {
    std::string ext = app::lower_ascii(app::path_text(path.extension()));
    // "A.JPG" is looked up as ".jpg"; a name without an extension gives an empty string, which
    // matches no entry.
    for (const auto& t : SUPPORTED)
        if (t.extension == ext) return t;
    return std::nullopt;
}

namespace {

std::string whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::strerror(errno));
    std::ostringstream bytes;
    // An empty file sets failbit on bytes, not on in, so it yields an empty string and no error.
    bytes << in.rdbuf();
    if (in.bad()) throw std::runtime_error("грешка при четене");
    return std::move(bytes).str();
}

}  // namespace

FolderFile read_folder_file(const std::filesystem::path& path) {
    auto type = file_type(path);
    if (!type) throw std::runtime_error("неподдържан вид файл");
    return {whole_file(path), std::string(type->content_type), std::string(type->kind)};
}

FolderFile read_file(const std::filesystem::path& path) {
    auto type = file_type(path);
    std::string content = whole_file(path);
    if (!type) return {std::move(content), "", ""};
    return {std::move(content), std::string(type->content_type), std::string(type->kind)};
}

}  // namespace kestrel::desktop
