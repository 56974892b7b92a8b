/*
 * Runs an external command to its end and logs the command line and what it printed. run_child
 * does the waiting; its start failure and its timeout, like a non-zero exit code, become a
 * std::runtime_error with a Bulgarian message. On success the caller gets the standard output.
 */
#include "printing/run_and_log.h"

#include <fmt/format.h>

#include <stdexcept>

#include "app/fsutil.h"
#include "app/logging.h"
#include "app/platform.h"

namespace kestrel::printing {

namespace {
constexpr unsigned long STARTF_USESHOWWINDOW_FLAG = 0x00000001;
constexpr unsigned short SW_HIDE_VALUE = 0;
constexpr unsigned long CREATE_NO_WINDOW_FLAG = 0x08000000;
}  // namespace

std::optional<HiddenWindow> _hidden_window() {
    if (!app::is_windows()) return std::nullopt;
    return HiddenWindow{STARTF_USESHOWWINDOW_FLAG, SW_HIDE_VALUE, CREATE_NO_WINDOW_FLAG};
}

// Text for people: quotes go around an argument with a space, but quotes inside it are not
// escaped. run_and_log passes the child the vector itself, not this text.
std::string command_text(const std::vector<std::string>& command) {
    std::string text;
    for (const auto& arg : command) {
        if (!text.empty()) text += ' ';
        if (arg.find(' ') != std::string::npos)
            text += '"' + arg + '"';
        else
            text += arg;
    }
    return text;
}

std::string run_and_log(const std::vector<std::string>& command, std::chrono::milliseconds timeout) {
    auto& log = app::logger("kestrel");
    log.info("Изпълнявам: {}", command_text(command));
    // front() on an empty vector is undefined, hence the check.
    const std::string program = command.empty() ? std::string() : command.front();
    ChildResult result;
    try {
        result = run_child(command, timeout, _hidden_window());
    } catch (const ChildStartError& e) {
        throw std::runtime_error(fmt::format("Командата {} не може да се стартира: {}", program, e.what()));
    } catch (const ChildTimeout&) {
        // Fractional seconds, so 1500 ms reads as 1.5 in the message.
        auto seconds = std::chrono::duration<double>(timeout).count();
        throw std::runtime_error(
            fmt::format("Командата {} не завърши за {:g} с и беше спряна", program, seconds));
    }
    const std::string out = app::repair_utf8(result.out);
    const std::string err = app::repair_utf8(result.err);
    const std::string out_text = app::trim(out);
    const std::string err_text = app::trim(err);
    if (!out_text.empty()) log.info("stdout: {}", out_text);
    if (!err_text.empty()) log.info("stderr: {}", err_text);
    // Both streams are logged by now, so the log has them even when this throws. The message
    // prefers stderr and falls back to stdout.
    if (result.exit_code != 0)
        throw std::runtime_error(fmt::format("Печатът завърши с код {}: {}", result.exit_code,
                                             err_text.empty() ? out_text : err_text));
    // Repaired UTF-8 but not trimmed, so line ends remain for the caller.
    return out;
}

}  // namespace kestrel::printing
