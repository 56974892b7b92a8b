#pragma once
// The lists of admitted and blocked sites, edited as the desktop edits them: one origin in one list,
// taken out of the other.
#include <optional>
#include <string>
#include <string_view>

#include "app/appconfig.h"

namespace kestrel::app {

// The origin of a site's address: "https://shop.example" from "https://Shop.example/cart?x=1"; the port
// only when it is not the scheme's default. nullopt for anything but an http:// or https:// address.
std::optional<std::string> origin_of_url(std::string_view url);

// The configuration with the origin in `allowed_origins` and not in `blocked_origins`.
Config with_site_allowed(Config config, const std::string& origin);
// The configuration with the origin in `blocked_origins` and not in `allowed_origins`.
Config with_site_blocked(Config config, const std::string& origin);

}  // namespace kestrel::app
