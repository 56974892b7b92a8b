#pragma once
// JSON text in the program's written form: ", " between members and ": " after keys on one line, or
// indented; non-ASCII kept as itself unless ensure_ascii asks for \u escapes. Invalid UTF-8 in a
// string becomes U+FFFD instead of failing.
#include <string>

#include <nlohmann/json.hpp>

namespace kestrel::app {

std::string dumps(const nlohmann::ordered_json& value, bool ensure_ascii = false);

}  // namespace kestrel::app
