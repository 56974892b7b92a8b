#pragma once
// The job history (jobs.sqlite: one row per print job or refused connection) and the cache folder of
// prepared files.
//
// One JobStore serves the whole process and may be used from any thread: every statement and its commit
// run under one mutex of the store, and each write is its own immediate transaction, so other threads and
// other processes holding the file (a second copy of the program, a sqlite3 shell) wait their turn for
// the busy time-out instead of failing. Database errors are not caught: a failing statement throws
// sqlite::SqliteError. Cache trimming never fails and takes no lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace sqlite {
class Database;
}

// The columns of table `jobs` in table order; the only keys that `create` and `update` write.
inline constexpr std::array<std::string_view, 22> COLUMNS = {
    "id",          "created", "finished", "origin",  "source",   "action",  "printer", "engine",
    "url",         "title",   "state",    "message", "copies",   "pages",   "sheets",  "bytes",
    "orientation", "options", "file",     "kind",    "attempts", "spool_id"};

// Job state → its Bulgarian text, in table order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> STATES = {{
    {"queued", "В опашка"},
    {"downloading", "Изтегляне"},
    {"preparing", "Подготовка"},
    {"waiting_printer", "Чака принтера"},
    {"retry_wait", "Нов опит след малко"},
    {"printing", "Печат"},
    {"sent", "Изпратено"},
    {"printed", "Отпечатано"},
    {"error", "Грешка"},
    {"canceled", "Отказано"},
    {"denied", "Отказан достъп"},
    {"ok", "OK"},
}};
inline constexpr std::array<std::string_view, 6> ACTIVE = {"queued",          "downloading", "preparing",
                                                           "waiting_printer", "retry_wait",  "printing"};
inline constexpr std::array<std::string_view, 6> FINAL = {"sent",     "printed", "error",
                                                          "canceled", "denied",  "ok"};

bool is_active(std::string_view state);
bool is_final(std::string_view state);
// The Bulgarian text of a state; the state itself when it is not in STATES.
std::string state_text(std::string_view state);

// What the start-up sweep writes into jobs an earlier run left active.
inline constexpr std::string_view SWEEP_MESSAGE = "Програмата беше спряна по време на печата";

// One row of the history as the program passes it around.
struct Job {
    std::int64_t id = 0;
    double created = 0;
    std::optional<double> finished;
    std::string origin;
    std::string source = "site";
    std::string action = "print";
    std::string printer;
    std::string engine;
    std::string url;
    std::string title;
    std::string state = "queued";
    std::string message;
    std::int64_t copies = 1;
    std::int64_t pages = 0;
    std::int64_t sheets = 0;
    std::int64_t bytes = 0;
    std::string orientation;
    Json options = Json::object();  // the decoded options record; {} when the stored text does not decode
    std::string file;
    std::string kind;
    std::int64_t attempts = 0;
    std::string spool_id;
    std::string state_text;          // Bulgarian text of `state`
    std::optional<double> duration;  // finished − created, when finished is set (non-zero)
};

// The job record: the 22 columns in table order (options decoded), then state_text and duration.
Json to_json(const Job& job);
// Reads a job record (for example from a `job` event); missing keys keep the defaults.
Job job_from_json(const Json& record);

// The fields as `JobStore::update` writes them: a final `state` without `finished` gains finished = now.
// Stamping once and handing the result to both the store and a copy in memory keeps the two equal.
Json stamp_finished(const Json& fields);
// Lays the column keys of (stamped) fields over a job record as the store would read them back: the same
// key filtering, `options` decoded, numbers and texts converted as the column types convert them, then
// state_text and duration recomputed.
void apply_fields(Job& job, const Json& fields);

// One counter group of the statistics; `name` is empty (and left out of JSON) for the total.
struct Counters {
    std::string name;
    std::int64_t jobs = 0;
    std::int64_t ok = 0;
    std::int64_t errors = 0;
    std::int64_t pages = 0;
    std::int64_t sheets = 0;
};

struct Stats {
    Counters total;
    std::vector<Counters> by_printer;
    std::vector<Counters> by_origin;
    std::vector<Counters> by_day;
};

// {"total": {...}, "by_printer": [...], "by_origin": [...], "by_day": [...]}; groups in lists carry "name".
Json to_json(const Stats& stats);

class JobStore {
  public:
    // Opens or creates the database (default: jobs.sqlite in the data folder) in WAL mode, creates the
    // table and index when missing and sweeps jobs an earlier run left active to `error`.
    explicit JobStore(std::optional<fs::path> path = std::nullopt);
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // Inserts one row from the column keys of `fields` (other keys and `id` are ignored; `created`
    // defaults to now; a non-text `options` is stored as JSON text) and returns it as read back.
    Job create(const Json& fields);
    // Writes the column keys of `fields` to the row; a final `state` without `finished` stamps finished
    // with now. nullopt when no row has that id. Without writable keys nothing is written.
    std::optional<Job> update(std::int64_t id, const Json& fields);
    std::optional<Job> get(std::int64_t id);
    // The rows with the highest ids, at most `limit`, oldest first.
    std::vector<Job> recent(int limit = 500);
    // Deletes every job that is not active; returns how many went.
    int clear_history();
    // Deletes jobs created more than `days` days ago, except active ones; returns how many went.
    int prune(double days);
    // Counts jobs with action `print` created at or after `since` (0: all).
    Stats stats(std::optional<double> since = std::nullopt);

    // How many times rows were deleted (clear_history, prune) since the store was opened. A copy of a
    // record kept in memory is known to still have its row only while this has not moved. Any thread.
    std::uint64_t deletions() const { return deletions_.load(); }

    const fs::path& path() const { return path_; }
    // Where a history that could not be opened (not a database, or corrupt) was moved at start, before
    // a fresh one took its place; nullopt when the history opened as it was.
    const std::optional<fs::path>& set_aside() const { return set_aside_; }
    // The cache folder of prepared files, created when missing.
    static fs::path cache_dir();
    // Deletes cache entries older than keep_hours, then the oldest ones while the rest exceed max_mb MiB.
    // Entries that cannot be examined or deleted (folders, files in use) are skipped. Returns how many
    // files went.
    // Files in `keep` (the prepared files of active jobs) are never deleted.
    static int cleanup_cache(double keep_hours = 72, double max_mb = 500, const std::set<fs::path>& keep = {});
    // The prepared files of the jobs that are still active (queued, waiting, printing…).
    std::set<fs::path> active_files();

  private:
    std::optional<Job> _get_locked(std::int64_t id);
    void _open();
    void _sweep();

    fs::path path_;
    std::optional<fs::path> set_aside_;
    std::mutex mutex_;
    std::unique_ptr<sqlite::Database> db_;
    std::atomic<std::uint64_t> deletions_{0};
};

}  // namespace kestrel::app
