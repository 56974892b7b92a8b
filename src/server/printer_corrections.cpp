/*
 * Lays the user's stored settings for one printer over a job's options, in place, and gives back a
 * Bulgarian note of what was replaced. The record found for the printer's name passes through the
 * option checks and, when the job has raw text, the code page check. Each check that replaces a
 * value adds one phrase, and the phrases are joined into the note. A setting of the wrong type or
 * outside its accepted values leaves the job's own value alone. Nothing is kept between calls.
 */
#include "server/printer_corrections.h"

#include <vector>

#include "server/codepages.h"
#include "server/requests.h"

namespace kestrel::server {

namespace {

// A missing key and a value that is not a string both give the empty text, so callers have one
// case to test.
std::string text(const app::Json& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Anything but "horizontal" and "auto" gets the word for vertical, including whatever the job's
// options held before.
const char* orientation_word(const std::string& key) {
    return key == "horizontal" ? "хоризонтално" : key == "auto" ? "автоматично" : "вертикално";
}

std::vector<std::string> option_changes(printing::PrintOptions& options, const app::Json& settings) {
    std::vector<std::string> changes;
    if (!settings.is_object()) return changes;
    // The limit of 40 counts bytes, not characters. An unset options.paper differs from every
    // text, so the setting fills it and the phrase has no "вместо" part: "A5" over nothing gives
    // "хартия A5".
    if (std::string paper = text(settings, "paper");
        !paper.empty() && paper.size() <= 40 && options.paper != paper) {
        // Each phrase is built before the assignment below it, while the options still hold the
        // old value.
        changes.push_back("хартия " + paper + (options.paper ? " вместо " + *options.paper : ""));
        options.paper = paper;
    }
    if (std::string scale = text(settings, "scale"); is_scale(scale) && options.scale != scale) {
        changes.push_back("мащаб " + scale + " вместо " + options.scale);
        options.scale = scale;
    }
    if (std::string o = text(settings, "orientation");
        (o == "vertical" || o == "horizontal" || o == "auto") && options.orientation != o) {
        changes.push_back(std::string("ориентация ") + orientation_word(o) + " вместо " +
                          orientation_word(options.orientation));
        options.orientation = o;
    }
    if (auto cap = settings.find("max_copies"); cap != settings.end() && cap->is_number_integer()) {
        int most = cap->get<int>();
        // The cap only lowers: with 2, a job of 5 copies becomes 2 and a job of 1 stays 1. A cap
        // of 0 or less changes nothing.
        if (most >= 1 && options.copies > most) {
            changes.push_back("копия " + std::to_string(most) + " вместо " + std::to_string(options.copies));
            options.copies = most;
        }
    }
    return changes;
}

// Raw text is what content preparation encodes: `raw` neither null nor the empty text.
bool has_raw_text(const app::Json& request) {
    auto raw = request.find("raw");
    return raw != request.end() && !raw->is_null() &&
           !(raw->is_string() && raw->get_ref<const std::string&>().empty());
}

// The printer's code page in place of `encoding` ("" = UTF-8); the change, or empty when the same code
// page under another spelling ("CP866", "866") or no usable setting.
std::string code_page_change(std::string& encoding, const app::Json& settings) {
    if (!settings.is_object()) return {};
    std::string wanted = text(settings, "encoding");
    auto wanted_codec = codec_name(wanted);
    if (!wanted_codec) return {};
    // An empty `encoding` is compared and reported as utf-8: with "cp866" wanted, the note reads
    // "кодова таблица cp866 вместо utf-8".
    std::string asked = encoding.empty() ? "utf-8" : encoding;
    if (codec_name(asked) == wanted_codec) return {};
    encoding = wanted;
    return "кодова таблица " + wanted + " вместо " + asked;
}

// The same for the code page the site named for its raw text.
std::string encoding_change(app::Json& request, const app::Json& settings) {
    if (!request.is_object() || !has_raw_text(request)) return {};
    std::string encoding = text(request, "encoding");
    std::string change = code_page_change(encoding, settings);
    // Written back only on a change, so a request that named no encoding gains the key only when
    // the printer's code page differs from utf-8.
    if (!change.empty()) request["encoding"] = encoding;
    return change;
}

std::string note_of(const std::vector<std::string>& changes) {
    return changes.empty() ? std::string() : "настройка на потребителя за принтера: " + join(changes);
}

}  // namespace

// A missing or wrongly typed section or record gives an empty object, which the apply functions
// take as nothing to change.
app::Json printer_settings(const app::Config& config, const std::string& printer) {
    auto all = config.find("printer_settings");
    if (all == config.end() || !all->is_object()) return app::Json::object();
    auto own = all->find(printer);
    return own != all->end() && own->is_object() ? *own : app::Json::object();
}

std::string apply_printer_settings(printing::PrintOptions& options, const app::Json& settings) {
    return note_of(option_changes(options, settings));
}

std::string apply_printer_settings(printing::PrintOptions& options, app::Json& request,
                                   const app::Json& settings) {
    std::vector<std::string> changes = option_changes(options, settings);
    if (std::string change = encoding_change(request, settings); !change.empty()) changes.push_back(change);
    return note_of(changes);
}

std::string apply_printer_settings_to_copy(printing::PrintOptions& options, std::string& raw_text_encoding,
                                           const app::Json& settings) {
    std::vector<std::string> changes = option_changes(options, settings);
    // The test must come first: code_page_change reads "" as utf-8 and would give a code page to a
    // job that has no raw text.
    if (!raw_text_encoding.empty())
        if (std::string change = code_page_change(raw_text_encoding, settings); !change.empty())
            changes.push_back(change);
    return note_of(changes);
}

std::string raw_text_encoding(const app::Json& request) {
    if (!request.is_object() || !has_raw_text(request)) return {};
    std::string encoding = text(request, "encoding");
    // Never empty when there is raw text, which keeps "" free to mean that there is none.
    return encoding.empty() ? "utf-8" : encoding;
}

}  // namespace kestrel::server
