/*
 * Holds the current operating system in one atomic, preset at build time and replaceable while
 * other threads read it.
 */
#include "app/platform.h"

#include <atomic>

namespace kestrel::app {

namespace {
#ifdef _WIN32
std::atomic<Os> g_os{Os::Windows};
#else
std::atomic<Os> g_os{Os::Linux};
#endif
}  // namespace

Os current_os() { return g_os.load(); }
void set_current_os(Os os) { g_os.store(os); }
std::string os_display_name() { return current_os() == Os::Windows ? "Windows" : "Linux"; }

}  // namespace kestrel::app
