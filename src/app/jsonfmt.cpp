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
}  // namespace

std::string dumps(const nlohmann::ordered_json& value, bool ensure_ascii) {
    std::string out;
    write(out, value, ensure_ascii);
    return out;
}

}  // namespace kestrel::app
