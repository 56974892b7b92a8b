#pragma once
// Runs an outside program without a shell and collects what it writes.
//
// The program is found on the search path when the first argument has no folder. Standard input is
// empty; standard output and standard error are read at the same time, so a chatty child never blocks.
// Thread-safe: every call owns its child and pipes.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::printing {

// Windows start-up settings that keep a console child's window out of sight (see _hidden_window).
struct HiddenWindow {
    unsigned long startup_flags = 0;   // STARTUPINFO.dwFlags
    unsigned short show_window = 0;    // STARTUPINFO.wShowWindow
    unsigned long creation_flags = 0;  // CreateProcess dwCreationFlags
    bool operator==(const HiddenWindow&) const = default;
};

struct ChildResult {
    int exit_code = 0;  // negative: ended by that signal
    std::string out;    // raw bytes of standard output
    std::string err;    // raw bytes of standard error
};

// The program could not be started; what() is the system's text.
struct ChildStartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The program ran past its time and was stopped.
struct ChildTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The program of that name in a folder of the search path (PATH), as the system would start it; none
// when there is none. A name with a folder in it is not searched.
std::optional<std::string> find_program(const std::string& name);

// Runs argv and waits for it, in the C locale on POSIX systems (callers read the program's answers). When the
// time-out passes, the child (with everything it started) is killed and ChildTimeout is thrown. `hidden`
// applies on Windows only.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::optional<HiddenWindow>& hidden = std::nullopt);

}  // namespace kestrel::printing
