#pragma once
// Describing an error as the logs and the error reports show it: its type name, text, the place it
// arose and the call stack recorded when it was made (app::Traced), and the chain of earlier errors.
//
// Layout of a formatted trace (one entry per line; earlier errors of the chain come first):
//
//     Стек (последното извикване е най-отдолу):
//       src/app/main.cpp:97 в kestrel::app::main(int, char**)
//       src/maintenance/release_verify.cpp:120 в kestrel::maintenance::check_offer(...)
//     kestrel::maintenance::ReleaseError: Версия 2.1 не е по-нова от 2.1.0 — не е инсталирана
//
// An error that is not one of the program's traced types carries no stack: its trace is its own line.
// Frames are resolved from the build's debug information where it has any; without it an entry shows
// the module and offset ("velmo-kestrel+0x1a2b3"). Thread-safe.
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::maintenance {

struct Frame {
    std::string file;      // source file, empty when unknown
    int line = 0;          // 0 when unknown
    std::string function;  // demangled, empty when unknown
    std::string module;    // binary the address lies in, for frames without a source file
    std::size_t offset = 0;
};

struct ErrorInfo {
    std::string type;     // the error's type name, e.g. "kestrel::maintenance::ReleaseError"
    std::string message;  // its text (what())
    // Where it arose: the innermost frame with a source file; nullopt when nothing is known.
    std::optional<Frame> origin;
    std::vector<Frame> frames;  // outermost first, the throw site last; empty when not recorded
};

// Inspects a (non-null) error.
ErrorInfo inspect_error(const std::exception_ptr& error);

// The error that led to this one: its explicit cause (std::throw_with_nested) or else the error that
// was being handled when it was made; null when there is none.
std::exception_ptr earlier_error(const std::exception_ptr& error);

// The error's formatted trace, one entry per element, chain included (layout above).
std::vector<std::string> trace_entries(const std::exception_ptr& error);
// trace_entries joined by line feeds: the formatter the logs use (app::set_exception_formatter).
std::string format_trace(const std::exception_ptr& error);

}  // namespace kestrel::maintenance
