/*
 * Writes JSON values to text by recursion and parses outside text behind a nesting check. The
 * library's own compact dump puts no spaces after separators, so containers are walked here and
 * only keys and scalars go through it. Parsing first scans the raw characters for depth, then
 * hands the same text to the library, which judges whether it is well formed.
 */
#include "app/jsonfmt.h"

namespace kestrel::app {

namespace {
void write(std::string& out, const nlohmann::ordered_json& v, bool ascii) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                // Wrapping the key in a JSON value lets dump add the quotes and escapes.
                out += nlohmann::ordered_json(it.key()).dump(-1, ' ', ascii, nlohmann::ordered_json::error_handler_t::replace);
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
        default: out += v.dump(-1, ' ', ascii, nlohmann::ordered_json::error_handler_t::replace);
    }
}

// The byte offset where nesting first passes `max_depth`, or npos. Brackets inside strings do not count.
std::size_t too_deep_at(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so \" stays inside the string while \\"
            // ends it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 2, "[[[" returns 2, the offset of the third bracket; parse_json
            // reports it as byte 3, counting from one.
            if (++depth > max_depth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closer from wrapping the unsigned counter; the
            // parser rejects such text later.
            --depth;
        }
    }
    return std::string_view::npos;
}
}  // namespace

nlohmann::ordered_json parse_json(std::string_view text, std::size_t max_depth) {
    if (auto at = too_deep_at(text, max_depth); at != std::string_view::npos)
        throw nlohmann::ordered_json::parse_error::create(
            101, at + 1, "nesting deeper than " + std::to_string(max_depth) + " levels", nullptr);
    return nlohmann::ordered_json::parse(text);
}

std::string dumps(const nlohmann::ordered_json& value, bool ensure_ascii) {
    std::string out;
    write(out, value, ensure_ascii);
    return out;
}

}  // namespace kestrel::app
