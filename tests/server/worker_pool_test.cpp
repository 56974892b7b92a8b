// The worker pool's lanes and the sites' turns in the download lane.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/download_turns.h"

namespace kestrel::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A gate the posted calls wait at until the test opens it.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool reached(int n, std::chrono::milliseconds within = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return waiting_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = 5s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

PoolLimits small_lanes(std::size_t threads, std::chrono::milliseconds idle_exit = 5s) {
    PoolLimits limits;
    for (auto& lane : limits.lanes) lane = {threads, 0};
    limits.lanes[static_cast<std::size_t>(Lane::quick)].kept = 1;
    limits.idle_exit = idle_exit;
    return limits;
}

TEST(WorkerPool, AFullLaneHoldsNoThreadOfAnother) {
    WorkerPool pool(small_lanes(2));
    Gate gate;
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        pool.post(Lane::download, [&, i] {
            gate.wait();
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    ASSERT_TRUE(gate.reached(2));
    EXPECT_EQ(pool.threads(Lane::download), 2u);  // its ceiling; the rest wait in order
    EXPECT_EQ(pool.waiting(Lane::download), 3u);

    // Every other lane still runs its calls at once.
    for (Lane other : {Lane::quick, Lane::printer, Lane::convert}) {
        std::atomic<bool> ran{false};
        pool.post(other, [&ran] { ran = true; });
        EXPECT_TRUE(eventually([&] { return ran.load(); })) << static_cast<int>(other);
    }
    gate.open();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() == 5;
    }));
    EXPECT_EQ(pool.threads(Lane::download), 2u);
}

TEST(WorkerPool, ThreadsStartWhenWorkComesAndEndWhenIdleButTheKeptOne) {
    WorkerPool pool(small_lanes(4, 100ms));
    EXPECT_EQ(pool.threads(), 0u);
    Gate gate;
    for (int i = 0; i < 3; ++i) pool.post(Lane::convert, [&] { gate.wait(); });
    pool.post(Lane::quick, [] {});
    ASSERT_TRUE(gate.reached(3));
    EXPECT_EQ(pool.threads(Lane::convert), 3u);  // one per call under way, no more
    gate.open();
    EXPECT_TRUE(eventually([&] { return pool.threads(Lane::convert) == 0; }));
    EXPECT_EQ(pool.threads(Lane::quick), 1u);

    // A lane whose threads ended starts one again for the next call.
    std::atomic<bool> ran{false};
    pool.post(Lane::convert, [&ran] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPool, ThreadsBeyondWhatASteadyTrickleNeedsEnd) {
    WorkerPool pool(small_lanes(4, 150ms));
    Gate gate;
    for (int i = 0; i < 3; ++i) pool.post(Lane::printer, [&] { gate.wait(); });
    ASSERT_TRUE(gate.reached(3));
    gate.open();
    // One call at a time, more often than the idle time: while they go on, one thread serves them and
    // the others end (were the calls dealt out in turn, each thread would be woken before its idle time).
    std::atomic<int> ran{0};
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            pool.post(Lane::printer, [&ran] { ++ran; });
            std::this_thread::sleep_for(20ms);
        }
    });
    EXPECT_TRUE(eventually([&] { return pool.threads(Lane::printer) <= 1 && ran.load() > 20; }, 10s))
        << pool.threads(Lane::printer) << " threads for one call at a time";
    trickling = false;
    trickle.join();
}

TEST(WorkerPool, StopLetsCallsUnderWayFinishAndDropsTheRest) {
    auto pool = std::make_unique<WorkerPool>(small_lanes(1));
    Gate gate;
    std::atomic<bool> finished{false}, started_late{false};
    pool->post(Lane::printer, [&] {
        gate.wait();
        finished = true;
    });
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    pool->post(Lane::printer, [&started_late, held = std::move(held)] { started_late = true; });
    ASSERT_TRUE(gate.reached(1));
    pool->stop();
    gate.open();
    pool->join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(started_late);
    pool.reset();
    EXPECT_TRUE(watched.expired());  // what the dropped call held went with the pool
}

// ---- the sites' turns ----

class Turns : public ::testing::Test {
  protected:
    using Outcome = DownloadTurns::Outcome;
    DownloadTurns turns{3, 2};
    net::io_context loop;
    std::map<int, std::optional<DownloadTurns::Turn>> held;
    std::map<int, Outcome> outcomes;
    std::vector<int> granted;  // in the order the turns came

    void ask(int id, std::string site, std::chrono::milliseconds deadline = 60s) {
        net::co_spawn(
            loop,
            [this, id, site, deadline]() -> net::awaitable<void> {
                auto taking = turns.take(site, id, DownloadTurns::Clock::now() + deadline);
                auto taken = co_await std::move(taking);
                outcomes[id] = taken.outcome;
                if (taken.turn) {
                    held[id] = std::move(taken.turn);
                    granted.push_back(id);
                }
            },
            net::detached);
        run_ready();
    }
    void give_back(int id) {
        held.erase(id);
        run_ready();
    }
    // Runs what is ready on the loop (which stops each time it runs out of work).
    void run_ready() {
        loop.restart();
        loop.poll();
    }
};

TEST_F(Turns, ASiteTakesItsShareAndTheRestWaitInOrderWithoutHoldingOtherSitesBack) {
    ask(1, "https://a.example");
    ask(2, "https://a.example");
    ask(3, "https://a.example");  // beyond a's share
    ask(4, "https://a.example");
    ask(5, "https://b.example");  // another site finds room at once
    ask(6, "https://b.example");  // every turn taken
    EXPECT_EQ(granted, (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(turns.waiting(), 3u);
    EXPECT_EQ(turns.under_way("https://a.example"), 2u);

    give_back(1);  // a and b have one each under way: the earlier waiter
    EXPECT_EQ(granted.back(), 3);
    give_back(5);  // a has its share under way: b's
    EXPECT_EQ(granted.back(), 6);
    give_back(2);
    EXPECT_EQ(granted.back(), 4);
    EXPECT_EQ(turns.waiting(), 0u);
    held.clear();
    run_ready();
    EXPECT_EQ(turns.under_way(), 0u);
}

TEST_F(Turns, AWaitEndsAtOnceWhenCancelledAndAtItsDeadline) {
    for (int id = 1; id <= 3; ++id) ask(id, "site " + std::to_string(id));
    ask(4, "late", 60s);
    ask(5, "late", 50ms);
    turns.cancel(4);
    run_ready();
    EXPECT_EQ(outcomes.at(4), Outcome::canceled);
    EXPECT_FALSE(outcomes.contains(5));
    const auto started = std::chrono::steady_clock::now();
    loop.restart();
    loop.run_one_for(5s);
    EXPECT_EQ(outcomes.at(5), Outcome::deadline);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    EXPECT_EQ(turns.waiting(), 0u);
    turns.cancel(1);  // a job that holds its turn is not waiting: nothing happens
    EXPECT_EQ(turns.under_way(), 3u);
}

TEST_F(Turns, ClosedTurnsGrantNothingMore) {
    for (int id = 1; id <= 3; ++id) ask(id, "site " + std::to_string(id));
    ask(4, "other");
    turns.close();
    give_back(1);
    EXPECT_FALSE(outcomes.contains(4));  // its wait goes with the loop
    ask(5, "site 1");
    EXPECT_EQ(outcomes.at(5), Outcome::closed);
}

}  // namespace
}  // namespace kestrel::server
