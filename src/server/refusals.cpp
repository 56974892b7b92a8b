#include "server/refusals.h"

namespace kestrel::server {

RefusalLog::Decision RefusalLog::refused(const std::string& key, Clock::time_point now) {
    Decision d{true, std::nullopt};
    if (auto it = last_.find(key); it != last_.end()) {
        if (now - it->second.at < interval) {
            ++it->second.more;
            return {false, std::nullopt};
        }
        if (it->second.more > 0) d.previous = it->second;
    }
    // Keys whose interval has ended are forgotten once there are many (their uncounted rest with them),
    // so a stream of made-up origins cannot grow the map.
    if (last_.size() >= 1024)
        for (auto it = last_.begin(); it != last_.end();)
            it = now - it->second.at >= interval ? last_.erase(it) : std::next(it);
    last_[key] = Written{0, now, 0};
    return d;
}

void RefusalLog::wrote(const std::string& key, std::int64_t job_id) {
    if (auto it = last_.find(key); it != last_.end()) it->second.job_id = job_id;
}

}  // namespace kestrel::server
