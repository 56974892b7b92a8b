#pragma once
// The user's corrections for one printer (configuration key `printer_settings`, beside
// `printer_engines`): paper, scale, orientation and a cap on copies, laid over what a site or a folder
// asks, for that printer only. A shop whose site sends A4 to a label printer sets A6 once.
//
// Record per printer name: {"paper": "A6", "scale": "fit", "orientation": "vertical", "max_copies": 2,
// "encoding": "cp866"}; every key optional, empty texts and a cap of 0 mean "as the site asks". Unusable
// values (an unknown code page among them) are ignored.
#include <string>

#include "app/appconfig.h"
#include "printing/records.h"

namespace kestrel::server {

// The printer's corrections from the configuration; an empty object when it has none.
app::Json printer_settings(const app::Config& config, const std::string& printer);

// Applies the corrections to the options and returns what changed, as a text for the job's message
// ("настройка на принтера: хартия A6 вместо A4, копия 2 вместо 5"); empty when nothing changed.
std::string apply_printer_settings(printing::PrintOptions& options, const app::Json& settings);

// The same for a site's request, whose raw text (`raw`) is then also sent in the printer's code page:
// `encoding` of the request is replaced. Requests without raw text keep their `encoding`.
std::string apply_printer_settings(printing::PrintOptions& options, app::Json& request,
                                   const app::Json& settings);

// The same for a job printed again: `raw_text_encoding` is the code page its raw text was written in
// ("" when it came as bytes or a document, which keep their bytes). The printer's code page replaces it,
// as it would for a site's raw text sent to this printer.
std::string apply_printer_settings_to_copy(printing::PrintOptions& options, std::string& raw_text_encoding,
                                           const app::Json& settings);

// The code page a site's raw text is written in: its `encoding`, "utf-8" when it names none; "" for a
// request without raw text.
std::string raw_text_encoding(const app::Json& request);

}  // namespace kestrel::server
