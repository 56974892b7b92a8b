#pragma once
// The files a hot folder prints: the supported extensions with their kind and content type, and the
// reader that takes one file whole. No state; any thread.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::desktop {

struct FileType {
    std::string_view extension;  // lower case, with the dot
    std::string_view kind;       // the kind hint: "" (PDF), image, text, html or raw
    std::string_view content_type;
};

inline constexpr std::array<FileType, 18> SUPPORTED = {{
    {".pdf", "", "application/pdf"},
    {".png", "image", "image/png"},
    {".jpg", "image", "image/jpeg"},
    {".jpeg", "image", "image/jpeg"},
    {".gif", "image", "image/gif"},
    {".bmp", "image", "image/bmp"},
    {".tif", "image", "image/tiff"},
    {".tiff", "image", "image/tiff"},
    {".webp", "image", "image/webp"},
    {".txt", "text", "text/plain"},
    {".html", "html", "text/html"},
    {".htm", "html", "text/html"},
    {".zpl", "raw", ""},
    {".prn", "raw", ""},
    {".epl", "raw", ""},
    {".tspl", "raw", ""},
    {".escpos", "raw", ""},
    {".raw", "raw", ""},
}};

// The type of a file by its extension (any case); none when it is not supported.
std::optional<FileType> file_type(const std::filesystem::path& path);

struct FolderFile {
    std::string content;
    std::string content_type;
    std::string kind;
};

// The whole file with its type. Throws std::runtime_error (with the system's reason) when it cannot be
// read, or when its type is not supported.
FolderFile read_folder_file(const std::filesystem::path& path);
// The same, but an unsupported extension gives an empty type and kind.
FolderFile read_file(const std::filesystem::path& path);

}  // namespace kestrel::desktop
