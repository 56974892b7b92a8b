#pragma once
// Small file helpers shared by the whole program. Paths are UTF-8 text at the edges.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::app {

namespace fs = std::filesystem;

fs::path u8path(std::string_view text);
std::string path_text(const fs::path& path);

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);
// Replaces the file by writing a temporary sibling and renaming it over, so a crash never leaves
// half a file. Throws std::runtime_error with the system's text on failure.
void write_file_atomic(const fs::path& path, std::string_view bytes);

bool valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string repair_utf8(std::string_view text);

// The first `count` characters (UTF-8 code points) of the text, cut only between characters.
std::string first_chars(std::string_view text, std::size_t count);

// ASCII white space at both ends removed.
std::string trim(std::string_view text);
// ASCII letters lower-cased, every other byte as it is (whatever the C locale).
std::string lower_ascii(std::string_view text);

// A C stdio stream on the path; on Windows through the wide-character call, since the narrow one reads
// the ANSI code page and cannot open a folder with Cyrillic in its name. Null on failure (errno set).
std::FILE* open_file(const fs::path& path, const char* mode);

// The environment variable as UTF-8 text (on Windows read as wide characters, whatever the code page).
std::optional<std::string> env(const char* name);
// The user's home folder.
fs::path home_dir();

}  // namespace kestrel::app
