#pragma once
// A site's share of the download lane. At most `per_site` downloads of one site (its origin; "" = the
// local programs) and `total` in all are under way at once. A download beyond either waits on the loop,
// holding no thread, until a turn comes free. A free turn goes to the waiting download of the site with
// the fewest under way, the earliest of them first: a site that asks for forty gets its share in the
// order it asked, and a site that asks for one later is not kept behind them.
//
// A wait ends without a turn at its deadline, when its job is cancelled and when the server stops.
// Loop thread only (it lives in JobsInFlight).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "server/limits.h"

namespace kestrel::server {

class DownloadTurns {
  public:
    using Clock = std::chrono::steady_clock;
    explicit DownloadTurns(std::size_t total = limits::DOWNLOAD_THREADS,
                           std::size_t per_site = limits::SITE_DOWNLOADS);
    DownloadTurns(const DownloadTurns&) = delete;
    DownloadTurns& operator=(const DownloadTurns&) = delete;

    // A download's turn; given back when it goes.
    class Turn {
      public:
        Turn(DownloadTurns* owner, std::string site) : owner_(owner), site_(std::move(site)) {}
        Turn(Turn&& other) noexcept : owner_(other.owner_), site_(std::move(other.site_)) {
            other.owner_ = nullptr;
        }
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = other.owner_;
                site_ = std::move(other.site_);
                other.owner_ = nullptr;
            }
            return *this;
        }
        ~Turn() { release(); }

      private:
        void release() {
            if (owner_) owner_->give_back(site_);
            owner_ = nullptr;
        }
        DownloadTurns* owner_;
        std::string site_;
    };

    enum class Outcome { granted, deadline, canceled, closed };
    struct Taken {
        Outcome outcome;
        std::optional<Turn> turn;  // when granted
    };
    // The job's turn for the site: at once when one is free, else after waiting (see above).
    boost::asio::awaitable<Taken> take(std::string site, std::int64_t job_id, Clock::time_point deadline);
    // Whether a download of the site would have to wait now.
    bool would_wait(const std::string& site) const;
    // Ends the job's wait (it was cancelled); nothing when it does not wait.
    void cancel(std::int64_t job_id);
    // The server stops: waits end as they are woken, turns given back hand nothing on.
    void close();

    std::size_t under_way() const { return total_running_; }
    std::size_t under_way(const std::string& site) const;
    std::size_t waiting() const { return waiters_.size(); }

  private:
    struct Waiter;
    void give_back(const std::string& site);
    void hand_on();
    void grant(std::list<Waiter*>::iterator it);

    std::size_t total_, per_site_;
    std::size_t total_running_ = 0;
    std::map<std::string, std::size_t> running_;
    std::list<Waiter*> waiters_;  // in the order they came
    bool closed_ = false;
};

}  // namespace kestrel::server
