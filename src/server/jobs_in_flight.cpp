/*
 * Keeps each job's cancellation mark and shared flag in step, and reads the queues that the
 * server's coroutines fill and drain.
 */
#include "server/jobs_in_flight.h"

namespace kestrel::server {

void JobsInFlight::mark_canceled(std::int64_t job_id) {
    canceled.insert(job_id);
    auto& flag = cancel_flags[job_id];
    // An existing flag is reused: a send already running on a pool thread holds this pointer and
    // would miss a new one.
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    flag->store(true);
    download_turns.cancel(job_id);
}

std::shared_ptr<std::atomic<bool>> JobsInFlight::cancel_flag(std::int64_t job_id) {
    auto& flag = cancel_flags[job_id];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(canceled.count(job_id) > 0);
    return flag;
}

bool JobsInFlight::idle() const {
    if (!waiters.empty() || !spools.empty()) return false;
    // A drained queue keeps its map entry, so the map being non-empty proves nothing.
    for (const auto& [name, queue] : queues)
        if (!queue.empty()) return false;
    return true;
}

int JobsInFlight::queue_size(const std::string& printer_name) const {
    auto it = queues.find(printer_name);
    // A printer with nothing queued yet has no entry and counts as 0.
    return it == queues.end() ? 0 : static_cast<int>(it->second.size());
}

void JobsInFlight::clear() {
    download_turns.close();
    waiters.clear();
    subscribers.clear();
    canceled.clear();
    cancel_flags.clear();
    spools.clear();
    sending.clear();
    on_job_done.clear();
    site_watchers.clear();
    printer_watchers.clear();
    live.clear();
    queues.clear();
    workers.clear();
}

}  // namespace kestrel::server
