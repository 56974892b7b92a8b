#include "server/printer_corrections.h"

#include <vector>

#include "server/requests.h"

namespace kestrel::server {

namespace {

std::string text(const app::Json& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

const char* orientation_word(const std::string& key) {
    return key == "horizontal" ? "хоризонтално" : key == "auto" ? "автоматично" : "вертикално";
}

}  // namespace

app::Json printer_settings(const app::Config& config, const std::string& printer) {
    auto all = config.find("printer_settings");
    if (all == config.end() || !all->is_object()) return app::Json::object();
    auto own = all->find(printer);
    return own != all->end() && own->is_object() ? *own : app::Json::object();
}

std::string apply_printer_settings(printing::PrintOptions& options, const app::Json& settings) {
    if (!settings.is_object()) return {};
    std::vector<std::string> changes;
    if (std::string paper = text(settings, "paper");
        !paper.empty() && paper.size() <= 40 && options.paper != paper) {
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
        if (most >= 1 && options.copies > most) {
            changes.push_back("копия " + std::to_string(most) + " вместо " + std::to_string(options.copies));
            options.copies = most;
        }
    }
    return changes.empty() ? std::string() : "настройка на потребителя за принтера: " + join(changes);
}

}  // namespace kestrel::server
