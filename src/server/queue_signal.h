#pragma once
// Wakes a printer's worker when a job joins its queue. Loop thread only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrel::server {

class QueueSignal {
public:
    explicit QueueSignal(boost::asio::any_io_executor executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
    // Returns after the next notify (or at once if one came since the last wait).
    boost::asio::awaitable<void> wait() {
        if (pending_) {
            pending_ = false;
            co_return;
        }
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
        // Cancelled by notify or by the loop's end: either way the wait is over.
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        pending_ = false;
    }
    void notify() {
        pending_ = true;
        timer_.cancel();
    }

private:
    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

}  // namespace kestrel::server
