#pragma once
// JSON text in the program's written form: ", " between members and ": " after keys on one line, or
// indented; non-ASCII kept as itself unless ensure_ascii asks for \u escapes. Invalid UTF-8 in a
// string becomes U+FFFD instead of failing.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel::app {

// Arrays and objects nested deeper than this are refused: copying and writing a value recurse once per
// level, and no message or file of this program needs more than a handful.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Outside text as JSON. Throws nlohmann's parse_error for malformed text and for nesting deeper than
// `max_depth` (checked on the text before anything is built, so a hostile value never exists).
nlohmann::ordered_json parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

std::string dumps(const nlohmann::ordered_json& value, bool ensure_ascii = false);

}  // namespace kestrel::app
