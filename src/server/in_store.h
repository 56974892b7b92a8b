#pragma once
// Running job-store work on the store thread from a coroutine on the server loop, resuming on the loop
// with its result (or rethrowing its exception there). The loop itself never runs a statement.
//
//     auto job = co_await in_store(thread, [id](app::JobStore& store) { return store.get(id); });
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/store_thread.h"
#include "server/pool.h"

namespace kestrel::server {

// As with in_pool: pass a named function object when it captures anything with a destructor (g++ 12).
template <class Fn>
auto in_store(app::StoreThread& thread, Fn&& fn_ref) {
    namespace net = boost::asio;
    using F = std::decay_t<Fn>;
    using R = std::invoke_result_t<F&, app::JobStore&>;
    F fn(std::forward<Fn>(fn_ref));
    using Signature = detail::pool_signature<R>;
    auto initiation = [&thread](auto handler, F fn) {
        auto work = net::make_work_guard(net::get_associated_executor(handler));
        // The store thread takes copyable tasks: the handler, its work guard and fn live behind a pointer.
        using Handler = decltype(handler);
        using Work = decltype(work);
        struct Held {
            Handler handler;
            Work work;
            F fn;
        };
        auto held = std::make_shared<Held>(Held{std::move(handler), std::move(work), std::move(fn)});
        thread.post([held](app::JobStore& store) {
            std::exception_ptr error;
            auto resume_ex = held->work.get_executor();
            if constexpr (std::is_void_v<R>) {
                try {
                    held->fn(store);
                } catch (...) {
                    error = std::current_exception();
                }
                net::dispatch(resume_ex, [held, error]() mutable { std::move(held->handler)(error); });
            } else {
                std::optional<R> result;
                try {
                    result.emplace(held->fn(store));
                } catch (...) {
                    error = std::current_exception();
                }
                net::dispatch(resume_ex, [held, error, result = std::move(result)]() mutable {
                    std::move(held->handler)(error, std::move(result));
                });
            }
            held->work.reset();  // the handler now waits on the loop and keeps it running itself
        });
    };
    if constexpr (std::is_void_v<R>) {
        return net::async_initiate<const net::use_awaitable_t<>&, Signature>(
            std::move(initiation), net::use_awaitable, std::move(fn));
    } else {
        return unwrap(net::async_initiate<const net::use_awaitable_t<>&, Signature>(
            std::move(initiation), net::use_awaitable, std::move(fn)));
    }
}

}  // namespace kestrel::server
