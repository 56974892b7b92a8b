#pragma once
// Text in the code pages that printers of labels and receipts understand: UTF-8, ASCII, Latin-1, UTF-16
// and the usual single-byte DOS, Windows, ISO 8859, KOI8 and Mac code pages.
//
// Names are matched as the common codec names are: case and punctuation do not matter ("CP866",
// "windows-1251", "koi8_r", "latin1", "866"), aliases included. Stateless and thread-safe.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrel::server {

// A code page name that no table knows.
class UnknownEncoding : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The canonical codec name ("cp1251", "utf_8", "iso8859_5"...) of a name, or nullopt when unknown.
std::optional<std::string> codec_name(std::string_view name);

// UTF-8 text in the named code page; each character it cannot represent becomes "?". Invalid UTF-8 in
// the input counts as U+FFFD. Throws UnknownEncoding "Непозната кодировка: {name}".
std::string encode_text(std::string_view utf8, std::string_view encoding);

// Bytes of the named code page as UTF-8; bytes it does not define become U+FFFD. Throws UnknownEncoding.
std::string decode_text(std::string_view bytes, std::string_view encoding);

}  // namespace kestrel::server
