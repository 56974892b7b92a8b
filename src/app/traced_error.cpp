/*
 * Fills a Traced at construction: current_exception() is null outside a handler, and frames past
 * MAX_FRAMES are cut, losing the outermost callers.
 */
#include "app/traced_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <execinfo.h>
#endif

namespace kestrel::app {

Traced::Traced(std::source_location where) noexcept : where_(where), context_(std::current_exception()) {
#ifdef _WIN32
    count_ = CaptureStackBackTrace(0, MAX_FRAMES, frames_.data(), nullptr);
#else
    count_ = ::backtrace(frames_.data(), MAX_FRAMES);
#endif
    if (count_ < 0) count_ = 0;
}

}  // namespace kestrel::app
