#pragma once
// Runs the outside programs of the engines (lp, SumatraPDF) and logs what they did.
//
// Blocking; called on a print worker's thread. Thread-safe: nothing is shared between calls.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "printing/child_process.h"
#include "printing/engine_limits.h"

namespace kestrel::printing {

// On Windows the start-up settings that keep a console child hidden (STARTF_USESHOWWINDOW with
// SW_HIDE, and CREATE_NO_WINDOW); elsewhere none.
std::optional<HiddenWindow> _hidden_window();

// The command as the log shows it: arguments joined by blanks, those with a blank in double quotes.
std::string command_text(const std::vector<std::string>& command);

// Logs "Изпълнявам: {command}", runs it without a shell, logs its trimmed output and error output and
// returns the output text. Throws std::runtime_error: "Печатът завърши с код {code}: {detail}" for a
// non-zero exit; the system's text when the program cannot be started; a time-out text when it runs
// past `timeout` (it is then killed).
std::string run_and_log(const std::vector<std::string>& command,
                        std::chrono::milliseconds timeout = limits::RUN_TIMEOUT);

}  // namespace kestrel::printing
