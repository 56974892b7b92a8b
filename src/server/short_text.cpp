/*
 * Prepares text for log lines. One path cuts plain text by characters; the other parses a protocol
 * message, masks it in place, writes it back as JSON and then cuts it. Masking has to come before
 * cutting, because a shortened message would no longer parse and would be logged with its secrets
 * still in it.
 */
#include "server/short_text.h"

#include <fmt/format.h>

#include "app/jsonfmt.h"

namespace kestrel::server {

std::string _short(std::string_view text, std::size_t limit) {
    // Count characters, not bytes, so Cyrillic is cut where a reader expects.
    std::size_t chars = 0, cut_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes are counted
        // and the cut never splits a character. With limit 2, "абв" (6 bytes) sets cut_at to 4 and
        // gives "аб… (+1 знака)".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == limit) cut_at = i;
        ++chars;
    }
    if (chars <= limit) return std::string(text);
    return fmt::format("{}… (+{} знака)", text.substr(0, cut_at), chars - limit);
}

std::string _short(const nlohmann::ordered_json& value, std::size_t limit) {
    if (value.is_string()) return _short(value.get_ref<const std::string&>(), limit);
    return _short(app::dumps(value), limit);
}

std::string _link_for_log(const std::string& text) {
    bool url = text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
    auto cut = text.find_first_of("?#");
    if (!url || cut == std::string::npos) return text;
    return text.substr(0, cut) + "?…";
}

namespace {

void mask(nlohmann::ordered_json& value) {
    if (value.is_string()) {
        value = _link_for_log(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key == "headers" && member.is_object()) {
                // Header names stay readable and only their values go, whatever their JSON type. A
                // "headers" member that is not an object takes the ordinary recursion below.
                for (auto& [name, header] : member.items()) header = "***";
            } else {
                mask(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& member : value) mask(member);
    }
}

}  // namespace

std::string _masked(std::string_view message, std::size_t limit) {
    nlohmann::ordered_json value;
    try {
        value = app::parse_json(message);
    } catch (const std::exception&) {
        return _short(message, limit);
    }
    mask(value);
    return _short(app::dumps(value), limit);
}

}  // namespace kestrel::server
