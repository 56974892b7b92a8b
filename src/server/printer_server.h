#pragma once
// The print server core: the printer list and its caches, the per-printer queues and everything about
// jobs in flight. Its coroutines run on the server loop; its blocking work runs in its worker pool.
//
// Thread safety: the maps of jobs in flight are touched only on the loop thread. `emit` may be called
// from any thread. `config` is replaced as a whole (never edited in place by two owners).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/appconfig.h"
#include "server/connection.h"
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
    PrinterServer(Config config, EventCallback on_event = {});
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

    Config config;
    EventCallback on_event;
    std::atomic<int> clients{0};
    // The server thread's loop; set by the thread when it runs, null before and after.
    std::atomic<net::io_context*> loop{nullptr};
    // Whether a user can answer pairing requests (set by the desktop before the thread starts).
    bool interactive = false;
    std::unique_ptr<net::thread_pool> pool;
    // Set when the server stops: long blocking calls in the pool look at it and end early.
    std::atomic<bool> stopping{false};
    // Pause between housekeeping rounds (tests shorten it).
    std::chrono::milliseconds housekeeping_interval{30'000};
};

}  // namespace kestrel::server
