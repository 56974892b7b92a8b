#pragma once
// Running a blocking call in a lane of the worker pool from a coroutine on the server loop, resuming on
// the loop with its result (or rethrowing its exception there).
//
//     auto printers = co_await in_pool(pool, Lane::quick, [] { return list_system_printers(); });
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "server/worker_pool.h"

namespace kestrel::server {

namespace detail {
template <class R>
using pool_signature = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                          void(std::exception_ptr, std::optional<R>)>;
}

template <class R>
boost::asio::awaitable<R> unwrap(boost::asio::awaitable<std::optional<R>> op) {
    std::optional<R> result = co_await std::move(op);
    co_return std::move(*result);
}


// g++ 12 destroys some temporaries of a co_await expression twice (inside try blocks): pass a named
// function object, not a lambda written in the co_await expression, when it captures anything that
// has a destructor.
template <class Fn>
auto in_pool(WorkerPool& pool, Lane lane, Fn&& fn_ref) {
    namespace net = boost::asio;
    using F = std::decay_t<Fn>;
    using R = std::invoke_result_t<F&>;
    F fn(std::forward<Fn>(fn_ref));
    using Signature = detail::pool_signature<R>;
    auto initiation = [&pool, lane](auto handler, F fn) {
        auto work = net::make_work_guard(net::get_associated_executor(handler));
        pool.post(lane, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            std::exception_ptr error;
            auto resume_ex = work.get_executor();
            if constexpr (std::is_void_v<R>) {
                try {
                    fn();
                } catch (...) {
                    error = std::current_exception();
                }
                // The error moves on: the pool thread keeps no share of an exception the loop reads.
                net::dispatch(resume_ex, [handler = std::move(handler), error = std::move(error)]() mutable {
                    std::move(handler)(error);
                });
            } else {
                std::optional<R> result;
                try {
                    result.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
                net::dispatch(resume_ex, [handler = std::move(handler), error = std::move(error),
                                          result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            }
        });
    };
    if constexpr (std::is_void_v<R>) {
        return net::async_initiate<const net::use_awaitable_t<>&, Signature>(std::move(initiation),
                                                                             net::use_awaitable, std::move(fn));
    } else {
        return unwrap(net::async_initiate<const net::use_awaitable_t<>&, Signature>(
            std::move(initiation), net::use_awaitable, std::move(fn)));
    }
}

}  // namespace kestrel::server
