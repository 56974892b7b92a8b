#pragma once
// The operating system as a runtime value, so that the Windows branches of the portable code can run
// in Linux tests. The default is the system the program was built for.
#include <string>

namespace kestrel::app {

enum class Os { Linux, Windows };

Os current_os();
void set_current_os(Os os);  // tests only
inline bool is_windows() { return current_os() == Os::Windows; }
// The system's own name as it reports it: "Linux", "Windows".
std::string os_display_name();

}  // namespace kestrel::app
