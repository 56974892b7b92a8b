/*
 * Keeps the history of print jobs in an SQLite database and looks after the folder of cached
 * files. A write arrives as a JSON record; writable picks out the known columns, bind_value stores
 * them, and the row is read back through read_row and complete, which add what is derived: decoded
 * options, the state's text and the duration. JobStore's database calls after construction run
 * under mutex_, and methods ending in _locked expect the caller to hold it. Opening the store
 * closes off jobs left over from an earlier run. The caller of cleanup_cache passes the files to
 * spare, such as those from active_files.
 */
#include "app/jobs.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "app/appconfig.h"
#include "app/clock.h"
#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "app/sqlite.h"

namespace kestrel::app {

namespace {

// Long enough for any write of another thread or process (a few milliseconds each) and for a user's
// sqlite3 shell that commits promptly; short enough that a lock held for good surfaces as an error
// instead of stalling the server loop.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Runs at each opening; IF NOT EXISTS leaves a table that is already there as it is, so a column
// added here does not reach existing databases. AUTOINCREMENT keeps the ids of deleted jobs from
// being given out again.
constexpr std::string_view CREATE_TABLE = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created REAL NOT NULL,
    finished REAL,
    origin TEXT DEFAULT '',
    source TEXT DEFAULT 'site',
    action TEXT DEFAULT 'print',
    printer TEXT DEFAULT '',
    engine TEXT DEFAULT '',
    url TEXT DEFAULT '',
    title TEXT DEFAULT '',
    state TEXT DEFAULT 'queued',
    message TEXT DEFAULT '',
    copies INTEGER DEFAULT 1,
    pages INTEGER DEFAULT 0,
    sheets INTEGER DEFAULT 0,
    bytes INTEGER DEFAULT 0,
    orientation TEXT DEFAULT '',
    options TEXT DEFAULT '{}',
    file TEXT DEFAULT '',
    kind TEXT DEFAULT '',
    attempts INTEGER DEFAULT 0,
    spool_id TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS jobs_created ON jobs(created);
)sql";

// A site's idempotency keys, apart from the jobs table whose layout other programs read.
constexpr std::string_view CREATE_KEY_TABLE = R"sql(
CREATE TABLE IF NOT EXISTS print_keys (
    origin TEXT NOT NULL,
    key TEXT NOT NULL,
    job_id INTEGER NOT NULL,
    created REAL NOT NULL,
    PRIMARY KEY (origin, key)
);
CREATE INDEX IF NOT EXISTS print_keys_created ON print_keys(created);
)sql";

// Column positions in SELECT_COLUMNS.
enum Column : int {
    // Counts from 0 like SQLite's result columns and must keep the order of COLUMNS, from which
    // the SELECT is built. A column added to one and not at the same place in the other makes
    // read_row fill the wrong fields.
    ID,
    CREATED,
    FINISHED,
    ORIGIN,
    SOURCE,
    ACTION,
    PRINTER,
    ENGINE,
    URL,
    TITLE,
    STATE,
    MESSAGE,
    COPIES,
    PAGES,
    SHEETS,
    BYTES,
    ORIENTATION,
    OPTIONS,
    FILE,
    KIND,
    ATTEMPTS,
    SPOOL_ID
};

std::string column_list() {
    std::string out;
    for (auto c : COLUMNS) {
        if (!out.empty()) out += ", ";
        out += c;
    }
    return out;
}

const std::string& select_columns() {
    static const std::string& text = sqlite::lasting("SELECT " + column_list() + " FROM jobs");
    return text;
}

// The states of a group as an SQL list of literals; they come from the program's own tables.
template <size_t N>
std::string sql_list(const std::array<std::string_view, N>& states) {
    // The names go in without escaping, so they must not contain a quote. Two states a and b give
    // ('a', 'b').
    std::string out = "(";
    for (auto s : states) out += fmt::format("{}'{}'", out.size() > 1 ? ", " : "", s);
    return out + ")";
}

// The stored text of `options`: text stays as given, anything else becomes JSON.
std::string options_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : dumps(value);
}

// Empty text, broken JSON and JSON that is not an object all read as an empty object, so one bad
// row does not spoil a whole list.
Json decode_options(const std::string& text) {
    if (text.empty()) return Json::object();
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return Json::object();
    return value;
}

// The options column comes first because it alone takes objects, stored as JSON text. For the
// other columns an object or array throws std::invalid_argument before the statement is run.
void bind_value(sqlite::Statement& statement, int index, std::string_view column, const Json& value) {
    if (column == "options") {
        statement.bind(index, options_text(value));
    } else if (value.is_null()) {
        statement.bind_null(index);
    } else if (value.is_string()) {
        statement.bind(index, value.get_ref<const std::string&>());
    } else if (value.is_boolean()) {
        statement.bind(index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_integer()) {
        statement.bind(index, value.get<std::int64_t>());
    } else if (value.is_number()) {
        statement.bind(index, value.get<double>());
    } else {
        throw std::invalid_argument(fmt::format("jobs.{}: a list or record cannot be stored", column));
    }
}

// The writable (column, value) pairs of `fields` in table order; `id` is never written.
std::vector<std::pair<std::string_view, const Json*>> writable(const Json& fields) {
    // The pointers lead into `fields`, which must outlive the result. Unknown keys are dropped
    // silently, and a record that is not an object gives an empty list.
    std::vector<std::pair<std::string_view, const Json*>> out;
    if (!fields.is_object()) return out;
    for (auto column : COLUMNS) {
        if (column == "id") continue;
        auto it = fields.find(std::string(column));
        if (it != fields.end()) out.emplace_back(column, &*it);
    }
    return out;
}

// The columns of the current row; `options` is left as its stored text until `complete`.
Job read_row(const sqlite::Statement& row) {
    Job job;
    job.id = row.int64(ID);
    job.created = row.real(CREATED);
    job.finished = row.optional_real(FINISHED);
    job.origin = row.text(ORIGIN);
    job.source = row.text(SOURCE);
    job.action = row.text(ACTION);
    job.printer = row.text(PRINTER);
    job.engine = row.text(ENGINE);
    job.url = row.text(URL);
    job.title = row.text(TITLE);
    job.state = row.text(STATE);
    job.message = row.text(MESSAGE);
    job.copies = row.int64(COPIES);
    job.pages = row.int64(PAGES);
    job.sheets = row.int64(SHEETS);
    job.bytes = row.int64(BYTES);
    job.orientation = row.text(ORIENTATION);
    job.options = row.text(OPTIONS);
    job.file = row.text(FILE);
    job.kind = row.text(KIND);
    job.attempts = row.int64(ATTEMPTS);
    job.spool_id = row.text(SPOOL_ID);
    return job;
}

// Row to record: decoded options, the state's text and the duration.
void complete(Job& job) {
    // At this point `options` still holds the column's text as a JSON string.
    job.options = decode_options(job.options.is_string() ? job.options.get<std::string>() : std::string());
    job.state_text = app::state_text(job.state);
    // A finish time of 0 counts as not finished. Created at 100 and finished at 112.5 gives a
    // duration of 12.5 seconds.
    if (job.finished && *job.finished != 0)
        job.duration = *job.finished - job.created;
    else
        job.duration.reset();
}

Json optional_number(const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json counters_json(const Counters& c, bool named) {
    Json out = Json::object();
    if (named) out["name"] = c.name;
    out["jobs"] = c.jobs;
    out["ok"] = c.ok;
    out["errors"] = c.errors;
    out["pages"] = c.pages;
    out["sheets"] = c.sheets;
    return out;
}

// Name, then the five counters; a sum over no rows reads as NULL and so as 0.
Counters read_counters(const sqlite::Statement& row, bool named) {
    int first = named ? 1 : 0;
    Counters c;
    if (named) c.name = row.text(0);
    c.jobs = row.int64(first);
    c.ok = row.int64(first + 1);
    c.errors = row.int64(first + 2);
    c.pages = row.int64(first + 3);
    c.sheets = row.int64(first + 4);
    return c;
}

// Converts file times to epoch seconds with one offset between the two clocks, so equal file times stay
// equal.
class FileClock {
  public:
    double seconds(fs::file_time_type time) const {
        using namespace std::chrono;
        return duration_cast<duration<double>>(time.time_since_epoch()).count() + offset_;
    }

  private:
    // The file clock may count from another epoch than now(). If it reads 100 while now() is 1000,
    // the offset is 900, and a file time of 40 becomes 940, a minute ago.
    double offset_ = now() - std::chrono::duration_cast<std::chrono::duration<double>>(
                                 fs::file_time_type::clock::now().time_since_epoch())
                                 .count();
};

bool sets_final_state(const Json& fields) {
    auto state = fields.is_object() ? fields.find("state") : fields.end();
    return state != fields.end() && state->is_string() && is_final(state->get_ref<const std::string&>());
}

// A value as an INTEGER column keeps it: numbers truncated, true/false as 1/0, texts of digits read.
Json as_integer(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Truncates towards zero: 3.7 becomes 3.
    if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::int64_t n = 0;
        // The digits must fill the whole text: "12" reads as 12, while "12a", "12 " and an empty
        // text give 0.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        return error == std::errc() && end == text.data() + text.size() ? n : 0;
    }
    return 0;
}

// A value as a TEXT column keeps it.
Json as_text(const Json& value) {
    if (value.is_string()) return value;
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    return dumps(value);
}

}  // namespace

Json stamp_finished(const Json& fields) {
    Json out = fields;
    // Only a missing key is filled in; a "finished" given by the caller stays, even when it is
    // null. JobStore::update follows the same rule.
    if (sets_final_state(fields) && !fields.contains("finished")) out["finished"] = now();
    return out;
}

// Brings a job in memory to the state a database write of the same fields would leave, without
// touching the database. The job becomes a record, each known field is converted roughly as its
// column would keep it, and the record becomes a job again. The id cannot change, since writable
// skips it.
void apply_fields(Job& job, const Json& fields) {
    static const std::array<std::string_view, 5> INTEGER = {"copies", "pages", "sheets", "bytes", "attempts"};
    Json record = to_json(job);
    for (auto [column, value] : writable(fields)) {
        const std::string key(column);
        if (column == "options")
            record[key] = decode_options(options_text(*value));
        else if (column == "created" || column == "finished")
            record[key] = value->is_number() ? *value : Json(nullptr);
        else if (std::find(INTEGER.begin(), INTEGER.end(), column) != INTEGER.end())
            record[key] = as_integer(*value);
        else
            record[key] = as_text(*value);
    }
    // Both are derived from other fields. Left in the record, the old state text would win over
    // the one job_from_json works out for the new state.
    record.erase("state_text");
    record.erase("duration");
    job = job_from_json(record);
    if (job.finished && *job.finished != 0) job.duration = *job.finished - job.created;
}

bool is_active(std::string_view state) {
    return std::find(ACTIVE.begin(), ACTIVE.end(), state) != ACTIVE.end();
}

bool is_final(std::string_view state) {
    return std::find(FINAL.begin(), FINAL.end(), state) != FINAL.end();
}

std::string state_text(std::string_view state) {
    for (auto [key, text] : STATES)
        if (key == state) return std::string(text);
    // A state without an entry in the table is shown under its own name.
    return std::string(state);
}

// The record carries the derived state text and duration beside the stored columns; a missing
// finish time or duration appears as null.
Json to_json(const Job& job) {
    Json out = Json::object();
    out["id"] = job.id;
    out["created"] = job.created;
    out["finished"] = optional_number(job.finished);
    out["origin"] = job.origin;
    out["source"] = job.source;
    out["action"] = job.action;
    out["printer"] = job.printer;
    out["engine"] = job.engine;
    out["url"] = job.url;
    out["title"] = job.title;
    out["state"] = job.state;
    out["message"] = job.message;
    out["copies"] = job.copies;
    out["pages"] = job.pages;
    out["sheets"] = job.sheets;
    out["bytes"] = job.bytes;
    out["orientation"] = job.orientation;
    out["options"] = job.options;
    out["file"] = job.file;
    out["kind"] = job.kind;
    out["attempts"] = job.attempts;
    out["spool_id"] = job.spool_id;
    out["state_text"] = job.state_text;
    out["duration"] = optional_number(job.duration);
    return out;
}

// Tolerant reading: a key that is missing or of the wrong type leaves the field at its default, so
// a partial record still gives a job.
Job job_from_json(const Json& r) {
    Job job;
    if (!r.is_object()) return job;
    auto text = [&r](const char* key, std::string& out) {
        if (auto it = r.find(key); it != r.end() && it->is_string()) out = it->get<std::string>();
    };
    auto integer = [&r](const char* key, std::int64_t& out) {
        if (auto it = r.find(key); it != r.end() && it->is_number()) out = it->get<std::int64_t>();
    };
    auto number = [&r](const char* key, std::optional<double>& out) {
        if (auto it = r.find(key); it != r.end() && it->is_number()) out = it->get<double>();
    };
    integer("id", job.id);
    if (auto it = r.find("created"); it != r.end() && it->is_number()) job.created = it->get<double>();
    number("finished", job.finished);
    text("origin", job.origin);
    text("source", job.source);
    text("action", job.action);
    text("printer", job.printer);
    text("engine", job.engine);
    text("url", job.url);
    text("title", job.title);
    text("state", job.state);
    text("message", job.message);
    integer("copies", job.copies);
    integer("pages", job.pages);
    integer("sheets", job.sheets);
    integer("bytes", job.bytes);
    text("orientation", job.orientation);
    // Accepts an object or its JSON text; anything else, null included, becomes an empty object.
    if (auto it = r.find("options"); it != r.end())
        job.options = it->is_object() ? *it : decode_options(it->is_string() ? it->get<std::string>() : "");
    text("file", job.file);
    text("kind", job.kind);
    integer("attempts", job.attempts);
    text("spool_id", job.spool_id);
    // The text is worked out from the state first, then replaced by the record's own if it has
    // one.
    job.state_text = state_text(job.state);
    text("state_text", job.state_text);
    number("duration", job.duration);
    return job;
}

Json to_json(const Stats& stats) {
    auto list = [](const std::vector<Counters>& groups) {
        Json out = Json::array();
        for (const auto& g : groups) out.push_back(counters_json(g, true));
        return out;
    };
    Json out = Json::object();
    out["total"] = counters_json(stats.total, false);
    out["by_printer"] = list(stats.by_printer);
    out["by_origin"] = list(stats.by_origin);
    out["by_day"] = list(stats.by_day);
    return out;
}

JobStore::JobStore(std::optional<fs::path> path) : path_(path ? *path : data_dir() / "jobs.sqlite") {
    try {
        _open();
    } catch (const sqlite::SqliteError& e) {
        // The low byte of an extended SQLite code is its primary code: SQLITE_CORRUPT_VTAB is 267,
        // and 267 & 0xff is 11, SQLITE_CORRUPT. Other failures, such as a locked or unreadable
        // file, are passed on, because the history itself may be intact.
        int primary = e.code() & 0xff;
        if (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT) throw;
        // A broken history must not stop every start: it goes aside, kept for whoever wants to look.
        db_.reset();
        set_aside_ = aside_path(path_);
        // The connection is dropped before this, as Windows does not rename a file that is held
        // open. If the rename fails, the exception leaves the constructor and no new history is
        // started over the old one.
        fs::rename(path_, *set_aside_);
        // The write-ahead log and its index belong to the file just moved. Left behind, they would
        // sit beside the new database under the names it uses itself; moved along, they keep the
        // latest changes with the old one.
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::path companion = path_;
            companion += suffix;
            fs::path moved = *set_aside_;
            moved += suffix;
            std::error_code ec;
            if (fs::exists(companion, ec)) fs::rename(companion, moved, ec);
        }
        logger("kestrel").error("Историята на заявките {} е повредена ({}) — преместена е в {}, започва нова",
                                path_text(path_), e.what(), path_text(*set_aside_));
        // The path is free now, so this creates an empty database; a second failure is not caught.
        _open();
    }
}

// The timeout comes first, so that the switch to WAL and the statements after it wait for a lock
// held elsewhere. SQLite reads the file only when a statement needs it, so a broken file usually
// shows up at one of these steps and not at the opening. The tables must exist before the sweep.
void JobStore::_open() {
    db_ = std::make_unique<sqlite::Database>(path_);
    db_->busy_timeout(BUSY_TIMEOUT_MS);
    db_->exec("PRAGMA journal_mode=WAL");
    db_->exec(CREATE_TABLE);
    db_->exec(CREATE_KEY_TABLE);
    _sweep();
}

// Defined here, where the Database type that db_ deletes is complete.
JobStore::~JobStore() = default;

void JobStore::_sweep() {
    // A job still active when the store opens was left by a run that ended before finishing it, so
    // it becomes an error with a finish time. This relies on a single running copy: the active
    // jobs of another process on the same file would be ended as well.
    static const std::string& sql = sqlite::lasting(
        "UPDATE jobs SET state = 'error', message = ?1, finished = ?2 WHERE state IN " + sql_list(ACTIVE));
    // A `sent` job that an earlier run was still following in a printer queue is followed by no one
    // now: its following has ended, so sites see it final instead of waiting for it for ever.
    static const std::string& unfollow =
        sqlite::lasting("UPDATE jobs SET spool_id = '' WHERE state = 'sent' AND spool_id != ''");
    sqlite::Transaction transaction(*db_);
    auto update = db_->cached(sql);
    update->bind(1, SWEEP_MESSAGE).bind(2, now()).run();
    db_->cached(unfollow)->run();
    transaction.commit();
}

// The caller holds mutex_. Within an open transaction the row is seen with the changes just made.
std::optional<Job> JobStore::_get_locked(std::int64_t id) {
    static const std::string& sql = sqlite::lasting(select_columns() + " WHERE id = ?1");
    auto query = db_->cached(sql);
    query->bind(1, id);
    if (!query->step()) return std::nullopt;
    Job job = read_row(*query);
    complete(job);
    return job;
}

Job JobStore::create(const Json& fields) {
    std::lock_guard lock(mutex_);
    sqlite::Transaction transaction(*db_);
    Job job = _insert_locked(fields);
    transaction.commit();
    return job;
}

Job JobStore::_insert_locked(const Json& fields) {
    auto columns = writable(fields);
    // Only a pointer to this value goes into the list, so it has to live until the statement has
    // run.
    const Json created = now();
    // The column is NOT NULL without a default, so a time is supplied unless the caller gave one.
    // It also means the INSERT has at least one column, even for an empty record.
    if (std::none_of(columns.begin(), columns.end(), [](const auto& c) { return c.first == "created"; }))
        columns.insert(columns.begin(), {"created", &created});

    std::string names, marks;
    // Names, marks and the values bound below share one order: created and origin give "created,
    // origin" with "?1, ?2".
    for (size_t i = 0; i < columns.size(); ++i) {
        names += fmt::format("{}{}", i ? ", " : "", columns[i].first);
        marks += fmt::format("{}?{}", i ? ", " : "", i + 1);
    }
    const std::string sql = fmt::format("INSERT INTO jobs ({}) VALUES ({})", names, marks);
    {
        auto insert = db_->cached(sql);
        for (size_t i = 0; i < columns.size(); ++i)
            bind_value(*insert, static_cast<int>(i + 1), columns[i].first, *columns[i].second);
        insert->run();
    }
    // The row is read back so that the returned job shows the new id and the table's defaults for
    // columns that were not given.
    return std::move(*_get_locked(db_->last_insert_rowid()));
}

std::optional<Job> JobStore::update(std::int64_t id, const Json& fields) {
    auto columns = writable(fields);
    const Json stamp = now();
    // A job that reaches a final state gets its finish time in the same UPDATE, so no reader sees
    // one without the other. The test on the final state comes first and also rules out a record
    // that is not an object.
    if (sets_final_state(fields) && !fields.contains("finished")) columns.emplace_back("finished", &stamp);

    std::lock_guard lock(mutex_);
    // An UPDATE with nothing to set is not valid SQL, so a record without known columns only reads
    // the job.
    if (columns.empty()) return _get_locked(id);

    std::string sets;
    // The id takes the number after the last column: a final state alone gives "state = ?1,
    // finished = ?2" and "WHERE id = ?3".
    for (size_t i = 0; i < columns.size(); ++i)
        sets += fmt::format("{}{} = ?{}", i ? ", " : "", columns[i].first, i + 1);
    const std::string sql = fmt::format("UPDATE jobs SET {} WHERE id = ?{}", sets, columns.size() + 1);

    sqlite::Transaction transaction(*db_);
    {
        auto statement = db_->cached(sql);
        for (size_t i = 0; i < columns.size(); ++i)
            bind_value(*statement, static_cast<int>(i + 1), columns[i].first, *columns[i].second);
        statement->bind(static_cast<int>(columns.size() + 1), id).run();
    }
    // SQLite counts the rows matched, even when their values stay the same, so 0 means that there
    // is no job with this id.
    if (db_->changes() == 0) {
        transaction.commit();
        return std::nullopt;
    }
    auto job = _get_locked(id);
    transaction.commit();
    return job;
}

std::optional<Job> JobStore::get(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return _get_locked(id);
}

std::vector<Job> JobStore::recent(int limit) {
    // Descending order makes the limit pick the newest jobs: of ids 1 to 5 a limit of 3 takes 5,
    // 4, 3, which the reversal below turns into 3, 4, 5.
    static const std::string& sql = sqlite::lasting(select_columns() + " ORDER BY id DESC LIMIT ?1");
    std::vector<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        auto query = db_->cached(sql);
        query->bind(1, limit);
        while (query->step()) jobs.push_back(read_row(*query));
    }
    std::reverse(jobs.begin(), jobs.end());
    // Parsing the options needs no database, so it is done after the lock is released.
    for (auto& job : jobs) complete(job);
    return jobs;
}

int JobStore::clear_history() {
    // In SQL, NULL NOT IN (...) is NULL and not true; without coalesce a row with no state would
    // never be deleted.
    static const std::string& sql =
        sqlite::lasting("DELETE FROM jobs WHERE coalesce(state, '') NOT IN " + sql_list(ACTIVE));
    std::lock_guard lock(mutex_);
    sqlite::Transaction transaction(*db_);
    db_->cached(sql)->run();
    int deleted = db_->changes();
    transaction.commit();
    // Moves only when rows really went, so a changed count means that jobs have disappeared. It is
    // changed under the lock.
    if (deleted > 0) ++deletions_;
    return deleted;
}

// The files that jobs still in progress depend on. Paths are normalized because cleanup_cache
// compares them as normalized paths: "cache/./a.pdf" must match "cache/a.pdf".
std::set<fs::path> JobStore::active_files() {
    static const std::string& sql = sqlite::lasting(
        "SELECT file FROM jobs WHERE coalesce(file, '') != '' AND state IN " + sql_list(ACTIVE));
    std::lock_guard lock(mutex_);
    std::set<fs::path> files;
    auto query = db_->cached(sql);
    while (query->step()) files.insert(u8path(query->text(0)).lexically_normal());
    return files;
}

int JobStore::prune(double days) {
    static const std::string& sql = sqlite::lasting(
        "DELETE FROM jobs WHERE created < ?1 AND coalesce(state, '') NOT IN " + sql_list(ACTIVE));
    // Age counts from creation, not from the finish: with 7 days the cutoff lies 604800 seconds
    // back. Active jobs stay however old they are.
    const double cutoff = now() - days * 86400;
    std::lock_guard lock(mutex_);
    sqlite::Transaction transaction(*db_);
    db_->cached(sql)->bind(1, cutoff).run();
    int deleted = db_->changes();
    transaction.commit();
    if (deleted > 0) ++deletions_;
    return deleted;
}

Stats JobStore::stats(std::optional<double> since) {
    // The order must match read_counters: jobs, ok, errors, pages, sheets. Pages and sheets count
    // only for jobs that were sent or printed, so a failed job adds to the errors but not to the
    // paper used.
    static const std::string& counters = sqlite::lasting(
        "count(*), "
        "sum(CASE WHEN state IN ('sent', 'printed') THEN 1 ELSE 0 END), "
        "sum(CASE WHEN state = 'error' THEN 1 ELSE 0 END), "
        "sum(CASE WHEN state IN ('sent', 'printed') THEN pages ELSE 0 END), "
        "sum(CASE WHEN state IN ('sent', 'printed') THEN sheets ELSE 0 END)");
    // ?1 = since; ?2..?4 = the names of folder, test and reprint jobs.
    static const std::string& origin_name = sqlite::lasting(
        "CASE source WHEN 'site' THEN coalesce(origin, '') "
        "WHEN 'folder' THEN ?2 || coalesce(origin, '') "
        "WHEN 'test' THEN ?3 WHEN 'reprint' THEN ?4 ELSE coalesce(origin, '') END");
    // A start time of 0 means the same as none: the whole history.
    const bool limited = since && *since != 0;
    const std::string filter =
        limited ? " WHERE action = 'print' AND created >= ?1" : " WHERE action = 'print'";
    // The numbers are result columns counted from 1, with the name first: 6 is sheets and 2 is
    // jobs. The busiest group leads, and the name settles ties.
    const std::string by_sheets = " GROUP BY name ORDER BY 6 DESC, 2 DESC, name";
    const std::string queries[4] = {
        "SELECT " + counters + " FROM jobs" + filter,
        "SELECT coalesce(printer, '') AS name, " + counters + " FROM jobs" + filter + by_sheets,
        "SELECT " + origin_name + " AS name, " + counters + " FROM jobs" + filter + by_sheets,
        "SELECT date(created, 'unixepoch', 'localtime') AS name, " + counters + " FROM jobs" + filter +
            " GROUP BY name ORDER BY name",
    };

    Stats stats;
    std::vector<Counters>* lists[4] = {nullptr, &stats.by_printer, &stats.by_origin, &stats.by_day};
    // One lock covers the four queries, so a write through this store cannot fall between them and
    // make the groups disagree with the total.
    std::lock_guard lock(mutex_);
    for (int i = 0; i < 4; ++i) {
        auto query = db_->cached(queries[i]);
        // Without a start time the text has no ?1, and SQLite refuses to bind a parameter number
        // beyond those in the statement. The names ?2 to ?4 occur only in the query by origin.
        if (limited) query->bind(1, *since);
        if (i == 2) query->bind(2, "Папка: ").bind(3, "Тестова страница").bind(4, "Отпечатай пак");
        while (query->step()) {
            if (i == 0)
                stats.total = read_counters(*query, false);
            else
                lists[i]->push_back(read_counters(*query, true));
        }
    }
    return stats;
}

fs::path JobStore::cache_dir() {
    fs::path dir = data_dir() / "cache";
    create_private_dirs(dir);
    return dir;
}

// Removes cached files older than `keep_hours`, and then more from the oldest on while the folder
// exceeds `max_mb`. Paths in `keep` must be normalized like those of active_files. Returns the
// number of files removed; a file that cannot be read or deleted is passed over.
int JobStore::cleanup_cache(double keep_hours, double max_mb, const std::set<fs::path>& keep) {
    struct Entry {
        double time;
        std::uintmax_t size;
        fs::path path;
        bool folder;
    };
    std::vector<Entry> entries;
    const FileClock clock;
    std::error_code ec;
    fs::path dir;
    try {
        dir = cache_dir();
    } catch (const std::exception&) {
        // Without a usable cache folder there is nothing to clean, and the failure is not passed
        // to the caller.
        return 0;
    }
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code for each entry: a file that vanishes meanwhile is skipped, while
        // an error in `ec` would end the whole walk.
        std::error_code entry_ec;
        auto time = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        bool folder = it->is_directory(entry_ec);
        std::uintmax_t size = folder ? 0 : it->file_size(entry_ec);
        if (entry_ec) continue;
        entries.push_back({clock.seconds(time), size, it->path(), folder});
    }
    // Oldest first, so that the size limit costs the oldest files; size and path only make the
    // order of equal times definite.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.time, a.size, a.path) < std::tie(b.time, b.size, b.path);
    });

    std::uintmax_t total = 0;
    for (const auto& e : entries) total += e.size;
    const double cutoff = now() - keep_hours * 3600;
    const double limit = max_mb * 1024 * 1024;
    int removed = 0;
    for (const auto& e : entries) {
        // With a limit of 10 MB and files of 6, 5 and 3 MB, oldest first, the total is 14:
        // removing the first leaves 8, and the others stay unless they are past the cutoff. A
        // spared file still counts towards the total, so newer ones may go in its place.
        if (!(e.time < cutoff || static_cast<double>(total) > limit)) continue;
        // A folder is never removed (deleting one fails, as for a file in use: skipped, size kept); nor is
        // the prepared file of a job still waiting to be printed.
        if (e.folder || keep.count(e.path.lexically_normal())) continue;
        std::error_code remove_ec;
        // The call returns false without an error when the file was already gone; only a removal
        // made here lowers the total and is counted.
        if (fs::remove(e.path, remove_ec) && !remove_ec) {
            total -= e.size;
            ++removed;
        }
    }
    return removed;
}

}  // namespace kestrel::app
