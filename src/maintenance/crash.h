#pragma once
// The crash log: when the process dies of a fatal fault (SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGBUS; on
// Windows an unhandled structured exception or abort), what a dying process can still safely write is
// appended to an already open file, and then the fault takes its default course.
//
// Layout of one crash (addresses are return addresses; symbolise them with addr2line or a debugger):
//
//     === Фатална грешка: SIGSEGV (сигнал 11), адрес 0x0, pid 4242, време 1718000000 ===
//     --- Нишка 4242 (velmo-kestrel), където е грешката ---
//     /usr/bin/velmo-kestrel(+0x1a2b3)[0x55d0c0a1a2b3]
//     ...
//     --- Нишки на процеса (3) ---
//     4242 velmo-kestrel
//     4250 kestrel-server
//     4251 velmo-vigil
//     --- Нишка 4250 (kestrel-server) ---
//     ...
//     === Край на записа ===
//
// The handler only makes async-signal-safe calls (write, open, read, getdents64, tgkill, nanosleep)
// plus backtrace(), which is loaded before any fault. Stacks of the other threads are taken by sending
// each one a real-time signal whose handler writes its own stack; a thread that does not answer within
// half a second is listed without a stack.
#include <filesystem>

namespace kestrel::maintenance::crash {

// Opens the crash log for appending (its folder created when missing), keeps it open for the life of
// the process and installs the fatal-fault handlers. False when the log cannot be opened (nothing is
// installed then). A second call does nothing and returns whether the first succeeded.
bool install(const std::filesystem::path& path);

}  // namespace kestrel::maintenance::crash
