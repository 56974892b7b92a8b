#pragma once
// The built-in engine on Linux: the CUPS lp command. The print options become lp options, and the job
// number lp reports lets the job be followed over IPP.
//
// Blocking (runs lp and waits); thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/fsutil.h"
#include "printing/records.h"

namespace kestrel::printing {

// The lp arguments for these options: only "-o raw" for a raw file, else the pairs "-o" value in a
// fixed order (orientation, media, scaling, margins, page ranges, sides, colour mode).
std::vector<std::string> _lp_options(const PrintOptions& options, bool raw);

// The whole lp command line for one job.
std::vector<std::string> _lp_command(const std::string& file, const std::string& printer,
                                     const PrintOptions& options, const std::string& title, bool raw);

// The job number in lp's answer "request id is {queue}-{number} ...": the digits after the last "-"
// that is followed by a digit in the word after the first "request id is "; none without one.
std::optional<int> _lp_job_number(std::string_view output);

// Prints the file with lp and returns the CUPS job number, or none when lp named none. Throws the
// failures of run_and_log.
std::optional<int> _print_lp(const std::string& file, const std::string& printer, const PrintOptions& options,
                             const std::string& title, bool raw);

// The IPP address of a CUPS queue on this computer: the name percent-encoded as UTF-8.
std::string cups_uri(std::string_view printer_name);

using app::first_chars;
// A number in the shortest general form ("%g": up to six significant digits, no trailing zeros).
std::string general_number(double value);

}  // namespace kestrel::printing
