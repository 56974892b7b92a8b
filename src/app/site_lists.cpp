/*
 * Reduces site addresses to origins and moves an origin between the allowed and blocked lists.
 * Both public edits share one helper with the list names swapped, and work on a configuration
 * passed by value, so the caller's copy changes only if it stores the result.
 */
#include "app/site_lists.h"

#include <QUrl>

namespace kestrel::app {

namespace {

// `add` gets the origin once; `remove` loses every spelling of it.
Config moved(Config config, const std::string& origin, const char* add, const char* remove) {
    const std::string key = normalize_origin(origin);
    auto edit = [&](const char* list, bool keep) {
        Json out = Json::array();
        bool present = false;
        if (config.contains(list) && config[list].is_array())
            for (const auto& entry : config[list]) {
                bool same = entry.is_string() && normalize_origin(entry.get<std::string>()) == key;
                // Drops each match from the losing list, and repeats after the first from the
                // gaining one. The first match keeps its spelling and place; entries that are not
                // strings are kept.
                if (same && (!keep || present)) continue;
                present = present || same;
                out.push_back(entry);
            }
        if (keep && !present) out.push_back(key);
        config[list] = out;
    };
    edit(add, true);
    edit(remove, false);
    return config;
}

}  // namespace

std::optional<std::string> origin_of_url(std::string_view url) {
    QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())).trimmed(),
                QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty())
        return std::nullopt;
    QString host = parsed.host(QUrl::FullyEncoded).toLower();
    if (host.contains(':')) host = "[" + host + "]";  // an IPv6 address
    QString origin = scheme + "://" + host;
    int port = parsed.port();
    // QUrl gives -1 when no port is written, so https with 443 gains no suffix but https with 8443
    // gains ":8443".
    if (port != -1 && port != (scheme == "https" ? 443 : 80)) origin += ":" + QString::number(port);
    return origin.toStdString();
}

Config with_site_allowed(Config config, const std::string& origin) {
    return moved(std::move(config), origin, "allowed_origins", "blocked_origins");
}

Config with_site_blocked(Config config, const std::string& origin) {
    return moved(std::move(config), origin, "blocked_origins", "allowed_origins");
}

}  // namespace kestrel::app
