#pragma once
// The one thread that runs the statements of a job store ("kestrel-store"), so that no event loop ever
// waits for the database file: another process holding jobs.sqlite (a backup tool, a sqlite3 shell)
// stalls this thread only.
//
// Tasks run one at a time in the order they were handed over, so the writes of one job reach the file in
// the order they were made. A task that throws is logged and the next one runs. The thread ends when the
// object goes, after the tasks already handed over (each bounded by the store's busy time-out).
//
// Thread safety: `post` and `drain` from any thread; `drain` blocks, so never on a loop or the GUI thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/jobs.h"

namespace kestrel::app {

class StoreThread {
  public:
    using Task = std::function<void(JobStore&)>;

    explicit StoreThread(std::shared_ptr<JobStore> store);
    ~StoreThread();
    StoreThread(const StoreThread&) = delete;
    StoreThread& operator=(const StoreThread&) = delete;

    // Hands a task over; it runs on the store thread after every task handed over before it.
    void post(Task task);
    // Waits until every task handed over before this call has run.
    void drain();
    // The store the tasks receive (tests read it directly).
    const std::shared_ptr<JobStore>& store() const { return store_; }

  private:
    void run();

    std::shared_ptr<JobStore> store_;
    std::mutex mutex_;  // guards the queue and the counters only, never held while a task runs
    std::condition_variable wake_, done_;
    std::deque<Task> tasks_;
    std::uint64_t posted_ = 0, finished_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace kestrel::app
