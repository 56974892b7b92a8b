#pragma once
// Wall-clock time as the program records it: seconds since the Unix epoch with fraction.
#include <chrono>
#include <ctime>

namespace kestrel::app {

inline double now() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// The broken-down local time of a moment (thread-safe, unlike std::localtime).
inline std::tm local_time(std::time_t when) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    return local;
}

}  // namespace kestrel::app
