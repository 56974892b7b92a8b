#pragma once
// The thread "kestrel-server": one event loop that runs the print server and its listener.
//
// Other threads reach the loop only through call, soon and refresh_printers, which never wait and drop
// the work when the loop is not running. A thread is never restarted: a new start is a new object.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "server/printer_server.h"

namespace kestrel::server {

class ServerThread {
public:
    // The print server opens its own job store when none is given.
    explicit ServerThread(Config config, EventCallback on_event = {}, std::shared_ptr<app::JobStore> store = nullptr);
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    void start();
    // Schedules the coroutine on the loop; nothing (the coroutine is discarded) when it is not running.
    std::optional<std::future<void>> call(net::awaitable<void> coroutine);
    // Schedules a plain call on the loop thread; false (dropped) when the loop is not running.
    bool soon(std::function<void()> fn);
    void refresh_printers();
    // Hands the server a new configuration: posted to the loop, which replaces it, recomputes the
    // engines and sends `printers`. Never waits; before start it is taken as it is.
    void update_config(const Config& config);
    // No request waits for an outcome, every queue is empty and no job is followed (the loop's last word).
    bool is_idle() const;
    // Asks the loop to stop and waits for the thread to end, at most `timeout`.
    void stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool is_alive() const;
    // Waits for the thread to end, at most `timeout`; true when it has.
    bool join(std::chrono::milliseconds timeout);
    // Time the server began listening; nullopt when not listening.
    std::optional<double> started_at() const;
    // The port bound while listening (tests bind port 0).
    unsigned short bound_port() const;
    // Why the server could not start listening (the `state` event's text); none while it runs or ran.
    std::optional<std::string> start_error() const;

    PrinterServer& server();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrel::server
