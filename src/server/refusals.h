#pragma once
// Refused connections, coalesced per origin: a page (or a script) that reconnects in a loop must not
// write one history row, one synchronous commit and one notification per attempt.
//
// The first refusal of a key in an interval is written; the rest of that interval are only counted, and
// the count is handed out with the next refusal written for that key. The interval starts with the
// decision to write (the row is written later, on the store thread). Loop thread only.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrel::server {

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    struct Written {
        std::int64_t job_id = 0;  // the row the refusals of the last interval belong to (0: not written yet)
        Clock::time_point at;
        std::int64_t more = 0;  // refusals counted, not written, since that row
    };
    // What to do with one refusal of `key`.
    struct Decision {
        bool write = false;
        // When writing: the row of the previous interval and how many refusals it stands for beyond itself.
        std::optional<Written> previous;
    };

    Decision refused(const std::string& key, Clock::time_point now = Clock::now());
    // The row written for `key`'s current interval.
    void wrote(const std::string& key, std::int64_t job_id);

    // Length of one interval (tests shorten it).
    std::chrono::milliseconds interval{60'000};

  private:
    std::map<std::string, Written> last_;
};

}  // namespace kestrel::server
