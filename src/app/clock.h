#pragma once
// Wall-clock time as the program records it: seconds since the Unix epoch with fraction.
#include <chrono>

namespace kestrel::app {

inline double now() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kestrel::app
