#pragma once
// vigil: the program's error-reporting hooks.
//
// It logs errors that nobody handled (on the main thread and on every other thread), keeps the crash
// log that a fatal fault writes into, reports at the next start what that log gained since the last
// report, and turns every ERROR or CRITICAL log record that carries an exception into an error report
// (velmo_vigil). Start-up calls install_hooks and then setup, right after logging is set up.
//
// Nothing here raises or disturbs the program: every failure is swallowed. The report handler runs on
// the logging thread and never waits for the network (a critical error asks the client's worker to
// send at once). The error callback is read without a lock: set it once before the event loop starts.
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "app/traced_error.h"

namespace kestrel::maintenance::vigil {

using Json = nlohmann::ordered_json;
using ErrorCallback = std::function<void(const std::string&)>;

// The tray's way to show an unhandled main-thread error ("{type}: {text}"); null clears it.
void set_error_callback(ErrorCallback callback);

// True in the installed program; a development build reports only when VELMO_VIGIL is "1".
bool enabled();

// Installs the exception formatter (log records of exceptions carry their trace), the handler of
// errors that escape everything (logged, then the process ends as the runtime demands) and the crash
// log `logs/crash.log`. Never fails; a crash log that cannot be opened is skipped.
void install_hooks();

// The error-reporting service as the build names it.
struct Service {
    std::string base_url;  // the maker's web service; reports go to {base_url}/api/vigil/ingest
    std::string token;     // access token (64 ASCII letters and digits)
    std::string name;      // the service name reports carry
};
Service build_service();  // from the build settings
std::string ingest_url(std::string_view base_url);

// Configures the client; when reporting is enabled and the build names the service (address and
// token), also attaches the report handler (with the report extras: computer, os, and these extras),
// reports a crash of the previous run and logs "Velmo Вигил е включен ({service} {version})". True
// when reporting is on.
bool setup(const Json& extras = Json::object(), const Service& service = build_service());

// An error that escaped a handler on the main thread (a Qt event handler, a loop callback): logged at
// CRITICAL as "Необработена грешка" and shown through the error callback when one is set and this is
// the main thread. The program goes on.
void unhandled_error(const std::exception_ptr& error);
// An error that escaped the top of a thread's work: logged at CRITICAL as
// "Необработена грешка в нишка {name}" ("?" without a name). That thread ends; the process goes on.
void unhandled_thread_error(const std::exception_ptr& error, std::string_view thread_name);

// Runs a thread's work, catching at its top whatever escapes it:
//     std::thread([] { vigil::run_guarded("hotfolders", [] { scan_forever(); }); });
template <class Work>
void run_guarded(std::string_view thread_name, Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
    } catch (...) {
        unhandled_thread_error(std::current_exception(), thread_name);
    }
}

// The report of a crash found in the crash log at start-up.
class PreviousCrash : public app::TracedError {
  public:
    using TracedError::TracedError;
};

// Folder `logs` in the data folder and the files in it.
std::filesystem::path logs_dir();
std::filesystem::path crash_log_path();
std::filesystem::path crash_marker_path();
std::filesystem::path spool_file_path();

// The system's release as the reports and the self-test show it ("10" on Windows 10, the kernel's
// release elsewhere).
std::string os_release();

// Reports what the crash log gained since it was last examined (setup calls it). Silent on failure.
void report_previous_crash(const Json& report_extras);

// Detaches the report handler and clears the callback (tests).
void reset();

}  // namespace kestrel::maintenance::vigil
