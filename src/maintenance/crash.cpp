// The POSIX crash log (the Windows one is crash_win32.cpp).
#ifndef _WIN32
#include "maintenance/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "app/fsutil.h"
#include "maintenance/crash_text.h"

namespace kestrel::maintenance::crash {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGBUS};
constexpr int MAX_FRAMES = 64;
constexpr int MAX_THREADS = 512;
// How long the faulting thread waits for another thread to write its stack.
constexpr long DUMP_WAIT_MS = 500;

int g_fd = -1;
int g_dump_signal = 0;
std::atomic<bool> g_installed{false};
std::atomic<int> g_crashing{0};
std::atomic<long> g_dump_target{0};
std::atomic<int> g_dump_done{0};
alignas(16) char g_alt_stack[64 * 1024];

// --- async-signal-safe writing ------------------------------------------------------------------------

void put(const char* text) {
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = ::write(g_fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void put_number(unsigned long long value) {
    NumberBuffer buf;
    put(decimal_text(value, buf));
}

void put_hex(uintptr_t value) {
    NumberBuffer buf;
    put(hex_text(value, buf));
}

long current_tid() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// "/proc/self/task/{tid}/comm" into buf.
void comm_path(long tid, char* buf, size_t size) {
    size_t n = 0;
    NumberBuffer number;
    const char* digits = decimal_text(static_cast<unsigned long long>(tid), number);
    for (const char* part : {"/proc/self/task/", digits, "/comm"})
        for (const char* p = part; *p && n + 1 < size; ++p) buf[n++] = *p;
    buf[n] = '\0';
}

// The thread's name as the system knows it (set_thread_name sets it), without the line end.
void thread_name_of(long tid, char* out, size_t size) {
    char path[64];
    comm_path(tid, path, sizeof path);
    out[0] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = ::read(fd, out, size - 1);
    ::close(fd);
    if (n <= 0) return;
    out[n] = '\0';
    for (ssize_t i = 0; i < n; ++i)
        if (out[i] == '\n') out[i] = '\0';
}

void put_thread_heading(long tid, const char* tail) {
    char name[32];
    thread_name_of(tid, name, sizeof name);
    put("--- Нишка ");
    put_number(static_cast<unsigned long long>(tid));
    put(" (");
    put(name[0] ? name : "?");
    put(")");
    put(tail);
    put(" ---\n");
}

void put_own_stack() {
    void* frames[MAX_FRAMES];
    int n = ::backtrace(frames, MAX_FRAMES);
    ::backtrace_symbols_fd(frames, n, g_fd);
}

// Thread ids of the process, read with getdents64 (no allocation).
int list_threads(long* tids, int max) {
    int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int count = 0;
    alignas(8) char buf[4096];
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
            unsigned short reclen;
            std::memcpy(&reclen, buf + off + 16, sizeof reclen);
            const char* name = buf + off + 19;
            if (name[0] >= '0' && name[0] <= '9' && count < max) {
                long tid = 0;
                for (const char* p = name; *p >= '0' && *p <= '9'; ++p) tid = tid * 10 + (*p - '0');
                tids[count++] = tid;
            }
            off += reclen;
        }
    }
    ::close(fd);
    return count;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGBUS:
            return "SIGBUS";
        default:
            return "?";
    }
}

// Another thread asked for this thread's stack.
void on_dump_request(int, siginfo_t*, void*) {
    int saved = errno;
    if (current_tid() == g_dump_target.load()) {
        put_thread_heading(current_tid(), "");
        put_own_stack();
        g_dump_done.store(1);
    }
    errno = saved;
}

void dump_other_thread(long tid) {
    g_dump_done.store(0);
    g_dump_target.store(tid);
    if (::syscall(SYS_tgkill, ::getpid(), tid, g_dump_signal) != 0) return;
    for (long waited = 0; waited < DUMP_WAIT_MS && !g_dump_done.load(); ++waited) sleep_ms(1);
    g_dump_target.store(0);
    if (!g_dump_done.load()) {
        put_thread_heading(tid, ", не отговори");
    }
}

void on_fatal(int sig, siginfo_t* info, void*) {
    if (g_crashing.exchange(1) != 0) {
        // Another thread is writing the crash; it ends the process when it is done.
        for (;;) sleep_ms(100);
    }
    long self = current_tid();
    put("\n=== Фатална грешка: ");
    put(signal_name(sig));
    put(" (сигнал ");
    put_number(static_cast<unsigned long long>(sig));
    put(")");
    if (info && sig != SIGABRT) {
        put(", адрес ");
        put_hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    put(", pid ");
    put_number(static_cast<unsigned long long>(::getpid()));
    put(", време ");
    put_number(static_cast<unsigned long long>(std::time(nullptr)));
    put(" ===\n");
    put_thread_heading(self, ", където е грешката");
    put_own_stack();

    static long tids[MAX_THREADS];
    int count = list_threads(tids, MAX_THREADS);
    put("--- Нишки на процеса (");
    put_number(static_cast<unsigned long long>(count));
    put(") ---\n");
    for (int i = 0; i < count; ++i) {
        char name[32];
        thread_name_of(tids[i], name, sizeof name);
        put_number(static_cast<unsigned long long>(tids[i]));
        put(" ");
        put(name[0] ? name : "?");
        put("\n");
    }
    for (int i = 0; i < count; ++i)
        if (tids[i] != self) dump_other_thread(tids[i]);
    put("=== Край на записа ===\n");

    // The default action: the signal stays blocked until this handler returns, then ends the process
    // (a fault repeats at the same instruction and finds the default action too).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

}  // namespace

bool install(const std::filesystem::path& path) {
    static std::atomic<bool> tried{false};
    if (tried.exchange(true)) return g_installed.load();
    if (path.has_parent_path()) {
        try {
            app::create_private_dirs(path.parent_path());
        } catch (const std::exception&) {
        }
    }
    int fd = ::open(app::path_text(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    g_fd = fd;

    // backtrace() loads its unwinder on first use, which a signal handler must not be the one to do.
    void* warm[4];
    ::backtrace(warm, 4);

    // A stack overflow leaves no stack to run the handler on: give this thread a spare one.
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);

    g_dump_signal = SIGRTMIN + 3;
    struct sigaction dump {};
    dump.sa_sigaction = on_dump_request;
    dump.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&dump.sa_mask);
    ::sigaction(g_dump_signal, &dump, nullptr);

    struct sigaction fatal {};
    fatal.sa_sigaction = on_fatal;
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (int sig : FATAL_SIGNALS) ::sigaction(sig, &fatal, nullptr);
    g_installed.store(true);
    return true;
}

}  // namespace kestrel::maintenance::crash
#endif
