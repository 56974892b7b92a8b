#pragma once
// The outside program SumatraPDF as an engine on Windows: where it is, and its print settings.
//
// Blocking (runs the program and waits); thread-safe. The job cannot be followed: there is no job id.
#include <optional>
#include <string>
#include <vector>

#include "printing/records.h"

namespace kestrel::printing {

// The first candidate that exists: the configured path, then LOCALAPPDATA\SumatraPDF, the program's
// own folder, Program Files, Program Files (x86); then SumatraPDF or SumatraPDF.exe on the search path.
std::optional<std::string> find_sumatra(const std::string& configured);

// The -print-settings items for these options, in order.
std::vector<std::string> _sumatra_settings(const PrintOptions& options);
// The whole command line for one job.
std::vector<std::string> _sumatra_command(const std::string& program, const std::string& file,
                                          const std::string& printer, const PrintOptions& options);

// Throws "SumatraPDF не е намерен — инсталирай го или избери друг начин на печат" when the program is
// not found, else the failures of run_and_log.
void _print_sumatra(const std::string& file, const std::string& printer, const PrintOptions& options,
                    const std::string& configured);

}  // namespace kestrel::printing
