#pragma once
// Building the reports of velmo_vigil (vigil_client.h has the public pieces): what a report says about
// the error, the computer and the program, and the scrubbing of its extras. Thread-safe, no I/O beyond
// reading the process's own command line once.
#include <exception>
#include <optional>
#include <string>

#include "maintenance/vigil_client.h"

namespace kestrel::maintenance::velmo_vigil {

// What the configuration adds to every report.
struct ReportContext {
    std::string environment;
    std::optional<std::string> release;  // sent as app_version
    std::optional<std::string> service;  // sent as framework
};

// The report of an error with its extras, keys in order, empty ones removed.
Json _build_report(const std::exception_ptr& error, const Json& extras, const ReportContext& context);

// Absent, an empty text, an empty list or an empty record.
bool _is_empty_value(const Json& value);

}  // namespace kestrel::maintenance::velmo_vigil
