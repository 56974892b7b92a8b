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

// A protocol message for the debug log, cut like _short, with its secrets masked: every value of a
// `headers` map becomes "***" (Authorization, cookies) and every URL loses its query and fragment
// (signed links), shown as "?…". Text that is not JSON is cut as it is.
std::string _masked(std::string_view message, std::size_t limit = 1500);
// An http(s) URL without its query and fragment ("?…" in their place); any other text as it is.
std::string _link_for_log(const std::string& url);

}  // namespace kestrel::server
