// What the job store costs over the same statements run straight on SQLite, measured in the same run:
//   lifecycle — create + three updates per job (each its own immediate transaction, the row read back);
//   stats     — the four statistics queries over 100,000 rows.
// Each figure is the median of repeated runs; store and bare runs alternate, so drift hits both.
//
//     kestrel_jobs_bench [--jobs N] [--runs R] [--rows N] [--dir FOLDER]...
// Every --dir is measured on its own (default: the temporary folder, and /dev/shm where it exists, so
// the store's own cost shows also where a commit's disk flush does not dominate).
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/jobs.h"
#include "figures.h"

namespace {

namespace fs = std::filesystem;
using kestrel::app::JobStore;
using kestrel::app::Json;
using kestrel::bench::median;
using kestrel::bench::seconds;

// The table as the store creates it.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT, created REAL NOT NULL, finished REAL, origin TEXT DEFAULT '',
    source TEXT DEFAULT 'site', action TEXT DEFAULT 'print', printer TEXT DEFAULT '', engine TEXT DEFAULT '',
    url TEXT DEFAULT '', title TEXT DEFAULT '', state TEXT DEFAULT 'queued', message TEXT DEFAULT '',
    copies INTEGER DEFAULT 1, pages INTEGER DEFAULT 0, sheets INTEGER DEFAULT 0, bytes INTEGER DEFAULT 0,
    orientation TEXT DEFAULT '', options TEXT DEFAULT '{}', file TEXT DEFAULT '', kind TEXT DEFAULT '',
    attempts INTEGER DEFAULT 0, spool_id TEXT DEFAULT '');
CREATE INDEX IF NOT EXISTS jobs_created ON jobs(created);
)sql";

// Lists all 22 columns in the table's own order. read_back steps it after each write while the
// transaction is still open, so it sees the row before the commit.
constexpr const char* SELECT_ROW =
    "SELECT id, created, finished, origin, source, action, printer, engine, url, title, state, message, "
    "copies, "
    "pages, sheets, bytes, orientation, options, file, kind, attempts, spool_id FROM jobs WHERE id = ?1";

// Three codes pass: SQLITE_OK from open, prepare and exec, and SQLITE_ROW or SQLITE_DONE from
// stepping. Any other prints the connection's last message and ends the whole benchmark.
void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// A bare connection with the store's settings and its statements prepared once.
class Bare {
  public:
    explicit Bare(const fs::path& path) {
        // SQLITE_OPEN_NOMUTEX drops SQLite's own lock on the connection, so a Bare must not be
        // used from two threads at once; here everything runs on the main thread.
        check(db_,
              sqlite3_open_v2(path.c_str(), &db_,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr));
        // Waits up to 5000 ms for another connection's lock before giving up with SQLITE_BUSY.
        // measure gives stats.sqlite to a JobStore and a Bare at the same time.
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        // IF NOT EXISTS lets this run again on stats.sqlite, where fill has already made the
        // table.
        exec(SCHEMA);
    }
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones. Pointers handed out by prepare are dead after this.
    ~Bare() {
        for (auto* s : statements_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    void exec(const char* sql) { check(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
    // The object keeps ownership and finalizes the statement in its destructor; callers only
    // borrow the pointer and must not finalize it.
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        check(db_, sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr));
        statements_.push_back(s);
        return s;
    }
    // Steps to the end, discarding rows, then resets so the statement can be bound and run again.
    // A reset keeps the old bindings, so callers bind anew whatever changes.
    void run(sqlite3_stmt* s) {
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
    }
    // Reads every column of the rows, as turning them into records needs.
    std::size_t read_rows(sqlite3_stmt* s) {
        // Not a true size, just a sum that forces each value to be fetched: text adds its length,
        // anything else its integer value, and NULL adds 0. A row holding 'sent' and 2 would add 4
        // + 2 = 6.
        std::size_t bytes = 0;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                // The type is asked before the value is fetched, because a fetch may convert the
                // value and leave the type undefined.
                if (sqlite3_column_type(s, c) == SQLITE_TEXT)
                    bytes += std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
                else
                    bytes += static_cast<std::size_t>(sqlite3_column_int64(s, c));
            }
        }
        // The loop ends with SQLITE_DONE, which passes, or with an error, which stops the program.
        // A query without rows comes straight here and returns 0.
        check(db_, rc);
        sqlite3_reset(s);
        return bytes;
    }
    sqlite3* db() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

// SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers pass temporaries that are gone
// before the statement is stepped, so a borrowed pointer would dangle.
void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT);
}

// One job's life straight on SQLite: the same statements the store runs, values bound the same way.
struct BareLifecycle {
    // Preparing needs the jobs table to exist, which the constructor of Bare sees to. Doing it
    // once here keeps SQL parsing out of the timed loop.
    explicit BareLifecycle(Bare& b)
        : bare(b),
          begin(b.prepare("BEGIN IMMEDIATE")),
          commit(b.prepare("COMMIT")),
          insert(b.prepare("INSERT INTO jobs (created, origin, source, printer, url, title, state, copies, "
                           "orientation, options) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")),
          printing(b.prepare(
              "UPDATE jobs SET engine = ?1, state = ?2, message = ?3, attempts = ?4 WHERE id = ?5")),
          sent(b.prepare(
              "UPDATE jobs SET finished = ?1, state = ?2, message = ?3, spool_id = ?4 WHERE id = ?5")),
          printed(b.prepare("UPDATE jobs SET state = ?1, spool_id = ?2, finished = ?3 WHERE id = ?4")),
          select(b.prepare(SELECT_ROW)) {}

    void read_back(std::int64_t id) {
        sqlite3_bind_int64(select, 1, id);
        bare.read_rows(select);
    }
    // Four transactions: insert, then the printing, sent and printed updates. BEGIN IMMEDIATE
    // takes the write lock at the start, not at the first write. The number i only goes into the
    // url and title.
    void job(int i) {
        bare.run(begin);
        sqlite3_bind_double(insert, 1, kestrel::app::now());
        text(insert, 2, "https://shop.example");
        text(insert, 3, "site");
        text(insert, 4, "Laser");
        text(insert, 5, "https://shop.example/invoice/" + std::to_string(i) + ".pdf");
        text(insert, 6, "Фактура " + std::to_string(i));
        text(insert, 7, "queued");
        sqlite3_bind_int64(insert, 8, 2);
        text(insert, 9, "vertical");
        text(insert, 10, R"({"orientation": "vertical", "copies": 2, "scale": "fit", "paper": "А4"})");
        bare.run(insert);
        // Must be taken before another insert on this connection replaces it; the three updates
        // below find the row by this id.
        std::int64_t id = sqlite3_last_insert_rowid(bare.db());
        read_back(id);
        bare.run(commit);

        bare.run(begin);
        // The indexes follow ?1 to ?5 in the prepared text: engine, state, message, attempts, id.
        text(printing, 1, "Вграден");
        text(printing, 2, "printing");
        text(printing, 3, "");
        sqlite3_bind_int64(printing, 4, 1);
        sqlite3_bind_int64(printing, 5, id);
        bare.run(printing);
        read_back(id);
        bare.run(commit);

        bare.run(begin);
        sqlite3_bind_double(sent, 1, kestrel::app::now());
        text(sent, 2, "sent");
        text(sent, 3, "Изпратено към Laser");
        text(sent, 4, "41");
        sqlite3_bind_int64(sent, 5, id);
        bare.run(sent);
        read_back(id);
        bare.run(commit);

        bare.run(begin);
        text(printed, 1, "printed");
        text(printed, 2, "");
        sqlite3_bind_double(printed, 3, kestrel::app::now());
        sqlite3_bind_int64(printed, 4, id);
        bare.run(printed);
        read_back(id);
        bare.run(commit);
    }

    Bare& bare;
    // Borrowed from bare, which finalizes them, so the Bare must outlive this struct.
    sqlite3_stmt *begin, *commit, *insert, *printing, *sent, *printed, *select;
};

// The same job with the same values as BareLifecycle::job, so the two timings compare. The Json
// objects are built inside the timed loop, while the bare side binds a ready options string.
void store_job(JobStore& store, int i) {
    Json options = {{"orientation", "vertical"}, {"copies", 2}, {"scale", "fit"}, {"paper", "А4"}};
    auto job = store.create({{"origin", "https://shop.example"},
                             {"source", "site"},
                             {"printer", "Laser"},
                             {"url", "https://shop.example/invoice/" + std::to_string(i) + ".pdf"},
                             {"title", "Фактура " + std::to_string(i)},
                             {"state", "queued"},
                             {"copies", 2},
                             {"orientation", "vertical"},
                             {"options", options}});
    store.update(job.id, {{"state", "printing"}, {"engine", "Вграден"}, {"attempts", 1}, {"message", ""}});
    store.update(job.id, {{"state", "sent"}, {"message", "Изпратено към Laser"}, {"spool_id", "41"}});
    store.update(job.id, {{"state", "printed"}, {"spool_id", ""}});
}

// The statistics queries as the store runs them (no period filter).
const std::vector<std::string>& stats_queries() {
    static const std::string counters =
        "count(*), sum(CASE WHEN state IN ('sent', 'printed') THEN 1 ELSE 0 END), "
        "sum(CASE WHEN state = 'error' THEN 1 ELSE 0 END), "
        "sum(CASE WHEN state IN ('sent', 'printed') THEN pages ELSE 0 END), "
        "sum(CASE WHEN state IN ('sent', 'printed') THEN sheets ELSE 0 END)";
    // Rows from 'test' and 'reprint' fall into one group each, and 'local' takes the ELSE branch
    // with its plain origin. With fill's 50 origins that gives at most 50 shared by site and
    // local, 50 for folder and 2 more: 102 groups.
    static const std::string origin =
        "CASE source WHEN 'site' THEN coalesce(origin, '') WHEN 'folder' THEN ?2 || coalesce(origin, '') "
        "WHEN 'test' THEN ?3 WHEN 'reprint' THEN ?4 ELSE coalesce(origin, '') END";
    // fill sets no action, so its rows get the default 'print' and all pass this filter.
    static const std::string filter = " FROM jobs WHERE action = 'print'";
    // The numbers are output positions: name is 1, count 2, successful 3, errors 4, pages 5,
    // sheets 6. So groups sort by sheets, then by count, then by name.
    static const std::string order = " GROUP BY name ORDER BY 6 DESC, 2 DESC, name";
    // measure relies on this order: it binds parameters only for index 2, the query by origin.
    static const std::vector<std::string> q = {
        "SELECT " + counters + filter,
        "SELECT coalesce(printer, '') AS name, " + counters + filter + order,
        "SELECT " + origin + " AS name, " + counters + filter + order,
        "SELECT date(created, 'unixepoch', 'localtime') AS name, " + counters + filter +
            " GROUP BY name ORDER BY name",
    };
    return q;
}

void fill(const fs::path& path, int rows) {
    Bare bare(path);
    auto insert = bare.prepare(
        "INSERT INTO jobs (created, finished, origin, source, printer, state, pages, sheets, title, options) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    // Repeated entries act as weights: site is drawn about 3 times in 7, and printed below 2 times
    // in 5.
    const char* sources[] = {"site", "site", "site", "folder", "test", "reprint", "local"};
    const char* states[] = {"printed", "printed", "sent", "error", "canceled"};
    // The fixed seed repeats the same draws on each run, so only the timestamps differ between
    // databases.
    std::mt19937 rng(7);
    const double start = kestrel::app::now() - 365 * 86400.0;
    // One transaction around all inserts; otherwise each row would pay for its own commit.
    bare.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < rows; ++i) {
        // Spreads the rows evenly over the past 365 days. With 100,000 rows they lie 31,536,000 /
        // 100,000 = 315.36 seconds apart, about 274 a day, which gives the query by day many
        // groups.
        double created = start + (365 * 86400.0) * i / rows;
        sqlite3_bind_double(insert, 1, created);
        sqlite3_bind_double(insert, 2, created + 5);
        text(insert, 3, fmt::format("https://shop{}.example", rng() % 50));
        text(insert, 4, sources[rng() % 7]);
        text(insert, 5, fmt::format("Принтер {}", rng() % 20));
        text(insert, 6, states[rng() % 5]);
        int pages = 1 + static_cast<int>(rng() % 10);
        sqlite3_bind_int64(insert, 7, pages);
        // One to three times the pages: 4 pages with a draw of 2 give 4 * 3 = 12 sheets.
        sqlite3_bind_int64(insert, 8, pages * (1 + rng() % 3));
        text(insert, 9, "Документ");
        text(insert, 10, R"({"orientation": "vertical", "copies": 1, "scale": "fit"})");
        bare.run(insert);
    }
    bare.exec("COMMIT");
}

// One entry per run, in seconds. The ratio is kept per run, since the median of ratios can differ
// from the ratio of medians: store 2, 3, 4 against bare 1, 3, 2 gives ratios 2, 1, 2 and a median
// of 2, not 3 / 2.
struct Figure {
    std::vector<double> store, bare, ratio;
};

// Needs at least one run in f, because the smallest and largest ratios are read through iterators.
void report(const char* what, const std::string& unit, const Figure& f) {
    std::printf(
        "  %-10s store %8.3f ms  bare %8.3f ms  ratio %.2fx (median of %zu; per-run ratios %.2f-%.2f) %s\n",
        what, median(f.store) * 1000, median(f.bare) * 1000, median(f.ratio), f.ratio.size(),
        *std::min_element(f.ratio.begin(), f.ratio.end()), *std::max_element(f.ratio.begin(), f.ratio.end()),
        unit.c_str());
}

void measure(const fs::path& folder, int jobs, int runs, int rows) {
    fs::path dir = folder / fmt::format("kestrel-jobs-bench-{}", std::random_device{}());
    fs::create_directories(dir);
    std::printf("%s\n", dir.parent_path().c_str());

    Figure life;
    for (int r = 0; r < runs; ++r) {
        fs::path store_db = dir / fmt::format("store-{}.sqlite", r),
                 bare_db = dir / fmt::format("bare-{}.sqlite", r);
        // Both sides start each run on a new database, so rows from earlier runs do not weigh on
        // later ones.
        JobStore store(store_db);
        Bare bare(bare_db);
        BareLifecycle lifecycle(bare);
        store_job(store, -1);  // warm both: statements prepared, files grown
        lifecycle.job(-1);
        double s = 0, b = 0;
        // Exactly one of the two bare blocks runs: after the store in runs 0, 2, 4, before it in
        // runs 1, 3, 5.
        if (r % 2)
            b = seconds([&] {
                for (int i = 0; i < jobs; ++i) lifecycle.job(i);
            });
        s = seconds([&] {
            for (int i = 0; i < jobs; ++i) store_job(store, i);
        });
        if (r % 2 == 0)
            b = seconds([&] {
                for (int i = 0; i < jobs; ++i) lifecycle.job(i);
            });
        life.store.push_back(s);
        life.bare.push_back(b);
        life.ratio.push_back(s / b);
    }
    report("lifecycle", fmt::format("for {} jobs (create + 3 updates)", jobs), life);

    fs::path stats_db = dir / "stats.sqlite";
    fill(stats_db, rows);
    // Opened only after fill has returned and closed its own connection, so the rows are already
    // committed.
    JobStore store(stats_db);
    Bare bare(stats_db);
    std::vector<sqlite3_stmt*> queries;
    for (auto& q : stats_queries()) queries.push_back(bare.prepare(q));
    auto bare_stats = [&] {
        for (size_t i = 0; i < queries.size(); ++i) {
            // The parameters start at ?2, as in the query text. They are bound again on each pass,
            // inside the timing.
            if (i == 2) {
                text(queries[i], 2, "Папка: ");
                text(queries[i], 3, "Тестова страница");
                text(queries[i], 4, "Отпечатай пак");
            }
            bare.read_rows(queries[i]);
        }
    };
    // One untimed pass on each side, so the first timed run does not pay for cold caches alone.
    store.stats();
    bare_stats();
    Figure stats;
    for (int r = 0; r < runs; ++r) {
        double s = 0, b = 0;
        if (r % 2) b = seconds(bare_stats);
        s = seconds([&] { store.stats(); });
        if (r % 2 == 0) b = seconds(bare_stats);
        stats.store.push_back(s);
        stats.bare.push_back(b);
        stats.ratio.push_back(s / b);
    }
    report("stats", fmt::format("over {} rows", rows), stats);
    std::error_code ec;
    // The store and the bare connection still have stats.sqlite open here; Linux allows deleting
    // open files. With the error code a failed cleanup does not throw.
    fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 500, runs = 7, rows = 100'000;
    std::vector<fs::path> dirs;
    // Arguments are read in pairs of flag and value. A last flag without a value is ignored, and
    // an unknown flag is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--jobs")
            jobs = std::atoi(argv[i + 1]);
        else if (flag == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (flag == "--rows")
            rows = std::atoi(argv[i + 1]);
        else if (flag == "--dir")
            dirs.emplace_back(argv[i + 1]);
    }
    // The defaults apply only when no --dir was given; a single --dir replaces both.
    if (dirs.empty()) {
        dirs.push_back(fs::temp_directory_path());
        if (fs::is_directory("/dev/shm")) dirs.emplace_back("/dev/shm");
    }
    std::printf("job store against bare SQLite %s (ratio = store time / bare time; aim: at most 1.5x)\n",
                sqlite3_libversion());
    for (auto& dir : dirs) measure(dir, jobs, runs, rows);
}
