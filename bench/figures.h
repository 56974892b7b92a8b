#pragma once
// The arithmetic every benchmark shares: medians, percentiles and timings (standard library only).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kestrel::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The p-th percentile (0..100), nearest rank.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The lowest and highest of the runs, the spread printed beside a median.
struct Spread {
    double low = 0, high = 0;
};
inline Spread spread(const std::vector<double>& v) {
    if (v.empty()) return {};
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    return {*low, *high};
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How long the work takes; seconds.
template <class Work>
double seconds(Work&& work) {
    auto start = Clock::now();
    work();
    return seconds_since(start);
}

}  // namespace kestrel::bench
