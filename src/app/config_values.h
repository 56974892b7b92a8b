#pragma once
// The one typed reader of the configuration: every key of DEFAULT_CONFIG read as the type it holds.
//
// A value of the wrong type (`"debug": 1`, `"host": 1`, `"retry_count": "x"`) or an unknown choice
// (`"access_mode": "ALL"`) is logged as a warning naming the key and replaced by the key's default; a
// number outside the range the settings window offers is clamped to the nearest bound. Numbers written as
// text are read in the C locale's form ("5.5"), whatever locale the process runs in. Never throws; no
// state, safe from any thread.
#include <optional>
#include <string_view>

#include "app/appconfig.h"

namespace kestrel::app {

// `config` with every known key holding a value of its type (extra keys are left as they are).
Config typed_config(Config config);

}  // namespace kestrel::app
