// The job history on a real SQLite file, and the cache folder of prepared files.
#include "app/jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/appconfig.h"
#include "app/clock.h"
#include "app/sqlite.h"
#include "support/test_support.h"

namespace kestrel::test {
namespace {

using app::Job;
using app::JobStore;
using app::Json;

// The base fixture of nearly every test here. Members are built in declaration order, so the data
// folder from `IsolatedData` is in place before the default-constructed `JobStore` opens its file
// in it. They are destroyed in reverse, so the store is gone before the folder is. Swapping the
// two fields would break both.
class JobStoreTest : public ::testing::Test {
  protected:
    fs::path db_path() const { return data.data() / "jobs.sqlite"; }
    // A second, plain connection to the same file: what the store wrote, as SQLite has it.
    std::string raw_text(const std::string& sql) {
        // Opens and closes its own connection on each call, so it sees committed data and nothing
        // the store may hold in memory. It gives the first column of the first row. The "<no row>"
        // marker keeps an empty result apart from a row whose text is empty.
        app::sqlite::Database db(db_path());
        auto q = db.prepare(sql);
        return q.step() ? q.text(0) : "<no row>";
    }

    IsolatedData data;
    // Held by pointer so that a test can close the file with `reset()` and open it again, which
    // stands for a restart of the program.
    std::unique_ptr<JobStore> store = std::make_unique<JobStore>();
};

TEST_F(JobStoreTest, CreatesTheTableInColumnOrderWithDefaultsIndexAndWal) {
    app::sqlite::Database db(db_path());
    auto info = db.prepare("PRAGMA table_info(jobs)");
    std::vector<std::string> names, defaults;
    while (info.step()) {
        names.push_back(info.text(1));
        defaults.push_back(info.text(2) + " " + info.text(4));
    }
    // This has to be an ASSERT: the loop below indexes `COLUMNS` by the position in `names`.
    ASSERT_EQ(names.size(), app::COLUMNS.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], app::COLUMNS[i]);
    const std::vector<std::string> expected = {
        "INTEGER ",  "REAL ",     "REAL ",     "TEXT ''",   "TEXT 'site'",   "TEXT 'print'",
        "TEXT ''",   "TEXT ''",   "TEXT ''",   "TEXT ''",   "TEXT 'queued'", "TEXT ''",
        "INTEGER 1", "INTEGER 0", "INTEGER 0", "INTEGER 0", "TEXT ''",       "TEXT '{}'",
        "TEXT ''",   "TEXT ''",   "INTEGER 0", "TEXT ''"};
    EXPECT_EQ(defaults, expected);
    EXPECT_EQ(raw_text("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'jobs'"),
              "jobs_created");
    // WAL mode is recorded in the database file itself, so this separate connection reports what
    // the store chose.
    EXPECT_EQ(raw_text("PRAGMA journal_mode"), "wal");
    EXPECT_NE(raw_text("SELECT sql FROM sqlite_master WHERE name = 'jobs'").find("AUTOINCREMENT"),
              std::string::npos);
}

TEST_F(JobStoreTest, CreateFillsDefaultsIgnoresUnknownKeysAndIdAndReadsTheRowBack) {
    double before = app::now();
    // The caller's id 77 is dropped and the row gets id 1. The unknown key is skipped without
    // failing the whole insert.
    Job job =
        store->create({{"id", 77}, {"printer", "Laser"}, {"no_such_column", "x"}, {"title", "Фактура"}});
    double after = app::now();
    EXPECT_EQ(job.id, 1);
    EXPECT_GE(job.created, before);
    EXPECT_LE(job.created, after);
    EXPECT_FALSE(job.finished);
    EXPECT_EQ(job.source, "site");
    EXPECT_EQ(job.action, "print");
    EXPECT_EQ(job.state, "queued");
    EXPECT_EQ(job.state_text, "В опашка");
    EXPECT_EQ(job.copies, 1);
    EXPECT_EQ(job.options, Json::object());
    EXPECT_EQ(job.printer, "Laser");
    EXPECT_EQ(job.title, "Фактура");
    EXPECT_FALSE(job.duration);
    // A `created` given by the caller wins over the clock. The statistics and prune tests depend
    // on this to place jobs in the past. 5.25 has an exact binary form, so plain equality holds.
    EXPECT_EQ(store->create({{"created", 5.25}}).created, 5.25);
}

TEST_F(JobStoreTest, JobRecordHasTheColumnsInOrderThenStateTextAndDuration) {
    // The duration is `finished` minus `created`: 112.5 - 100.0 = 12.5, exact in binary.
    Job job = store->create({{"created", 100.0}, {"finished", 112.5}, {"state", "printed"}});
    Json record = app::to_json(job);
    std::vector<std::string> keys;
    for (auto& [key, value] : record.items()) keys.push_back(key);
    std::vector<std::string> expected(app::COLUMNS.begin(), app::COLUMNS.end());
    expected.push_back("state_text");
    expected.push_back("duration");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(record["duration"], 12.5);
    EXPECT_EQ(record["state_text"], "Отпечатано");
    EXPECT_EQ(record["options"], Json::object());
    // The record must survive the trip to a `Job` and back, including the derived `state_text` and
    // `duration`.
    EXPECT_EQ(app::to_json(app::job_from_json(record)), record);
}

TEST_F(JobStoreTest, OptionsWithCyrillicAreStoredAsReadableJsonAndReadBackAsTheRecord) {
    Json options = {{"orientation", "vertical"}, {"copies", 2}, {"paper", "А4 лист"}, {"margins_mm", 5.0}};
    Job job = store->create({{"options", options}});
    EXPECT_EQ(raw_text("SELECT options FROM jobs WHERE id = 1"),
              R"({"orientation": "vertical", "copies": 2, "paper": "А4 лист", "margins_mm": 5.0})");
    EXPECT_EQ(job.options, options);
    // Comparing the dumps also pins the spelling of numbers, so 5.0 may not come back as 5, which
    // a comparison by value could let through.
    EXPECT_EQ(store->get(job.id)->options.dump(), options.dump());
    // Text is stored as given.
    store->update(job.id, {{"options", R"({"scale": "fit"})"}});
    EXPECT_EQ(raw_text("SELECT options FROM jobs WHERE id = 1"), R"({"scale": "fit"})");
}

TEST_F(JobStoreTest, OptionsThatDoNotDecodeReadAsAnEmptyRecord) {
    // The first three texts are not complete JSON. The last three are valid JSON but not objects,
    // and they must also read as an empty record.
    for (const char* text : {"", "not json", "{\"a\": ", "[1, 2]", "null", "7"}) {
        Job job = store->create({{"options", text}});
        EXPECT_EQ(store->get(job.id)->options, Json::object()) << text;
        // `get` and `recent` are both checked, so that one damaged row can spoil neither a single
        // lookup nor the whole list.
        EXPECT_EQ(store->recent(1).at(0).options, Json::object()) << text;
    }
    // NULL can't be produced through the store's text values above, so a plain connection writes
    // it. The temporary closes at the end of the statement, before the store reads.
    app::sqlite::Database(db_path()).exec("UPDATE jobs SET options = NULL");
    EXPECT_EQ(store->get(1)->options, Json::object());
}

TEST_F(JobStoreTest, FinalStatesStampFinishedEachTimeAndActiveOnesDoNot) {
    Job job = store->create({});
    auto printing = store->update(job.id, {{"state", "printing"}});
    EXPECT_FALSE(printing->finished);
    auto sent = store->update(job.id, {{"state", "sent"}, {"message", "Изпратено"}});
    ASSERT_TRUE(sent->finished);
    // The next check is a strict "later than", so the clock must move between the two updates.
    // "sent" already counts as final, and going on to "printed" has to replace its stamp, not keep
    // the first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto printed = store->update(job.id, {{"state", "printed"}});
    ASSERT_TRUE(printed->finished);
    EXPECT_GT(*printed->finished, *sent->finished);
    EXPECT_EQ(*printed->duration, *printed->finished - printed->created);
    // The last update did not name `message`, so the text set together with "sent" must still be
    // there: an update touches the given columns and leaves the others.
    EXPECT_EQ(printed->message, "Изпратено");
    // A caller's own finished is kept.
    EXPECT_EQ(store->update(job.id, {{"state", "error"}, {"finished", 42.0}})->finished, 42.0);
    // A message alone leaves finished as it is.
    EXPECT_EQ(store->update(job.id, {{"message", "x"}})->finished, 42.0);
}

TEST_F(JobStoreTest, UpdateWithoutWritableKeysWritesNothingAndMissingRowsGiveNothing) {
    Job job = store->create({{"title", "a"}});
    // None of these keys can be written: one is unknown, `id` is fixed at creation, and
    // `state_text` is derived from the state. The call still returns the current row.
    auto same = store->update(job.id, {{"no_such_column", 1}, {"id", 9}, {"state_text", "x"}});
    ASSERT_TRUE(same);
    EXPECT_EQ(app::to_json(*same), app::to_json(job));
    EXPECT_EQ(raw_text("SELECT count(*) FROM jobs WHERE id = 9"), "0");
    EXPECT_FALSE(store->update(99, {{"state", "sent"}}));
    // With no writable key there is nothing to write, but the row must still be looked up, so a
    // missing id gives an empty result here as well.
    EXPECT_FALSE(store->update(99, {{"unknown", 1}}));
    EXPECT_FALSE(store->get(99));
    EXPECT_EQ(raw_text("SELECT count(*) FROM jobs"), "1");
}

TEST_F(JobStoreTest, ValuesAreBoundNeverPastedIntoSql) {
    // Pasted into a statement, the quote would end the literal and the rest would run as SQL.
    // Coming back unchanged through both `create` and `update`, with the table still holding one
    // row, shows that it travelled as a value.
    const std::string hostile = "x'); DROP TABLE jobs; --";
    Job job = store->create({{"title", hostile}, {"origin", "' OR 1=1 --"}});
    store->update(job.id, {{"message", hostile}});
    EXPECT_EQ(store->get(job.id)->title, hostile);
    EXPECT_EQ(store->get(job.id)->message, hostile);
    EXPECT_EQ(store->recent().size(), 1u);
}

// A history of random bytes once aborted every start until the user deleted it by hand.
TEST_F(JobStoreTest, ABrokenHistoryIsMovedAsideAndAFreshOneStarts) {
    // The store must let go of the file before its bytes are replaced underneath it.
    store.reset();
    std::string junk;
    // The formula gives the same bytes on each run. The first one is 13, not the "S" that opens an
    // SQLite header, so the file can't be taken for a database.
    for (int i = 0; i < 8192; ++i) junk += static_cast<char>((i * 7919 + 13) % 251);
    write_text(db_path(), junk);
    std::unique_ptr<JobStore> fresh;
    ASSERT_NO_THROW(fresh = std::make_unique<JobStore>());
    ASSERT_TRUE(fresh->set_aside());
    EXPECT_EQ(fresh->set_aside()->parent_path(), db_path().parent_path());
    EXPECT_EQ(fresh->set_aside()->filename().string().rfind("jobs.sqlite.broken-", 0), 0u);
    // The old file is kept byte for byte under its new name, next to the fresh one, so nothing of
    // the user's is lost.
    EXPECT_EQ(read_text(*fresh->set_aside()), junk);
    EXPECT_EQ(fresh->create({{"state", "queued"}}).id, 1);
    EXPECT_EQ(fresh->recent().size(), 1u);
    fresh.reset();
    EXPECT_FALSE(JobStore().set_aside());  // the fresh history opens as it is
}

// Other users of the machine must not read what was printed.
TEST_F(JobStoreTest, HistoryAndCacheArePrivate) {
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    store->create({{"state", "queued"}});
    EXPECT_EQ(mode(db_path()), 0600u);
    fs::path wal = db_path();
    // `+=` appends to the file name itself, giving "jobs.sqlite-wal"; `/` would make it a child
    // path. SQLite creates this file beside the database, so it holds the same job data and needs
    // the same mode.
    wal += "-wal";
    if (fs::exists(wal)) EXPECT_EQ(mode(wal), 0600u);
    EXPECT_EQ(mode(JobStore::cache_dir()), 0700u);
}

TEST(JobStoreMemory, AnInMemoryStoreServesAsAFileDoes) {
    // SQLite treats the name ":memory:" as a database that lives as long as its connection. The
    // test therefore needs no fixture and no data folder.
    JobStore memory(fs::path(":memory:"));
    Job job = memory.create({{"state", "printing"}});
    EXPECT_EQ(memory.update(job.id, {{"state", "printed"}})->state, "printed");
    EXPECT_EQ(memory.recent().size(), 1u);
}

TEST_F(JobStoreTest, StateTextsAndGroups) {
    for (auto [state, text] : app::STATES) {
        EXPECT_EQ(app::state_text(state), text);
        // Inequality of two booleans is an exclusive or: each listed state must be active or
        // final, but not both. The sweep, pruning and clearing of history rest on this split.
        EXPECT_NE(app::is_active(state), app::is_final(state)) << state;
    }
    EXPECT_EQ(app::state_text("mystery"), "mystery");
    // A state outside the table is shown under its own name and belongs to neither group.
    EXPECT_FALSE(app::is_active("mystery") || app::is_final("mystery"));
}

TEST_F(JobStoreTest, StartUpSweepTurnsEveryActiveJobIntoAnErrorAndLeavesFinalOnes) {
    // One row for each known state, so a state added to `STATES` later is covered without touching
    // this test.
    std::map<std::string, std::int64_t> ids;
    for (auto [state, text] : app::STATES)
        ids[std::string(state)] = store->create({{"state", state}, {"message", "m"}, {"created", 10.0}}).id;
    store.reset();
    // Taken before the reopening, because the sweep runs in the constructor and its stamp must not
    // be earlier than this.
    double start = app::now();
    store = std::make_unique<JobStore>();
    for (auto& [state, id] : ids) {
        Job job = *store->get(id);
        if (app::is_active(state)) {
            EXPECT_EQ(job.state, "error") << state;
            EXPECT_EQ(job.message, app::SWEEP_MESSAGE) << state;
            ASSERT_TRUE(job.finished) << state;
            EXPECT_GE(*job.finished, start) << state;
        } else {
            EXPECT_EQ(job.state, state);
            EXPECT_EQ(job.message, "m");
            // Creating a row directly in a final state does not stamp `finished`; `update` does
            // that. The sweep must not fill it in afterwards either.
            EXPECT_FALSE(job.finished) << state;
        }
    }
}

TEST_F(JobStoreTest, RecentGivesTheNewestRowsOldestFirst) {
    for (int i = 0; i < 10; ++i) store->create({{"title", std::to_string(i + 1)}});
    // The three newest are chosen first and then put in ascending order: of ids 1 to 10 the result
    // is 8, 9, 10, not 1, 2, 3 and not 10, 9, 8.
    auto jobs = store->recent(3);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].id, 8);
    EXPECT_EQ(jobs[1].id, 9);
    EXPECT_EQ(jobs[2].id, 10);
    EXPECT_EQ(jobs[2].state_text, "В опашка");
    EXPECT_EQ(store->recent().size(), 10u);
}

TEST_F(JobStoreTest, ClearHistoryKeepsActiveJobsAndIdsKeepGrowing) {
    for (auto state : {"sent", "printed", "error", "waiting_printer", "canceled", "denied", "ok"})
        store->create({{"state", state}});
    // Seven rows were made and six are final. The job waiting for its printer has id 4 and stays.
    EXPECT_EQ(store->clear_history(), 6);
    auto rest = store->recent();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].state, "waiting_printer");
    // The highest id left is 4, and without AUTOINCREMENT SQLite would hand out 5 again. Getting 8
    // shows that a deleted job's id is not given to another job.
    EXPECT_EQ(store->create({}).id, 8);
}

TEST_F(JobStoreTest, PruneDeletesOldFinishedJobsOnly) {
    // 366 and 364 days lie on either side of the 365-day limit. These rows have no `finished`, so
    // their age comes from `created`. The old job in "printing" stays despite its age, because it
    // is still active.
    const double old = app::now() - 366 * 86400.0;
    store->create({{"created", old}, {"state", "printed"}, {"title", "old final"}});
    store->create({{"created", old}, {"state", "printing"}, {"title", "old active"}});
    store->create({{"created", app::now() - 364 * 86400.0}, {"state", "error"}, {"title", "younger"}});
    EXPECT_EQ(store->prune(365), 1);
    std::vector<std::string> titles;
    for (auto& job : store->recent()) titles.push_back(job.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"old active", "younger"}));
}

// Noon, local time, of a day in March 2024.
double local_noon(int day) {
    // `tm_year` counts from 1900 and `tm_mon` from 0, so 124 and 2 mean March 2024. An `tm_isdst`
    // of -1 lets `mktime` work out daylight saving time. Noon keeps the moment well away from
    // midnight, where the day grouping would change.
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

TEST_F(JobStoreTest, StatisticsOfAnEmptyHistoryAreZerosAndEmptyLists) {
    // A connection request shares the table with print jobs but is not one, so with just this row
    // the statistics are still those of an empty history.
    store->create({{"action", "connect"}, {"state", "denied"}, {"origin", "https://evil.example"}});
    EXPECT_EQ(
        app::to_json(store->stats()).dump(),
        R"({"total":{"jobs":0,"ok":0,"errors":0,"pages":0,"sheets":0},"by_printer":[],"by_origin":[],"by_day":[]})");
}

TEST_F(JobStoreTest, StatisticsGroupByPrinterOriginAndDayInTheirOrders) {
    struct Row {
        const char *source, *origin, *printer, *state;
        int pages, sheets, day;
    };
    // The rows mix states on purpose. "sent" and "printed" count as ok, "error" as an error, while
    // "canceled" and "queued" raise only the job count. Pages and sheets are summed over ok rows
    // alone: Laser has 2 + 3 + 1 + 2 = 8 pages from four ok jobs, and its canceled page is left
    // out.
    const Row rows[] = {
        {"site", "https://a.bg", "Laser", "sent", 2, 2, 1},
        {"site", "https://a.bg", "Laser", "printed", 3, 6, 1},
        {"site", "https://b.bg", "Zebra", "error", 5, 5, 2},
        {"site", "https://b.bg", "Zebra", "canceled", 1, 1, 2},
        {"folder", "C:\\Scan", "Zebra", "queued", 7, 7, 2},
        {"folder", "C:\\Scan", "Zebra", "sent", 4, 4, 3},
        {"test", "Тестова страница", "Laser", "printed", 1, 1, 3},
        {"test", "Тестова страница", "Laser", "canceled", 1, 1, 3},
        {"reprint", "https://a.bg", "Laser", "sent", 2, 2, 3},
        {"reprint", "https://b.bg", "Zebra", "printed", 1, 1, 3},
        {"local", "", "", "sent", 1, 1, 3},
    };
    for (const auto& r : rows)
        store->create({{"source", r.source},
                       {"origin", r.origin},
                       {"printer", r.printer},
                       {"state", r.state},
                       {"pages", r.pages},
                       {"sheets", r.sheets},
                       {"created", local_noon(r.day)}});
    store->create(
        {{"action", "connect"}, {"state", "denied"}, {"origin", "https://a.bg"}, {"created", local_noon(1)}});

    auto group = [](const char* name, int jobs, int ok, int errors, int pages, int sheets) {
        return Json{{"name", name},     {"jobs", jobs},   {"ok", ok},
                    {"errors", errors}, {"pages", pages}, {"sheets", sheets}};
    };
    Json expected = Json::object();
    expected["total"] = {{"jobs", 11}, {"ok", 7}, {"errors", 1}, {"pages", 14}, {"sheets", 17}};
    expected["by_printer"] = {group("Laser", 5, 4, 0, 8, 11), group("Zebra", 5, 2, 1, 5, 5),
                              group("", 1, 1, 0, 1, 1)};
    expected["by_origin"] = {group("https://a.bg", 2, 2, 0, 5, 8),
                             group("Папка: C:\\Scan", 2, 1, 0, 4, 4),
                             group("Отпечатай пак", 2, 2, 0, 3, 3),
                             group("Тестова страница", 2, 1, 0, 1, 1),
                             group("", 1, 1, 0, 1, 1),
                             group("https://b.bg", 2, 0, 1, 0, 0)};
    expected["by_day"] = {group("2024-03-01", 2, 2, 0, 5, 8), group("2024-03-02", 3, 0, 1, 0, 0),
                          group("2024-03-03", 6, 5, 0, 9, 9)};
    // Comparing text checks the order of keys and groups too, and the indented form makes a
    // mismatch easy to read.
    EXPECT_EQ(app::to_json(store->stats()).dump(2), expected.dump(2));
    EXPECT_EQ(app::to_json(store->stats(0.0)).dump(), expected.dump());

    // The limit equals the `created` of the third day's rows exactly, so all six of them being
    // counted shows that the bound is inclusive.
    auto since = store->stats(local_noon(3));
    EXPECT_EQ(since.total.jobs, 6);
    EXPECT_EQ(since.total.sheets, 9);
    ASSERT_EQ(since.by_day.size(), 1u);
    EXPECT_EQ(since.by_day[0].name, "2024-03-03");
}

// Files of the cache folder, created with their modification times one minute apart (oldest first).
class CacheTest : public JobStoreTest {
  protected:
    fs::path add(const std::string& name, std::uintmax_t mib, double age_hours) {
        fs::path path = JobStore::cache_dir() / name;
        { std::ofstream(path, std::ios::binary); }
        fs::resize_file(path, mib * 1024 * 1024);  // sparse: the size counts, the disk stays free
        auto when =
            fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                   std::chrono::duration<double>(age_hours * 3600));
        // Must come after the resize, which sets the modification time to now and would undo the
        // chosen age.
        fs::last_write_time(path, when);
        return path;
    }
    std::vector<std::string> left() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(JobStore::cache_dir()))
            names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to make the comparison
        // stable. Subfolders are listed as well.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CacheTest, CacheFolderIsCreatedInTheDataFolder) {
    EXPECT_EQ(JobStore::cache_dir(), data.data() / "cache");
    EXPECT_TRUE(fs::is_directory(data.data() / "cache"));
}

TEST_F(CacheTest, OldestFilesGoUntilTheRestFitsAndFoldersStay) {
    // 12 × 50 MiB = 600 MiB, all younger than 72 hours, the oldest first.
    for (int i = 0; i < 12; ++i) add(fmt::format("{:02}.pdf", i + 1), 50, 10 - i * 0.1);
    fs::create_directory(JobStore::cache_dir() / "sub");
    fs::last_write_time(JobStore::cache_dir() / "sub",
                        fs::file_time_type::clock::now() - std::chrono::hours(1000));
    // Removing 01 and 02 brings 600 MiB down to exactly 500, which counts as fitting. The folder
    // is 1000 hours old, far past the 72-hour limit, and still stays.
    EXPECT_EQ(JobStore::cleanup_cache(72, 500), 2);
    auto names = left();
    EXPECT_EQ(names, (std::vector<std::string>{"03.pdf", "04.pdf", "05.pdf", "06.pdf", "07.pdf", "08.pdf",
                                               "09.pdf", "10.pdf", "11.pdf", "12.pdf", "sub"}));
}

TEST_F(CacheTest, FilesOlderThanKeepHoursGoWhateverTheSize) {
    add("old.pdf", 0, 73);
    add("old.raw", 1, 100);
    add("young.pdf", 1, 71);
    // The total is far below 500 MiB, so age alone decides here: 73 and 100 hours go, 71 stays,
    // and an empty file is no exception.
    EXPECT_EQ(JobStore::cleanup_cache(72, 500), 2);
    EXPECT_EQ(left(), (std::vector<std::string>{"young.pdf"}));
}

TEST_F(CacheTest, EqualTimesAreTrimmedSmallestFirstThenByPath) {
    auto same = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto [name, mib] : {std::pair{"b.pdf", 2}, std::pair{"a.pdf", 2}, std::pair{"c.pdf", 1}}) {
        fs::path p = add(name, mib, 0);
        // `add` reads the clock anew on each call, so the times would differ slightly. Setting one
        // shared value makes them truly equal.
        fs::last_write_time(p, same);
    }
    // 5 MiB against a limit of 3 MiB: c (1 MiB) goes first, then a; b remains.
    EXPECT_EQ(JobStore::cleanup_cache(72, 3), 2);
    EXPECT_EQ(left(), (std::vector<std::string>{"b.pdf"}));
}

// Every thread that uses the store at once: the loop, the GUI thread, the workers.
TEST_F(JobStoreTest, ThreadsWritingAtOnceLoseNothing) {
    constexpr int THREADS = 8, JOBS = 60;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < JOBS; ++i) {
                    Job job =
                        store->create({{"title", fmt::format("{}-{}", t, i)}, {"options", {{"copies", i}}}});
                    store->update(job.id, {{"state", "printing"}, {"attempts", 1}});
                    store->update(job.id, {{"state", "sent"}, {"pages", i}});
                    store->update(job.id, {{"state", "printed"}});
                    // Readers are mixed in among the writers: each thread does this at i = 0, 10,
                    // up to 50, so listing and statistics run while other threads may be changing
                    // rows.
                    if (i % 10 == 0) {
                        store->recent(50);
                        store->stats();
                    }
                }
            } catch (...) {
                // An exception that left a thread function would end the whole test program, so it
                // is counted here and checked after the join.
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Asks for 10 more than the expected 480, so that surplus rows would show up instead of being
    // cut off by the limit.
    auto jobs = store->recent(THREADS * JOBS + 10);
    ASSERT_EQ(jobs.size(), static_cast<size_t>(THREADS * JOBS));
    std::set<std::string> titles;
    for (auto& job : jobs) {
        EXPECT_EQ(job.state, "printed");
        EXPECT_EQ(job.attempts, 1);
        titles.insert(job.title);
    }
    // A set of 480 different titles rules out a job stored twice in place of a lost one, which the
    // row count alone would not reveal.
    EXPECT_EQ(titles.size(), static_cast<size_t>(THREADS * JOBS));
    EXPECT_EQ(store->stats().total.ok, THREADS * JOBS);
}

// A user's sqlite3 shell on the same file, holding its transaction open for a second while the store
// writes: the store waits for a writer and goes straight past a reader.
struct ShellCase {
    const char* name;
    const char* statements;  // what the shell runs before it pauses
    std::vector<std::string> titles;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `ShellCase`. It makes a failing case show its name.
void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class ShellTest : public JobStoreTest, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(ShellTest, StoreNeverFailsWhileTheShellHoldsTheFile) {
    store->create({{"title", "first"}});
    TempDir scratch;
    fs::path marker = scratch.path() / "holding";
    // The shell runs the `-cmd` parts in order before the final "COMMIT;": it opens the
    // transaction, creates the marker, then sleeps. The marker's existence therefore means that
    // the transaction is already open.
    Child shell({"sqlite3", "-cmd", GetParam().statements, "-cmd", ".shell touch " + marker.string(), "-cmd",
                 ".shell sleep 1", db_path().string(), "COMMIT;"});
    // Waits up to 500 × 10 ms = 5 s. Writing earlier could get the store's row in before the shell
    // has its transaction, and the test would prove nothing.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker)) << shell.output();

    Job job = store->create({{"title", "store"}});
    EXPECT_EQ(store->update(job.id, {{"state", "sent"}})->state, "sent");
    auto status = shell.wait(10000);
    ASSERT_TRUE(status);
    // A zero status shows that the shell's own COMMIT went through as well: the store did not get
    // ahead by breaking the other side.
    EXPECT_EQ(*status, 0) << shell.output();
    std::vector<std::string> titles;
    for (auto& j : store->recent()) titles.push_back(j.title);
    EXPECT_EQ(titles, GetParam().titles);
}

// BEGIN IMMEDIATE takes the write lock at once, so the store has to wait for the commit and its
// row comes after "shell". A plain BEGIN takes no lock until the SELECT, which opens a read
// snapshot; in WAL mode that does not hold up a writer. The names become part of the test names,
// so they are limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shell, ShellTest,
    ::testing::Values(ShellCase{"WriteLock",
                                "BEGIN IMMEDIATE; INSERT INTO jobs (created, title) VALUES (1, 'shell');",
                                {"first", "shell", "store"}},
                      ShellCase{"ReadSnapshot", "BEGIN; SELECT count(*) FROM jobs;", {"first", "store"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::test
