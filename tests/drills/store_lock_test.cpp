// Another program holding the job history (a sqlite3 shell inside a write transaction for 3 s) stalls
// the history only: 20 connections that ping meanwhile are answered as fast as before, and the print
// requests made during the lock are answered and stored once it ends.
#include <atomic>
#include <mutex>

#include "drill_support.h"

namespace kestrel::drills {
namespace {

constexpr int CONNECTIONS = 20;
constexpr int PRINTS = 3;
constexpr auto LOCK_HELD = 3s;

using Clock = std::chrono::steady_clock;

class StoreLock : public DrillData {};

// The slowest answer to pings sent one after another on each connection until `until` says stop.
struct PingRound {
    std::atomic<int> answered{0}, lost{0};
    std::mutex mutex;
    Clock::duration slowest{};

    void run(std::vector<std::unique_ptr<WsClient>>& clients, const std::function<bool()>& until) {
        std::vector<std::thread> threads;
        for (int c = 0; c < CONNECTIONS; ++c)
            threads.emplace_back([this, &clients, &until, c] {
                for (int i = 0; !until(); ++i) {
                    auto asked = Clock::now();
                    auto reply = clients[c]->request(Json{{"action", "ping"}, {"request_id", i}});
                    auto took = Clock::now() - asked;
                    if (!reply || (*reply)["request_id"] != i || (*reply)["message"] != "pong") {
                        ++lost;
                        return;
                    }
                    ++answered;
                    std::lock_guard lock(mutex);
                    slowest = std::max(slowest, took);
                }
            });
        for (auto& t : threads) t.join();
    }
};

long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST_F(StoreLock, ASqliteShellHoldingTheHistoryStallsNoPing) {
    write_config({{"track_jobs", false}, {"check_ready", false}});
    DrillServer server(
        Json{{"printers", Json::array({{{"name", "Office"}, {"port", "USB001"}, {"driver", "Driver"}}})},
             {"default", "Office"}});
    server.start();
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int c = 0; c < CONNECTIONS; ++c) clients.push_back(std::make_unique<WsClient>(server.port(), SHOP));
    WsClient printer(server.port(), SHOP);

    // Before: how fast pings are answered here and now.
    PingRound before;
    auto before_end = Clock::now() + 1s;
    before.run(clients, [&] { return Clock::now() >= before_end; });
    ASSERT_EQ(before.lost, 0);

    // The shell takes the write lock and keeps it.
    test::Child shell({"sqlite3", history_path().string(), "BEGIN IMMEDIATE;",
                       "UPDATE jobs SET message = message WHERE id = 0;",
                       ".shell echo locked",  // the shell's own output is buffered until it ends
                       ".shell sleep " + std::to_string(LOCK_HELD.count()), "COMMIT;"});
    for (int i = 0; i < 500 && shell.output().find("locked") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(shell.output().find("locked"), std::string::npos) << shell.output();
    const auto locked_at = Clock::now();

    // Print requests made now cannot be recorded until the shell lets go; their answers wait for that.
    std::vector<std::int64_t> printed;
    Clock::time_point prints_answered;
    std::thread prints([&] {
        for (int i = 0; i < PRINTS; ++i)
            printer.send(app::dumps(Json{{"action", "print"},
                                         {"request_id", i},
                                         {"raw", "^XA^FDдок^FS^XZ"},
                                         {"title", "Етикет " + std::to_string(i)}}));
        for (int i = 0; i < PRINTS; ++i) {
            auto reply = printer.reply();
            if (reply && (*reply)["status"] == true)
                printed.push_back((*reply)["job_id"].get<std::int64_t>());
        }
        prints_answered = Clock::now();
    });

    PingRound during;
    during.run(clients, [&] { return Clock::now() >= locked_at + LOCK_HELD - 500ms; });
    auto shell_status = shell.wait(0);
    const bool still_locked = !shell_status;
    if (still_locked) shell_status = shell.wait(10000);
    prints.join();

    RecordProperty("slowest_ping_before_ms", ms(before.slowest));
    RecordProperty("slowest_ping_during_lock_ms", ms(during.slowest));
    RecordProperty("pings_during_lock", during.answered.load());
    EXPECT_TRUE(still_locked) << "the pings did not run while the lock was held";
    ASSERT_EQ(shell_status, 0) << shell.output();
    EXPECT_EQ(during.lost, 0);
    EXPECT_GE(during.answered, CONNECTIONS);
    // A ping that waited for the lock takes seconds; one that did not, what it took before.
    EXPECT_LT(during.slowest, std::max<Clock::duration>(10 * before.slowest, 500ms))
        << "slowest ping before " << ms(before.slowest) << " ms, during the lock " << ms(during.slowest)
        << " ms";
    EXPECT_GE(prints_answered - locked_at, LOCK_HELD - 500ms) << "the lock did not hold the history";

    // The jobs made during the lock are in the history, printed, in order.
    ASSERT_EQ(printed.size(), static_cast<size_t>(PRINTS));
    History history(history_path());
    for (int i = 0; i < PRINTS; ++i) {
        auto job = history.job(printed[i]);
        ASSERT_TRUE(job) << "job #" << printed[i] << " is not in the history";
        EXPECT_EQ(job->state, "sent") << job->message;
        if (i) EXPECT_GT(printed[i], printed[i - 1]);
    }
    EXPECT_EQ(history.integrity(), "ok");
    EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
}  // namespace kestrel::drills
