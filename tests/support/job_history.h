#pragma once
// For tests of a running server: a coroutine run on its loop from the test's thread, and the job events
// it emitted, kept so that a test can wait for a state.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/jobs.h"
#include "server/server_thread.h"

namespace kestrel::test {

// Runs a coroutine on the server's loop and waits for its result (or its exception).
template <class T>
T run_on_loop(server::ServerThread& thread, boost::asio::awaitable<T> coroutine) {
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    thread.call([](boost::asio::awaitable<T> inner,
                   std::shared_ptr<std::promise<T>> out) -> boost::asio::awaitable<void> {
        try {
            out->set_value(co_await std::move(inner));
        } catch (...) {
            out->set_exception(std::current_exception());
        }
    }(std::move(coroutine), result));
    return future.get();
}

// The server's "job" events in the order they came (any thread emits them).
class JobHistory {
  public:
    // The server's event callback.
    void record(const std::string& kind, const app::Json& data) {
        if (kind != "job") return;
        std::lock_guard lock(mutex_);
        jobs_.push_back(app::job_from_json(data));
        changed_.notify_all();
    }
    // Waits until the job reaches one of the states; its record then.
    app::Job wait_state(std::int64_t id, const std::set<std::string>& states,
                        std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<app::Job> found;
        changed_.wait_for(lock, limit, [&] {
            for (auto& j : jobs_)
                if (j.id == id && states.count(j.state)) {
                    found = j;
                    return true;
                }
            return false;
        });
        if (!found) ADD_FAILURE() << "job " << id << " never reached the state";
        return found.value_or(app::Job{});
    }
    // Every record of the job seen so far.
    std::vector<app::Job> changes(std::int64_t id) const {
        std::lock_guard lock(mutex_);
        std::vector<app::Job> out;
        for (auto& j : jobs_)
            if (j.id == id) out.push_back(j);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<app::Job> jobs_;
};

}  // namespace kestrel::test
