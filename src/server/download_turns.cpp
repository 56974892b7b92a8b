/*
 * Hands out download turns from two counters, one for the whole server and one per site. take()
 * either counts a download at once or links a Waiter into the list and suspends on a timer.
 * Destroying a Turn lowers the counters through give_back(), and hand_on() then picks the next
 * waiter and grant() wakes it. The waker writes the outcome before it cancels the timer, so the
 * resumed coroutine learns from that field why it woke.
 */
#include "server/download_turns.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrel::server {

namespace net = boost::asio;

// Lives in the frame of the suspended take(), as does its timer; the list holds bare pointers, so
// an entry must be unlinked before that frame goes.
struct DownloadTurns::Waiter {
    std::string site;
    std::int64_t job_id;
    net::steady_timer* timer;
    std::optional<Outcome> outcome;  // set when the wait is ended from outside
};

// A limit of 0 is raised to 1, since with 0 would_wait() would hold for good and no turn could be
// granted.
DownloadTurns::DownloadTurns(std::size_t total, std::size_t per_site)
    : total_(std::max<std::size_t>(total, 1)), per_site_(std::max<std::size_t>(per_site, 1)) {}

std::size_t DownloadTurns::under_way(const std::string& site) const {
    auto it = running_.find(site);
    return it == running_.end() ? 0 : it->second;
}

bool DownloadTurns::would_wait(const std::string& site) const {
    return total_running_ >= total_ || under_way(site) >= per_site_;
}

net::awaitable<DownloadTurns::Taken> DownloadTurns::take(std::string site, std::int64_t job_id,
                                                         Clock::time_point deadline) {
    if (closed_) co_return Taken{Outcome::closed, std::nullopt};
    // Waiting downloads are held back by their own site's share only (a free turn goes to them at once
    // otherwise), so one that fits now takes nothing of theirs.
    if (!would_wait(site)) {
        ++total_running_;
        ++running_[site];
        co_return Taken{Outcome::granted, Turn(this, std::move(site))};
    }
    net::steady_timer timer(co_await net::this_coro::executor, deadline);
    Waiter waiter{site, job_id, &timer, std::nullopt};
    auto place = waiters_.insert(waiters_.end(), &waiter);
    // A frame destroyed while it waits (the loop's end) leaves the list as well.
    struct Leave {
        DownloadTurns& turns;
        Waiter& waiter;
        std::list<Waiter*>::iterator place;
        // An outcome means the waker has already erased the entry, and close() clears the whole
        // list; in both cases `place` is no longer valid to erase.
        ~Leave() {
            if (!waiter.outcome && !turns.closed_) turns.waiters_.erase(place);
        }
    } leave{*this, waiter, place};
    // as_tuple turns the cancelled timer's error into a plain value, so a wake by grant() or
    // cancel() does not throw here.
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    // An outcome already set wins, even when the timer had expired before the coroutine resumed.
    if (!waiter.outcome) {
        waiter.outcome = closed_ ? Outcome::closed : Outcome::deadline;
        if (!closed_) waiters_.erase(place);
    }
    if (*waiter.outcome == Outcome::granted) co_return Taken{Outcome::granted, Turn(this, std::move(site))};
    co_return Taken{*waiter.outcome, std::nullopt};
}

// The turn is counted here and not when the waiter resumes, so a take() running in between cannot
// claim it too.
void DownloadTurns::grant(std::list<Waiter*>::iterator it) {
    Waiter* waiter = *it;
    waiters_.erase(it);
    ++total_running_;
    ++running_[waiter->site];
    waiter->outcome = Outcome::granted;
    waiter->timer->cancel();
}

void DownloadTurns::hand_on() {
    while (total_running_ < total_) {
        auto best = waiters_.end();
        // Starting at the share rules out sites that are full, and the strict comparison keeps the
        // earliest on a tie. With a share of 2 and waiters A (1 under way), B (0), C (0), B is
        // chosen.
        std::size_t fewest = per_site_;
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            const std::size_t n = under_way((*it)->site);
            if (n < fewest) {
                fewest = n;
                best = it;
            }
        }
        if (best == waiters_.end()) return;  // every waiting site has its share under way
        grant(best);
    }
}

void DownloadTurns::give_back(const std::string& site) {
    --total_running_;
    // Dropping a site at zero keeps the map to sites with downloads under way; under_way() reads a
    // missing one as 0.
    if (auto it = running_.find(site); it != running_.end() && --it->second == 0) running_.erase(it);
    if (!closed_) hand_on();
}

void DownloadTurns::cancel(std::int64_t job_id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if ((*it)->job_id != job_id) continue;
        Waiter* waiter = *it;
        waiters_.erase(it);
        waiter->outcome = Outcome::canceled;
        waiter->timer->cancel();
        return;
    }
}

// The flag tells frames still suspended that their list positions are gone.
void DownloadTurns::close() {
    closed_ = true;
    waiters_.clear();
}

}  // namespace kestrel::server
