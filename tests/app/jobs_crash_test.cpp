// A process killed with SIGKILL while it writes jobs loses no committed row, leaves a sound database,
// and the next start sweeps the jobs it left active.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <sstream>
#include <thread>

#include "app/clock.h"
#include "app/jobs.h"
#include "app/sqlite.h"
#include "support/test_support.h"

namespace kestrel::test {
namespace {

using app::sqlite::Database;

// Rank of a state along the writer's path; a row may be further on than reported, never behind.
int rank(const std::string& state) {
    if (state == "queued") return 0;
    if (state == "printing") return 1;
    if (state == "sent") return 2;
    if (state == "printed") return 3;
    return -1;
}

int rank_of_step(char step) {
    return std::string("cpsd").find(step);
}

// The writer's complete lines: id → the furthest step reported as committed.
std::map<std::int64_t, int> reported(const std::string& output) {
    std::map<std::int64_t, int> out;
    std::istringstream in(output.substr(0, output.rfind('\n') + 1));
    char step;
    std::int64_t id;
    while (in >> step >> id) out[id] = std::max(out[id], rank_of_step(step));
    return out;
}

size_t lines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

std::string integrity(const fs::path& db) {
    Database raw(db);
    auto q = raw.prepare("PRAGMA integrity_check");
    return q.step() ? q.text(0) : "";
}

std::map<std::int64_t, std::string> states(const fs::path& db) {
    Database raw(db);
    auto q = raw.prepare("SELECT id, state FROM jobs");
    std::map<std::int64_t, std::string> out;
    while (q.step()) out[q.int64(0)] = q.text(1);
    return out;
}

TEST(JobStoreCrash, KilledWriterLosesNoCommittedRowAndTheNextStartSweeps) {
    TempDir dir;
    const fs::path db = dir.path() / "jobs.sqlite";
    std::mt19937 rng(std::random_device{}());
    std::int64_t seen_up_to = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child writer({KESTREL_JOB_WRITER, db.string(), "4"});
        const size_t target = 20 + rng() % 400;  // kill at a different moment each round
        for (int i = 0; i < 2000 && lines(writer.output()) < target; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        writer.signal(SIGKILL);
        ASSERT_TRUE(writer.wait(5000));
        auto committed = reported(writer.output());
        ASSERT_GE(committed.size(), 4u) << writer.output();

        ASSERT_EQ(integrity(db), "ok");
        auto before = states(db);
        int active = 0;
        for (auto& [id, step] : committed) {
            ASSERT_TRUE(before.contains(id)) << "committed job #" << id << " is lost";
            EXPECT_GE(rank(before[id]), step) << "job #" << id << " went back to " << before[id];
        }
        for (auto& [id, state] : before)
            if (id > seen_up_to && app::is_active(state)) ++active;
        EXPECT_GT(active, 0) << "the kill left no active job to sweep";

        const double start = app::now();
        app::JobStore next(db);
        for (auto& [id, state] : before) {
            auto job = next.get(id);
            ASSERT_TRUE(job);
            if (app::is_active(state)) {
                EXPECT_EQ(job->state, "error") << id;
                EXPECT_EQ(job->message, app::SWEEP_MESSAGE) << id;
                ASSERT_TRUE(job->finished);
                EXPECT_GE(*job->finished, start);
            } else {
                EXPECT_EQ(job->state, state) << id;
            }
        }
        EXPECT_EQ(integrity(db), "ok");
        seen_up_to = before.rbegin()->first;
    }
}

// The real program in console mode, started on a data folder whose history holds a job an earlier run
// left printing.
TEST(JobStoreCrash, ConsoleServerSweepsAPrintingRowLeftByAnEarlierRun) {
    TempDir home;
    const fs::path db = home.path() / "velmo-kestrel" / "jobs.sqlite";
    fs::create_directories(db.parent_path());
    std::int64_t id;
    {
        app::JobStore earlier(db);
        id = earlier.create({{"title", "Фактура"}}).id;
        earlier.update(id, {{"state", "printing"}});
    }
    const double start = app::now();
    int port = free_port();
    Child child({executable(), "--console"}, {{"XDG_CONFIG_HOME", home.path().string()},
                                              {"KESTREL_PORT", std::to_string(port)},
                                              {"KESTREL_HOST", "127.0.0.1"},
                                              {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(wait_for_port(port)) << child.output();
    // A plain connection: opening a store would sweep by itself.
    Database raw(db);
    auto row = raw.prepare("SELECT state, message, finished FROM jobs WHERE id = ?1");
    row.bind(1, id);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), "error");
    EXPECT_EQ(row.text(1), app::SWEEP_MESSAGE);
    ASSERT_FALSE(row.is_null(2));
    EXPECT_GE(row.real(2), start);
    child.signal(SIGINT);
    EXPECT_TRUE(child.wait(10000));
}

}  // namespace
}  // namespace kestrel::test
