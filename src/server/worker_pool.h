#pragma once
// The worker pool: the server's blocking calls, in lanes by kind of work. Each lane has threads of its
// own and a ceiling of its own, so a slow kind (trickling downloads, long conversions, printers that take
// their time) can hold only its own lane's threads, never the threads another kind needs.
//
// A lane starts a thread when work comes and none of its threads is free, up to its ceiling; beyond it
// the work waits in the order it came. A thread that had nothing to do for the idle time ends, except the
// lane's kept ones, so an idle server holds few threads and no timer wakes them.
//
// Any thread may post. `stop` lets the calls under way finish and starts no other; `join` waits for
// every thread. Work that never started is destroyed with the pool.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrel::server {

enum class Lane {
    quick,     // printer lists, status queries, parsing and decoding, page counts, files, configuration
    printer,   // printing, and the spool polls and cancels that wait on a printer or its spooler
    convert,   // documents converted into PDF (CPU and memory, a helper process for HTML)
    download,  // documents downloaded from sites (the network's pace; see DownloadTurns for the share)
};
inline constexpr std::size_t LANE_COUNT = 4;

struct LaneLimits {
    std::size_t threads = 1;  // the ceiling
    std::size_t kept = 0;     // threads that stay when idle
};

struct PoolLimits {
    std::array<LaneLimits, LANE_COUNT> lanes;
    // How long a thread beyond the kept ones waits for work before it ends.
    std::chrono::milliseconds idle_exit{30'000};
};

// The server's lanes (limits.h).
PoolLimits server_pool_limits();

class WorkerPool {
  public:
    explicit WorkerPool(PoolLimits limits = server_pool_limits());
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs fn() on a thread of the lane. fn must not throw (in_pool catches for it).
    template <class F>
    void post(Lane lane, F&& fn) {
        push(lane, std::make_unique<TaskOf<std::decay_t<F>>>(std::forward<F>(fn)));
    }
    void stop();
    // Waits for every thread to end (after stop).
    void join();

    // Threads alive (all lanes, or one), and calls waiting for a thread of a lane.
    std::size_t threads() const;
    std::size_t threads(Lane lane) const;
    std::size_t waiting(Lane lane) const;

  private:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct TaskOf final : Task {
        explicit TaskOf(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };
    // An idle thread, waiting for work on a wake of its own (kept by the pool for the next thread).
    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };
    struct LaneState {
        LaneLimits limits;
        std::deque<std::unique_ptr<Task>> tasks;
        std::size_t threads = 0;
        // Newest last; work goes to the newest, so threads beyond what the lane needs stay idle and end.
        std::vector<Idle*> idle;
    };

    void push(Lane lane, std::unique_ptr<Task> task);
    void work(LaneState& lane, std::list<std::thread>::iterator self);

    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex mutex_;
    std::array<LaneState, LANE_COUNT> lanes_;
    bool stopped_ = false;
    // Running threads, and the handles of ended ones, joined by the next thread that ends or by join.
    std::list<std::thread> running_;
    std::vector<std::thread> ended_;
    // The threads' wakes: they stay as long as the pool, so one is safe to signal after the lock.
    std::deque<Idle> wakes_;
    std::vector<Idle*> spare_wakes_;
    std::condition_variable all_ended_;
};

}  // namespace kestrel::server
