#pragma once
// Values cut to size for the log.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel::server {

// The text itself (a JSON value: its text when it is a string, else its JSON form); when longer than
// `limit` characters, the first `limit` followed by "… (+{count} знака)".
std::string _short(std::string_view text, std::size_t limit = 1500);
std::string _short(const nlohmann::ordered_json& value, std::size_t limit = 1500);
inline std::string _short(const char* text, std::size_t limit = 1500) { return _short(std::string_view(text), limit); }
inline std::string _short(const std::string& text, std::size_t limit = 1500) {
    return _short(std::string_view(text), limit);
}

}  // namespace kestrel::server
