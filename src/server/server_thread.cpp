#include "server/server_thread.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>

#include "app/clock.h"
#include "app/fsutil.h"
#include "app/logging.h"
#include "app/platform.h"
#include "server/config_watch.h"
#include "server/listener.h"

namespace kestrel::server {

using tcp = net::ip::tcp;
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

struct ServerThread::State {
    std::shared_ptr<PrinterServer> server;
    mutable std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    bool started = false;
    net::io_context* loop = nullptr;  // under mutex
    bool running = false;             // under mutex
    // A configuration handed over while the thread starts, before its loop runs (under mutex).
    std::optional<Config> pending_config;
    std::thread thread;

    // Loop thread only.
    std::unique_ptr<net::steady_timer> stop_timer;
    bool stop_requested = false;
    std::unique_ptr<net::steady_timer> housekeeping_timer;
    bool housekeeping_stop = false;

    std::atomic<double> started_at{0};  // 0 = not listening
    std::atomic<unsigned short> bound_port{0};
    std::optional<std::string> start_error;  // under mutex
};

namespace {

app::Logger& log() { return app::logger("kestrel"); }

// Schedules a plain call on the thread's loop; false (dropped) when the loop is not running.
bool post_to_loop(ServerThread::State& st, std::function<void()> fn) {
    std::lock_guard lock(st.mutex);
    if (!st.running || !st.loop) return false;
    net::post(*st.loop, [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            app::logger("kestrel.unhandled").exception("Необработена грешка");
        }
    });
    return true;
}

std::vector<tcp::endpoint> resolve(const std::string& host, int port) {
    net::io_context ctx;
    tcp::resolver resolver(ctx);
    std::vector<tcp::endpoint> out;
    // Browsers dial "localhost" on both loopback addresses whatever the hosts file says.
    if (host == "localhost") {
        out.emplace_back(net::ip::make_address("127.0.0.1"), port);
        out.emplace_back(net::ip::make_address("::1"), port);
    }
    for (const auto& entry : resolver.resolve(host, std::to_string(port), tcp::resolver::passive)) {
        if (std::find(out.begin(), out.end(), entry.endpoint()) == out.end()) out.push_back(entry.endpoint());
    }
    return out;
}

// Text of a failure to start listening, as the log shows it.
std::string bind_error_text(const boost::system::system_error& e) {
    return fmt::format("[Errno {}] {}", e.code().value(), e.code().message());
}

net::awaitable<void> housekeeping(std::shared_ptr<ServerThread::State> st) {
    auto& server = *st->server;
    double last_cleanup = 0;
    while (!st->housekeeping_stop) {
        try {
            co_await server.in_pool(Lane::quick, [&server] { server.refresh_all_statuses(); });
        } catch (...) {
            log().exception("Грешка при опресняване на състоянията");
        }
        if (st->housekeeping_stop) break;
        if (app::now() - last_cleanup > 3600) {
            last_cleanup = app::now();
            try {
                // Named, not a temporary in the co_await: g++ 12 would destroy the capture twice.
                auto clean_up = [&server, settings = server.config_snapshot()] { server.clean_up_files(*settings); };
                co_await server.in_pool(Lane::quick, clean_up);
            } catch (...) {
                log().exception("Грешка при почистване");
            }
        }
        if (st->housekeeping_stop) break;
        st->housekeeping_timer->expires_after(server.housekeeping_interval);
        co_await st->housekeeping_timer->async_wait(as_tuple);
    }
}

net::awaitable<void> serve(std::shared_ptr<ServerThread::State> st) {
    auto& server = *st->server;
    auto ex = co_await net::this_coro::executor;
    st->stop_timer = std::make_unique<net::steady_timer>(ex, net::steady_timer::time_point::max());
    st->housekeeping_timer = std::make_unique<net::steady_timer>(ex);

    try {
        co_await server.in_pool(Lane::quick, [&server] { server.refresh_printers(); });
    } catch (...) {
        log().exception("Грешка при четене на принтерите");
    }

    // An empty address would bind every interface, where any machine could forge an allowed Origin.
    const Json host_value = server.config().value("host", Json("localhost"));
    const std::string host = host_value.is_string() && !app::trim(host_value.get<std::string>()).empty()
                                 ? host_value.get<std::string>()
                                 : std::string("localhost");
    const int port = server.config().value("port", app::DEFAULT_PORT);
    Listener listener(server);
    auto lookup = [host, port] { return resolve(host, port); };
    try {
        auto endpoints = co_await server.in_pool(Lane::quick, lookup);
        listener.listen(endpoints);
    } catch (const boost::system::system_error& e) {
        log().error("Сървърът не тръгна: {}", bind_error_text(e));
        int code = e.code().value();
        std::string message = (code == 98 || code == 10048)
                                  ? fmt::format("Порт {} е зает — друга програма го ползва", port)
                                  : e.code().message();
        {
            std::lock_guard lock(st->mutex);
            st->start_error = message;
        }
        server.emit("state", Json{{"state", "error"}, {"message", message}});
        co_return;
    }

    int shown_port = port ? port : listener.port();
    st->bound_port = listener.port();
    server.listening_port = listener.port();
    st->started_at = app::now();
    log().info("{} работи на ws://{}:{} ({}) — тестова страница: http://{}:{}/", app::APP_NAME, host,
               shown_port, app::os_display_name(), host, shown_port);
    Json running{{"state", "running"}, {"message", fmt::format("ws://{}:{}", host, shown_port)}};
    if (server.store && server.store->set_aside())
        running["warning"] = fmt::format("Историята беше повредена и започна нова; старата е в {}",
                                         app::path_text(*server.store->set_aside()));
    server.emit("state", running);
    listener.start();
    net::co_spawn(ex, housekeeping(st), net::detached);
    auto watch_stop = std::make_shared<bool>(false);
    net::co_spawn(ex, watch_config(server, watch_stop), net::detached);

    if (!st->stop_requested) co_await st->stop_timer->async_wait(as_tuple);

    st->housekeeping_stop = true;
    st->housekeeping_timer->cancel();
    *watch_stop = true;
    server.stopping = true;
    co_await listener.close();
    st->started_at = 0;
    st->bound_port = 0;
    server.listening_port = 0;
    log().info("Сървърът е спрян");
    server.emit("state", Json{{"state", "stopped"}, {"message", "Спрян"}});
}

void run(std::shared_ptr<ServerThread::State> st) {
    app::set_thread_name("kestrel-server");
    auto loop = std::make_unique<net::io_context>(1);
    st->server->affinity.bind_to_this_thread();
    st->server->loop = loop.get();
    {
        std::lock_guard lock(st->mutex);
        st->loop = loop.get();
        st->running = true;
        if (st->pending_config) {
            net::post(*loop, [server = st->server, config = std::move(*st->pending_config)]() mutable {
                server->replace_config(std::move(config));
            });
            st->pending_config.reset();
        }
    }
    net::co_spawn(*loop, serve(st), [&loop](std::exception_ptr error) {
        if (error) app::logger("kestrel.unhandled").exception("Необработена грешка в нишка kestrel-server", error);
        loop->stop();  // whatever else is pending belongs to this server and ends with it
    });
    for (;;) {
        try {
            loop->run();
            break;
        } catch (...) {
            // A handler that threw: log it and keep the loop going.
            app::logger("kestrel.unhandled").exception("Необработена грешка");
        }
    }
    {
        std::lock_guard lock(st->mutex);
        st->running = false;
        st->loop = nullptr;
    }
    st->server->stopping = true;
    st->server->loop = nullptr;
    // Work dropped below gives its download turns back: nothing is handed on to a loop that is over.
    st->server->jobs->download_turns.close();
    // Blocking calls still under way post their results to the loop: let them finish before it goes.
    st->server->pool->stop();
    st->server->pool->join();
    // Work the pool never started still holds the coroutine that waits for it, and so this server:
    // it goes with the pool, or the two keep each other alive.
    st->server->pool.reset();
    // Store tasks still under way post back to the loop too (the writes among them are kept).
    st->server->store_thread->drain();
    st->server->drop_jobs_in_flight();  // they hold timers and sockets of the loop
    st->server->affinity.release();
    st->stop_timer.reset();
    st->housekeeping_timer.reset();
    loop.reset();
    {
        std::lock_guard lock(st->mutex);
        st->finished = true;
    }
    st->finished_cv.notify_all();
}

}  // namespace

ServerThread::ServerThread(Config config, EventCallback on_event, std::shared_ptr<app::JobStore> store)
    : state_(std::make_shared<State>()) {
    state_->server = std::make_shared<PrinterServer>(std::move(config), std::move(on_event), std::move(store));
    state_->server->to_loop = [weak = std::weak_ptr<State>(state_)](std::function<void()> fn) {
        auto st = weak.lock();
        return st && post_to_loop(*st, std::move(fn));
    };
}

ServerThread::~ServerThread() {
    if (!state_->thread.joinable()) return;
    if (join(std::chrono::milliseconds(0)))
        state_->thread.join();
    else
        state_->thread.detach();  // the thread holds its own reference to the state
}

void ServerThread::start() {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
    state_->thread = std::thread([st = state_] { run(st); });
}

std::optional<std::future<void>> ServerThread::call(net::awaitable<void> coroutine) {
    std::lock_guard lock(state_->mutex);
    if (!state_->running || !state_->loop) return std::nullopt;
    return net::co_spawn(*state_->loop, std::move(coroutine), net::use_future);
}

bool ServerThread::soon(std::function<void()> fn) { return post_to_loop(*state_, std::move(fn)); }

void ServerThread::refresh_printers() {
    auto& server = *state_->server;
    soon([&server] {
        server.pool->post(Lane::quick, [&server] {
            try {
                server.refresh_printers();
            } catch (...) {
                log().exception("Грешка при четене на принтерите");
            }
        });
    });
}

void ServerThread::update_config(const Config& config) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running && state_->loop) {
            net::post(*state_->loop, [server = state_->server, config] { server->replace_config(config); });
            return;
        }
        if (state_->started && !state_->finished) {
            // Starting (the loop takes it first thing) or ending (it no longer matters).
            state_->pending_config = config;
            return;
        }
    }
    state_->server->replace_config(config);  // no thread: the caller is the only one here
}

bool ServerThread::is_idle() const { return state_->server->is_idle(); }

void ServerThread::stop(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running && state_->loop) {
            net::post(*state_->loop, [st = state_] {
                st->stop_requested = true;
                if (st->stop_timer) st->stop_timer->cancel();
            });
        }
    }
    join(timeout);
}

bool ServerThread::is_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->started && !state_->finished;
}

bool ServerThread::join(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return true;
    return state_->finished_cv.wait_for(lock, timeout, [this] { return state_->finished; });
}

std::optional<double> ServerThread::started_at() const {
    double t = state_->started_at.load();
    if (t == 0) return std::nullopt;
    return t;
}

unsigned short ServerThread::bound_port() const { return state_->bound_port.load(); }

std::optional<std::string> ServerThread::start_error() const {
    std::lock_guard lock(state_->mutex);
    return state_->start_error;
}

}  // namespace kestrel::server
namespace kestrel::server { PrinterServer& ServerThread::server() { return *state_->server; } }
