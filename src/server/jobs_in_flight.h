#pragma once
// Jobs in flight: the per-printer queues and their workers, the requests waiting for an outcome, the
// subscribed sites, cancellation marks and the flags pool threads read, jobs followed in a printer queue
// and the completion callbacks of local submissions.
//
// Thread rule: owned by the server loop; PrinterServer holds it as `LoopOwned<JobsInFlight>`, so every
// access is checked. A pool thread never sees these maps: it gets a cancellation flag (an atomic) or
// hands its result back to the loop.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/connection.h"
#include "server/download_turns.h"
#include "server/job_updates.h"
#include "server/queue_signal.h"

namespace kestrel::server {

// A job whose print attempt is under way; a cancel asked meanwhile waits on it for its answer.
struct SendingJob {
    explicit SendingJob(boost::asio::any_io_executor executor) : over(std::move(executor)) {}
    QueueSignal over;
    std::optional<bool> cancel_answer;  // set once the attempt is over and the cancel was acted on
};

struct JobsInFlight {
    // Per-printer queues of job ids and the signal that wakes each queue's worker.
    std::map<std::string, std::deque<std::int64_t>> queues;
    std::map<std::string, std::shared_ptr<QueueSignal>> workers;
    std::map<std::int64_t, Waiter> waiters;
    std::map<std::int64_t, std::set<ConnectionPtr>> subscribers;
    std::set<std::int64_t> canceled;
    // Cancellation marks as flags a pool thread can read (the spool watch's stop test).
    std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>> cancel_flags;
    std::map<std::int64_t, FollowedJob> spools;
    std::map<std::int64_t, std::shared_ptr<SendingJob>> sending;
    std::map<std::int64_t, JobCallback> on_job_done;
    // Connections watching their site's jobs (origin → connections; "" = local programs) and the
    // printers' status (site_events.cpp).
    std::map<std::string, std::set<ConnectionPtr>> site_watchers;
    std::set<ConnectionPtr> printer_watchers;
    // The records of jobs created in this run and not yet finished, so updates answer without the store
    // (a cancelled job stays, as its later updates still come). `checked` is the store's deletion count
    // when the row was last known to exist; `pending` counts its writes that go first (see update).
    struct LiveJob {
        app::Job job;
        std::uint64_t checked = 0;
        int pending = 0;
    };
    std::map<std::int64_t, LiveJob> live;
    // The sites' turns in the download lane; a cancel ends a job's wait for one.
    DownloadTurns download_turns;

    // Marks the job canceled, sets its flag and ends its wait for a download turn.
    void mark_canceled(std::int64_t job_id);
    // The job's flag, made from its mark when there is none yet.
    std::shared_ptr<std::atomic<bool>> cancel_flag(std::int64_t job_id);
    // No request waits for an outcome, every queue is empty and no job is followed in a printer queue.
    bool idle() const;
    // Jobs waiting in the printer's queue, not counting one being printed.
    int queue_size(const std::string& printer_name) const;
    // Drops everything; the queue signals hold timers of the loop that is going away. The download
    // turns close: waits still suspended there go with the loop.
    void clear();
};

}  // namespace kestrel::server
