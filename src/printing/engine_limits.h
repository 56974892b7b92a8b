#pragma once
// Time-outs of the print engines, one reason each.
#include <chrono>

namespace kestrel::printing::limits {

using namespace std::chrono_literals;

// lp and SumatraPDF hand the file over and end; one that hangs this long is stopped.
inline constexpr auto RUN_TIMEOUT = 90s;
// A printer on port 9100 that neither accepts nor takes data this long is not taking the job.
inline constexpr auto RAW9100_TIMEOUT = 15s;

}  // namespace kestrel::printing::limits
