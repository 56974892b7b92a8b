#pragma once
// Parsing one message's JSON text without the library's extra copy of every string: its SAX events move
// each string out of the lexer into the value. For a document sent inline that copy is the size of the
// message.
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrel::server {

// The value, or a discarded value (is_discarded()) when the text is not valid JSON.
nlohmann::ordered_json parse_message(std::string_view text);

}  // namespace kestrel::server
