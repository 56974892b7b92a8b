#include "server/worker_pool.h"

#include <algorithm>

#include "server/limits.h"

namespace kestrel::server {

PoolLimits server_pool_limits() {
    PoolLimits limits;
    limits.lanes[static_cast<std::size_t>(Lane::quick)] = {limits::QUICK_THREADS, 1};
    limits.lanes[static_cast<std::size_t>(Lane::printer)] = {limits::PRINTER_THREADS, 0};
    limits.lanes[static_cast<std::size_t>(Lane::convert)] = {limits::CONVERT_THREADS, 0};
    limits.lanes[static_cast<std::size_t>(Lane::download)] = {limits::DOWNLOAD_THREADS, 0};
    limits.idle_exit = limits::WORKER_IDLE_EXIT;
    return limits;
}

WorkerPool::WorkerPool(PoolLimits limits) : idle_exit_(limits.idle_exit) {
    for (std::size_t i = 0; i < LANE_COUNT; ++i) {
        lanes_[i].limits = limits.lanes[i];
        if (lanes_[i].limits.threads == 0) lanes_[i].limits.threads = 1;
    }
}

WorkerPool::~WorkerPool() {
    stop();
    join();
}

void WorkerPool::push(Lane which, std::unique_ptr<Task> task) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();  // dropped, as work that never started is; what it holds goes outside the lock
        return;
    }
    LaneState& lane = lanes_[static_cast<std::size_t>(which)];
    lane.tasks.push_back(std::move(task));
    if (!lane.idle.empty()) {
        // The thread that went idle last: the others stay idle and end in their time.
        Idle* idle = lane.idle.back();
        lane.idle.pop_back();
        idle->woken = true;
        lock.unlock();
        // After the lock, so the thread does not wake to wait for it. The wake belongs to the pool: if
        // its thread moved on meanwhile, this is a spurious wake-up of whoever waits there now.
        idle->wake.notify_one();
        return;
    }
    if (lane.threads >= lane.limits.threads) return;  // waits its turn
    ++lane.threads;
    auto self = running_.emplace(running_.end());
    // The thread takes the lock first, so it sees its handle in place.
    *self = std::thread([this, &lane, self] { work(lane, self); });
}

void WorkerPool::work(LaneState& lane, std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    Idle* mine = nullptr;
    if (spare_wakes_.empty()) {
        mine = &wakes_.emplace_back();
    } else {
        mine = spare_wakes_.back();
        spare_wakes_.pop_back();
    }
    Idle& me = *mine;
    for (;;) {
        if (stopped_) break;
        if (!lane.tasks.empty()) {
            std::unique_ptr<Task> task = std::move(lane.tasks.front());
            lane.tasks.pop_front();
            lock.unlock();
            task->run();
            task.reset();  // what the call captured goes on this thread, before the next waits
            lock.lock();
            continue;
        }
        me.woken = false;
        lane.idle.push_back(&me);
        auto woken = [&] { return me.woken || stopped_; };
        if (lane.threads > lane.limits.kept)
            me.wake.wait_for(lock, idle_exit_, woken);
        else
            me.wake.wait(lock, woken);
        if (!me.woken) {
            lane.idle.erase(std::find(lane.idle.begin(), lane.idle.end(), &me));
            if (!stopped_ && lane.threads <= lane.limits.kept) continue;  // a kept one waits on
            break;                                                        // idle long enough, or stopped
        }
    }
    --lane.threads;
    spare_wakes_.push_back(&me);
    std::vector<std::thread> earlier = std::move(ended_);
    ended_.clear();
    ended_.push_back(std::move(*self));
    running_.erase(self);
    all_ended_.notify_all();
    lock.unlock();
    // Threads that ended before this one are gone or about to be: joining them costs nothing here.
    for (auto& thread : earlier) thread.join();
}

void WorkerPool::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& lane : lanes_)
        for (Idle* idle : lane.idle) idle->wake.notify_one();
}

void WorkerPool::join() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        all_ended_.wait(lock, [&] { return running_.empty(); });
        ended = std::move(ended_);
        ended_.clear();
    }
    for (auto& thread : ended) thread.join();
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& lane : lanes_) n += lane.threads;
    return n;
}

std::size_t WorkerPool::threads(Lane lane) const {
    std::lock_guard lock(mutex_);
    return lanes_[static_cast<std::size_t>(lane)].threads;
}

std::size_t WorkerPool::waiting(Lane lane) const {
    std::lock_guard lock(mutex_);
    return lanes_[static_cast<std::size_t>(lane)].tasks.size();
}

}  // namespace kestrel::server
