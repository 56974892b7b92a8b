#pragma once
// The print server core: the printer list and its caches, the per-printer queues and everything about
// jobs in flight. Its coroutines run on the server loop; its blocking work runs in its worker pool.
//
// Thread safety: the maps of jobs in flight are touched only on the loop thread. `emit` may be called
// from any thread. `config` is replaced as a whole (never edited in place by two owners).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/appconfig.h"
#include "app/jobs.h"
#include "server/access.h"
#include "server/connection.h"
#include "server/convert.h"
#include "server/job_updates.h"
#include "server/pool.h"

namespace kestrel::server {

namespace net = boost::asio;
using app::Config;
using app::Json;

// Receives server events: kind is one of state, printers, clients, job, pairing, pairing_closed.
using EventCallback = std::function<void(const std::string& kind, const Json& data)>;

// A request of a site that is refused; the message is the reply text.
class PrintRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WsSession;

class PrinterServer {
public:
    // Opens its own job store (jobs.sqlite in the data folder) when none is given.
    PrinterServer(Config config, EventCallback on_event = {}, std::shared_ptr<app::JobStore> store = nullptr);
    ~PrinterServer();
    PrinterServer(const PrinterServer&) = delete;
    PrinterServer& operator=(const PrinterServer&) = delete;

    // Calls the event callback; an error it raises is logged under "on_event" and goes no further.
    void emit(const std::string& kind, const Json& data) const;

    // Runs a blocking call in the worker pool and resumes on the loop with its result.
    template <class F>
    auto in_pool(F&& fn) {
        return server::in_pool(*pool, std::forward<F>(fn));
    }

    // Reads the system's printer list (blocking; runs in the worker pool).
    void refresh_printers();
    // Refreshes every printer's status (blocking; runs in the worker pool).
    void refresh_all_statuses();
    // Trims the file cache and prunes the job history (blocking; runs in the worker pool).
    void clean_up_files();
    // Replaces the configuration as a whole and tells the desktop the printers' engines that follow.
    void replace_config(const Config& config);
    // No request waits for an outcome, every queue is empty and no job is followed in a printer queue.
    bool is_idle() const;
    // Serves one WebSocket client until it goes away.
    net::awaitable<void> handle_connection(std::shared_ptr<WsSession> connection);

    // Site access and pairing (access.cpp), on the loop thread.
    // The effective access mode: `ask`, `list` or `all` (`ask` counts as `list` when not interactive).
    std::string access_mode() const;
    // Whether the connection's opening request presents the current local token.
    bool local_token_ok(const Connection& connection) const;
    // Admits or refuses a new connection; origin "" = none. May wait `pairing_wait` for the user.
    // Pass named values: the connection and origin must outlive the wait.
    net::awaitable<bool> authorize(Connection& connection, std::string_view origin);
    // The user's answer for an origin waiting for approval: always, once, deny or block.
    void resolve_pairing(const std::string& origin, const std::string& decision);
    net::awaitable<bool> _pair(Connection& connection, const std::string& origin);

    // Job updates (job_updates.cpp), on the loop thread unless noted.
    // The only way a job changes after its creation: writes the history, tells the desktop and the
    // subscribed sites, wakes the waiting request, runs the completion callback at the first final state
    // and tidies up a finished job. nullopt (and nothing else) when the history has no such job.
    std::optional<app::Job> update(std::int64_t job_id, const Json& fields);
    // Any thread: hands `update` to the loop, run in the order handed over; nothing without a loop.
    void soon_update(std::int64_t job_id, Json fields);
    // Registers the request waiting for the job's outcome; `mode` is its `wait` value.
    std::shared_ptr<JobResult> add_waiter(const app::Job& job, Json mode);
    void subscribe(std::int64_t job_id, ConnectionPtr connection);
    // Removes a closed connection from every job's subscribers.
    void unsubscribe(const ConnectionPtr& connection);
    // A final state, and not a `sent` job still followed in a printer queue.
    bool is_finished(const app::Job& job) const;
    // Drops waiters, subscribers, callbacks, marks and followed jobs; the thread calls it as its loop ends.
    void drop_jobs_in_flight();

    Config config;
    EventCallback on_event;
    std::shared_ptr<app::JobStore> store;
    std::atomic<int> clients{0};
    // The server thread's loop; set by the thread when it runs, null before and after.
    std::atomic<net::io_context*> loop{nullptr};
    // Whether a user can answer pairing requests (set by the desktop before the thread starts).
    bool interactive = false;
    std::unique_ptr<net::thread_pool> pool;
    // Set when the server stops: long blocking calls in the pool look at it and end early.
    std::atomic<bool> stopping{false};
    // The Unicode fonts that converted documents are written with; found once, when the server is made.
    std::optional<Fonts> fonts = find_unicode_fonts();
    // Pause between housekeeping rounds (tests shorten it).
    std::chrono::milliseconds housekeeping_interval{30'000};
    // Normalised origin → the site's pending pairing (loop thread only).
    std::map<std::string, std::shared_ptr<PendingPairing>> pairing;
    // How long a connection waits for the user's answer (tests shorten it).
    std::chrono::milliseconds pairing_wait{180'000};

    // Jobs in flight, loop thread only.
    std::map<std::int64_t, Waiter> waiters;
    std::map<std::int64_t, std::set<ConnectionPtr>> subscribers;
    std::set<std::int64_t> canceled;
    std::map<std::int64_t, FollowedJob> spools;
    std::map<std::int64_t, JobCallback> on_job_done;
    // How long a finished job's subscribers stay, so its final event still reaches them (tests shorten it).
    std::chrono::milliseconds subscriber_linger{5'000};

private:
    void finish(const app::Job& job);
    void _release_deleted(std::int64_t job_id);
};

}  // namespace kestrel::server
