#pragma once
// Print options as a request gives them, normalised into the options record.
#include "app/appconfig.h"
#include "printing/records.h"

namespace kestrel::server {

// Never fails: unusable values fall back to the defaults or leave their key out.
printing::PrintOptions parse_options(const app::Json& request_or_settings);
// Whether the text is one of the engine keys, or one of the scale keys.
bool is_engine(const std::string& key);
bool is_scale(const std::string& key);

}  // namespace kestrel::server
