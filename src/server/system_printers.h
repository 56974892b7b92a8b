#pragma once
// The printers the operating system knows: the Windows spooler's local and connected printers, or the
// CUPS queues (through libcups when the build has it, else the lpstat commands). Blocking.
#include <string>
#include <vector>

namespace kestrel::server {

struct SystemPrinter {
    std::string name;
    bool is_default = false;
    std::string info;
    std::string port;
    std::string driver;
    bool operator==(const SystemPrinter&) const = default;
};

// Throws std::runtime_error when the system cannot be asked.
std::vector<SystemPrinter> list_system_printers();

// The three ways, callable on their own (tests, the self-test).
std::vector<SystemPrinter> _list_windows();
std::vector<SystemPrinter> _list_cups();
// An empty list when there is no lpstat on the search path (and then no command runs).
std::vector<SystemPrinter> _list_lpstat();
// Whether the build reads CUPS through libcups; tests switch it off to take the lpstat path.
bool cups_library_available();
void set_cups_library_enabled(bool enabled);

}  // namespace kestrel::server
