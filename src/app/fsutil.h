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
// Replaces the file by writing a temporary sibling, flushing it (and on POSIX its folder) to disk and
// renaming it over, so neither a crash nor a power cut leaves half a file and a reader sees the old
// bytes or the new ones. The file is readable by its owner only (0600). Throws std::runtime_error with
// the system's text on failure.
void write_file_atomic(const fs::path& path, std::string_view bytes);

// The folder with its parents; when it is made here it is private to its owner (0700), as every folder
// of printed documents, history and logs must be. Throws std::filesystem_error when it cannot be made.
void create_private_dirs(const fs::path& dir);
// Opens a file for appending, creating it readable by its owner only (0600); nullptr on failure.
std::FILE* open_private_append(const fs::path& path);

// A sibling name for a broken file kept aside: "<name>.broken-YYYYMMDD-HHMMSS" (local time), with
// "-2", "-3"… added when that name is taken.
fs::path aside_path(const fs::path& path);

bool valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string repair_utf8(std::string_view text);

// The first `count` characters (UTF-8 code points) of the text, cut only between characters.
std::string first_chars(std::string_view text, std::size_t count);

// Outside text made safe for one log line or message: control characters (C0 but tab, DEL, C1, and the
// line and paragraph separators) become visible escapes ("\\n", "\\r", "\\x1b", "\\u2028"), so a site
// cannot start a forged line. Invalid UTF-8 is left for the writer to repair.
std::string escape_controls(std::string_view text);

// A decimal number in the C locale's form (sign, digits, one "." and an exponent), the whole text after
// trimming, whatever locale the process runs in; nullopt for anything else, "5,5" included.
std::optional<double> parse_decimal(std::string_view text);

// ASCII white space at both ends removed.
std::string trim(std::string_view text);
// ASCII letters lower-cased, every other byte as it is (whatever the C locale).
std::string lower_ascii(std::string_view text);

// A C stdio stream on the path; on Windows through the wide-character call, since the narrow one reads
// the ANSI code page and cannot open a folder with Cyrillic in its name. Null on failure (errno set).
std::FILE* open_file(const fs::path& path, const char* mode);

#ifdef _WIN32
// UTF-8 text as the UTF-16 of the wide-character Win32 calls, and back.
std::wstring wide_text(std::string_view text);
std::string utf8_text(std::wstring_view text);
// The system's text for a Win32 error code, without the line break it ends with; "" when it has none.
std::string windows_message(unsigned long code);
#endif

// The environment variable as UTF-8 text (on Windows read as wide characters, whatever the code page).
std::optional<std::string> env(const char* name);
// The user's home folder.
fs::path home_dir();

}  // namespace kestrel::app
