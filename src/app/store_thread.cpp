/*
 * Runs queued tasks against the job store on one worker thread. post appends under the mutex and
 * wakes the worker, which takes tasks from the front and releases the lock while each runs.
 * Destruction sets the ending flag, then joins once the queue is empty.
 */
#include "app/store_thread.h"

#include "app/logging.h"

namespace kestrel::app {

StoreThread::StoreThread(std::shared_ptr<JobStore> store) : store_(std::move(store)) {
    thread_ = std::thread([this] { run(); });
}

StoreThread::~StoreThread() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StoreThread::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ++posted_;
    }
    wake_.notify_one();
}

void StoreThread::drain() {
    std::unique_lock lock(mutex_);
    // Fixed at entry, so tasks posted later do not prolong the wait: with 5 posted and 3 finished,
    // it returns after two more.
    const std::uint64_t target = posted_;
    done_.wait(lock, [this, target] { return finished_ >= target; });
}

void StoreThread::run() {
    set_thread_name("kestrel-store");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // ending, and everything handed over has run
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task(*store_);
        } catch (...) {
            logger("kestrel").exception("Грешка в историята на заданията");
        }
        task = nullptr;  // what the task holds goes before the count says it ran
        lock.lock();
        ++finished_;
        done_.notify_all();
    }
}

}  // namespace kestrel::app
