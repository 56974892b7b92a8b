#pragma once
// print_file: the one call through which every job reaches paper. It picks the sending routine for the
// engine chosen, falls back to the built-in engine where sending straight to the printer is impossible
// or fails, and returns what was done and how the job is found again in the printer's queue. Also the
// engine, scale and paper vocabularies of the windows and the engine health line.
//
// Errors: print_file raises when the job was not sent (the built-in engine's failure, also as the IPP
// fallback; a printer that is not on the network for port 9100; the port-9100 and SumatraPDF failures).
// A failed IPP send never fails by itself. Blocking; runs on the printer's print worker.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/appconfig.h"
#include "printing/records.h"

namespace kestrel::printing {

using Vocabulary = std::vector<std::pair<std::string, std::string>>;

// Engine keys and labels, in the order of the choice lists.
extern const Vocabulary ENGINES;
// One line of help per engine; the built-in engine's line names the system it runs on now.
Vocabulary ENGINE_HINTS();
// Scale modes and labels, in order.
extern const Vocabulary SCALES;
// The paper names offered in the windows, in order.
extern const std::vector<std::string> PAPERS;

// The label of an engine key; the key itself for one not in ENGINES.
std::string engine_label(const std::string& key);

// What print_file did.
struct EngineResult {
    std::string message;               // the job's message
    std::string engine;                // "ipp", "raw9100", "sumatra" or "builtin": the one that sent it
    std::optional<SpoolHandle> spool;  // none when the job cannot be followed
    bool operator==(const EngineResult&) const = default;
};

// Sends the prepared file. `kind` is "pdf" or "raw" (printer languages). Reads the printer's name, port
// and caps; an "ipp" send on a printer never probed stores the fresh probe in printer.caps. Reads
// sumatra_path from the configuration. The caller's options are not changed. `stop` (the job was
// cancelled) cuts a port-9100 send short: SendStopped (tcp_send.h) says how far it got.
EngineResult print_file(const std::string& file, Printer& printer, const std::string& engine,
                        const app::Config& config, const std::optional<PrintOptions>& options = std::nullopt,
                        const std::string& title = "Kestrel", const std::string& kind = "pdf",
                        const std::function<bool()>& stop = {});

// The engine keys the settings offer on this system, in order.
std::vector<std::string> available_engines();

// (healthy, text) for the configured print_engine.
std::pair<bool, std::string> engine_status(const app::Config& config);

}  // namespace kestrel::printing
