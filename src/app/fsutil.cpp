/*
 * Gathers the program's file, text and environment helpers, with separate POSIX and Windows
 * branches where the system calls differ. Paths enter and leave as UTF-8 through u8path and
 * path_text, so code outside does not meet the native path encoding. Writing goes to a temporary
 * sibling that is flushed and then renamed over the target. The UTF-8 functions share one decoder,
 * utf8_sequence, which decides what counts as a valid character. Apart from a random generator
 * kept per thread, the code holds no state of its own.
 */
#include "app/fsutil.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include "app/clock.h"

namespace kestrel::app {

// char8_t tells the path constructor that the bytes are UTF-8; given plain char, Windows would
// read them in the ANSI code page.
fs::path u8path(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_text(const fs::path& path) {
    auto u8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // Copying an empty file sets the fail bit on `out`, which is not looked at, so an empty file
    // gives an empty string and not nullopt.
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

#ifndef _WIN32
namespace {
// Reads errno, so it must run before any other call that can change it.
std::runtime_error system_failure(const fs::path& path) {
    return std::runtime_error(path_text(path) + ": " + std::strerror(errno));
}
}  // namespace

void write_file_atomic(const fs::path& path, std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // The temporary file sits beside the target because a rename replaces a file in one step only
    // within one file system.
    fs::path tmp = path;
    tmp += ".tmp" + std::to_string(rng() % 1000000);
    // Created private and new, so no other user and no earlier file of that name ever holds the bytes.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw system_failure(path);
    // The error text is built first, since close and unlink may overwrite errno.
    auto fail = [&]() -> std::runtime_error {
        auto error = system_failure(path);
        ::close(fd);
        ::unlink(tmp.c_str());
        return error;
    };
    size_t done = 0;
    // One write may take only part of the data: if 6 of 10 bytes go out, the next turn sends the
    // remaining 4 from offset 6. An interrupted call is simply repeated.
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw fail();
        done += static_cast<size_t>(w);
    }
    // The data reaches the disk before the name does; otherwise a power cut can leave the renamed file empty.
    if (::fsync(fd) != 0) throw fail();
    // Closing can still report a failed write. The descriptor must not be closed a second time, so
    // this branch does not use `fail`.
    if (::close(fd) != 0) {
        auto error = system_failure(path);
        ::unlink(tmp.c_str());
        throw error;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto error = system_failure(path);
        ::unlink(tmp.c_str());
        throw error;
    }
    // And the folder's entry too, as SQLite does after creating its journal.
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Failures from here on are ignored: the new file is already in place, and an exception would
    // tell the caller that it was not written.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}
#else
void write_file_atomic(const fs::path& path, std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = path;
    tmp += ".tmp" + std::to_string(rng() % 1000000);
    HANDLE h =
        ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(path_text(path) + ": cannot create");
    DWORD written = 0;
    bool ok =
        bytes.empty() || (::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                          written == bytes.size());
    // The data reaches the disk before the name does.
    ok = ok && ::FlushFileBuffers(h);
    ::CloseHandle(h);
    // The handle was opened without sharing, so it has to be closed before the move. A failed
    // write skips the move and leaves the target as it was.
    if (!ok ||
        !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ::DeleteFileW(tmp.c_str());
        throw std::runtime_error(path_text(path) + ": cannot write");
    }
}
#endif

void create_private_dirs(const fs::path& dir) {
    // A folder that already exists keeps its permissions.
    if (fs::is_directory(dir)) return;
    fs::create_directories(dir);
    std::error_code ignored;  // a system without modes (Windows) keeps what it has
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

std::FILE* open_private_append(const fs::path& path) {
#ifndef _WIN32
    // The mode applies only when the call creates the file; an existing file keeps the one it has.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "ab");
    // On success the stream owns the descriptor and closes it; only when fdopen fails is it still
    // ours to close.
    if (!f) ::close(fd);
    return f;
#else
    return ::_wfopen(path.c_str(), L"ab");
#endif
}

std::optional<double> parse_decimal(std::string_view text) {
    std::string t = trim(text);
    std::string_view s = t;
    // from_chars ignores the locale but does not accept a leading plus sign, so that is taken off
    // first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // The whole text must be used up: "5,5" stops at the comma and gives nullopt, as does "1e999",
    // which is out of range.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Reads as 0 past the end, so a sequence cut off at the end of the text matches none of
        // the longer patterns.
        auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // C1 controls
            // For a C2 lead byte the code point equals the second byte: C2 85 is U+0085.
            out += fmt::format("\\u{:04x}", next(1));
            ++i;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {  // U+2028, U+2029
            out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

fs::path aside_path(const fs::path& path) {
    std::tm local = local_time(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::path base = path;
    base += std::string(".broken-") + stamp;
    fs::path candidate = base;
    std::error_code ec;
    // When the existence test itself fails it counts as "not there", which ends the loop with the
    // current name.
    for (int n = 2; fs::exists(candidate, ec); ++n) {
        candidate = base;
        candidate += "-" + std::to_string(n);
    }
    return candidate;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is
        // U+20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, where a longer sequence spells a smaller number: C0 AF would decode
    // to 2F, the slash.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}
}  // namespace

bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_sequence(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so decoding picks up again at the next possible start: E2
            // 82 41 becomes two replacement characters and then "A".
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0, seen = 0;
    // A character is one byte plus the continuation bytes after it, so 2 characters of "жар" take
    // 4 bytes. A count beyond the end returns the whole text.
    while (i < text.size() && seen < count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++seen;
    }
    return std::string(text.substr(0, i));
}

std::string trim(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wide_mode(mode, mode + std::strlen(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

#ifdef _WIN32
std::wstring wide_text(std::string_view text) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8_text(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string windows_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through this argument,
    // hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as there are no arguments for them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? utf8_text(std::wstring_view(buffer, n)) : std::string();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}
#endif

std::optional<std::string> env(const char* name) {
#ifdef _WIN32
    // The process environment itself, as wide characters: the C runtime's narrow copy is in the ANSI
    // code page and does not see variables set after the start. Names are ASCII.
    std::wstring wide_name(name, name + std::strlen(name));
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;  // not set (an empty value still has room for its NUL)
    std::wstring value(size, L'\0');
    // This call returns the length without the closing NUL, whereas the size asked for above
    // includes it; the resize drops the spare character.
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(length);
    return path_text(fs::path(value));
#else
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
#endif
}

fs::path home_dir() {
#ifdef _WIN32
    if (auto p = env("USERPROFILE"); p && !p->empty()) return u8path(*p);
#else
    // An empty HOME counts as unset; then the user database is asked, and the current folder is
    // the last resort.
    if (auto p = env("HOME"); p && !p->empty()) return u8path(*p);
    if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return u8path(pw->pw_dir);
#endif
    return fs::current_path();
}

}  // namespace kestrel::app
