/*
 * Gives every setting in the SETTINGS table a value of its own type. typed_config goes through the
 * table, fills in missing keys from the defaults and hands each present value to corrected, which
 * accepts it, replaces it by the default or turns it into a number within range. Each key of the
 * table must also be in DEFAULT_CONFIG with a value of the matching type, because the defaults are
 * read without a check.
 */
#include "app/config_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/fsutil.h"
#include "app/logging.h"

namespace kestrel::app {

namespace {

enum class Kind { flag, whole, number, text, choice };

struct Setting {
    const char* key;
    Kind kind;
    // The bounds count only for whole and number settings; with no `high` given there is no upper
    // limit.
    double low = 0, high = std::numeric_limits<double>::infinity();
    std::initializer_list<const char*> choices = {};
};

// The ranges are the settings window's; a retry pause of 0 is kept (it only means "at once").
const Setting SETTINGS[] = {
    {"host", Kind::text},
    {"access_mode", Kind::choice, 0, 0, {"ask", "list", "all"}},
    {"keep_downloads", Kind::flag},
    {"print_engine", Kind::text},
    {"sumatra_path", Kind::text},
    {"download_timeout", Kind::number, 5, 300},
    {"notify_success", Kind::flag},
    {"notify_error", Kind::flag},
    {"debug", Kind::flag},
    {"retry_count", Kind::whole, 0, 10},
    {"retry_delay", Kind::number, 0, 600},
    {"check_ready", Kind::flag},
    {"queue_max_wait_min", Kind::number, 0, 240},
    {"track_jobs", Kind::flag},
    {"cache_hours", Kind::number, 1, 1440},
    {"cache_max_mb", Kind::number, 0},
    {"history_days", Kind::number, 7, 3650},
    {"update_idle_minutes", Kind::number, 0},
};

std::string shown(const Json& v) { return v.is_string() ? "„" + v.get<std::string>() + "“" : v.dump(); }

std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return parse_decimal(v.get<std::string>());
    return std::nullopt;
}

// The value `setting` should hold instead of `v`, or nullopt when `v` is right as it is.
std::optional<Json> corrected(const Setting& setting, const Json& v, const Json& fallback) {
    auto wrong = [&]() -> std::optional<Json> {
        logger("kestrel").warning("Неправилна стойност {} за „{}“ в настройките — ползва се {}", shown(v),
                                  setting.key, shown(fallback));
        return fallback;
    };
    switch (setting.kind) {
        case Kind::flag:
            if (v.is_boolean()) return std::nullopt;
            return wrong();
        case Kind::text:
            if (!v.is_string()) return wrong();
            // Blank text is wrong only where the default is not empty; a setting whose default is
            // empty may stay blank.
            if (trim(v.get<std::string>()).empty() && !fallback.get<std::string>().empty()) return wrong();
            return std::nullopt;
        case Kind::choice:
            if (v.is_string())
                for (const char* c : setting.choices)
                    if (v.get<std::string>() == c) return std::nullopt;
            return wrong();
        case Kind::whole:
        case Kind::number: {
            auto n = number_of(v);
            // Text such as "inf" or "nan" parses as a number, and the clamp would not catch a NaN,
            // hence the test for a finite value.
            if (!n || !std::isfinite(*n)) return wrong();
            // A fraction in a whole setting is dropped without a warning: a retry_count of 3.7
            // becomes 3, while 12 is clamped to 10 and logged.
            double value = setting.kind == Kind::whole ? std::trunc(*n) : *n;
            double kept = std::clamp(value, setting.low, setting.high);
            if (kept != value)
                logger("kestrel").warning("Стойността {} за „{}“ е извън допустимото — ползва се {}", shown(v),
                                          setting.key, kept);
            Json out = setting.kind == Kind::whole || kept == std::trunc(kept)
                           ? Json(static_cast<long long>(kept))
                           : Json(kept);
            // A number equal to the result stays untouched, so 30.0 is kept as written, but the
            // text "30" is replaced by the number 30.
            if (v.is_number() && out == v) return std::nullopt;
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace

Config typed_config(Config config) {
    const Config& defaults = DEFAULT_CONFIG();
    for (const Setting& setting : SETTINGS) {
        const Json& fallback = defaults[setting.key];
        // An absent key takes its default without a warning.
        if (!config.contains(setting.key)) {
            config[setting.key] = fallback;
            continue;
        }
        if (auto fixed = corrected(setting, config[setting.key], fallback)) config[setting.key] = *fixed;
    }
    return config;
}

}  // namespace kestrel::app
