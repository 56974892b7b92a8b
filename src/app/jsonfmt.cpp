#include "app/jsonfmt.h"

#include <fmt/format.h>

namespace kestrel::app {

namespace {

// Printable ASCII without quote or backslash is written as it is; anything else goes through the
// library's escaping (and its UTF-8 repair).
bool needs_escaping(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return true;
    return false;
}

void write_string(std::string& out, const std::string& text, bool ascii) {
    if (needs_escaping(text)) {
        out += nlohmann::ordered_json(text).dump(-1, ' ', ascii, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void write(std::string& out, const nlohmann::ordered_json& v, bool ascii) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                write_string(out, it.key(), ascii);
                out += ": ";
                write(out, it.value(), ascii);
            }
            out += '}';
            break;
        }
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                write(out, e, ascii);
            }
            out += ']';
            break;
        }
        case T::string: write_string(out, v.get_ref<const std::string&>(), ascii); break;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::null: out += "null"; break;
        case T::number_integer: out += fmt::format_int(v.get<std::int64_t>()).c_str(); break;
        case T::number_unsigned: out += fmt::format_int(v.get<std::uint64_t>()).c_str(); break;
        default: out += v.dump(-1, ' ', ascii, nlohmann::ordered_json::error_handler_t::replace);
    }
}
}  // namespace

std::string dumps(const nlohmann::ordered_json& value, bool ensure_ascii) {
    std::string out;
    write(out, value, ensure_ascii);
    return out;
}

}  // namespace kestrel::app
