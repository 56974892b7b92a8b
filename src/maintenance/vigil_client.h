#pragma once
// velmo_vigil: the client of the maker's error-reporting service.
//
// An error becomes one JSON report with a stable fingerprint; its extra data is scrubbed of secrets and
// Bulgarian personal numbers; the report is appended as one line to a spool file. A background worker
// ("velmo-vigil") sends the spool in batches of at most BATCH_MAX distinct reports (duplicates merged
// with a count) and keeps it when the service cannot be reached. Reports past a batch's fiftieth
// distinct one stay in the spool for the next flush.
//
// Contract: no operation raises; `report` never touches the network; the spool never grows past its
// cap (reports that would take it past are dropped). Thread-safe: one process-wide lock guards the
// spool appends, the rename that starts a flush and the append that puts reports back; reading and
// sending happen outside it, so flushes may overlap (the first to take the spool has it).
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::maintenance::velmo_vigil {

using Json = nlohmann::ordered_json;

inline constexpr int PAYLOAD_VERSION = 1;
inline constexpr std::string_view SDK = "velmo-vigil-client/1.0";
inline constexpr int TRACE_FRAMES = 30;
inline constexpr std::uintmax_t SPOOL_MAX_BYTES = 2097152;
inline constexpr int BATCH_MAX = 50;
inline constexpr int DROP_ON_HTTP[] = {400, 401, 413, 422};
inline constexpr double CONNECT_TIMEOUT = 3.0;
inline constexpr std::string_view MASK = "[скрито]";
inline constexpr std::size_t MAX_STRING = 2000;

// Stores the given configuration keys over the current ones; other keys are ignored:
//   enabled (true), url, token (""), environment ("production"), environments (["production",
//   "staging"]; empty = all), release, spool (file path; default velmo-vigil.ndjson in the temporary
//   folder), service.
// When `enabled` is on and `token` is set, starts the worker (once per process) and registers a flush
// at normal process exit.
void setup(const Json& options);

// Enabled, a token, and the environment among `environments` (or that list empty).
bool active();

// Appends a report of the error with the extras to the spool; false when it was not written (inactive,
// no error, spool full, a report made while reporting on this thread, any failure).
bool report(const std::exception_ptr& error, const Json& extras = Json::object());

// Sends the spool; the number of reports of the batch delivered or given up (0 when nothing was sent).
int flush();

// Asks the worker to flush now and to call `done` with the count from its thread; without a worker the
// flush runs on a short-lived thread. Returns at once.
void flush_soon(std::function<void(int)> done = {});

// Waits and limits, shortened by tests.
struct Tuning {
    std::chrono::milliseconds flush_interval{60'000};
    std::chrono::milliseconds timeout{static_cast<long>(CONNECT_TIMEOUT * 1000)};
    std::uintmax_t spool_max_bytes = SPOOL_MAX_BYTES;
};
void set_tuning(const Tuning& tuning);

// Stops the worker and restores the default configuration and tuning (tests, embedding programs).
void reset();

// The spool file in use.
std::filesystem::path spool_path();

// The report of an error as `report` would spool it (for tests and the self-test).
Json build_report(const std::exception_ptr& error, const Json& extras = Json::object());

// Text of the runtime the program runs on (compiler's standard library and Qt), as reports carry it in
// `runtime_version` and the self-test's header shows it.
std::string runtime_version();

// --- pieces of report building, named for the tests ---------------------------------------------------

// First `limit` characters and "… [отрязано]" when the text is longer.
std::string cut(std::string_view text, std::size_t limit = MAX_STRING);
// SHA-1 hex of "type|file|line|normalised message"; file or line nullopt gives the placeholder "?".
std::string fingerprint(std::string_view type, std::optional<std::string> file, std::optional<int> line,
                        std::string_view message);
// What kind of standard failure an error is, as far as its severity goes.
enum class ErrorKind { other, out_of_memory, invalid_value, failed_lookup };
ErrorKind error_kind(const std::exception_ptr& error);
// "critical" (out of memory; database failures: a type named OperationalError, InterfaceError,
// DatabaseError or SqliteError), "warning" (invalid values, failed lookups, a type name ending in
// ValidationError) or "error". Names are compared without their namespaces.
std::string severity(std::string_view type_name, ErrorKind kind = ErrorKind::other);
bool is_secret_key(std::string_view key);
bool is_secret_text(std::string_view text);
// Ten digits with the ЕГН check digit.
bool is_egn(std::string_view text);
// An extra value made safe to send; depth counts levels below the extra's own value.
Json scrub(const Json& value, int depth = 0);

}  // namespace kestrel::maintenance::velmo_vigil
