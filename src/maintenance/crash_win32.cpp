// The Windows crash log: an unhandled structured exception (access violation, illegal instruction,
// division by zero, ...) or abort() appends the faulting thread's stack, then every other thread of the
// process with its own stack, to the open crash log; then the default handling ends the process.
// The other threads are suspended one at a time and their stacks unwound from their saved context
// with the system's unwind tables (x64), which needs no allocation and no debug-help library.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>  // needs the types of windows.h
// clang-format on

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "app/fsutil.h"
#include "maintenance/crash.h"
#include "maintenance/crash_text.h"

namespace kestrel::maintenance::crash {

namespace {

HANDLE g_file = INVALID_HANDLE_VALUE;
std::atomic<bool> g_installed{false};
std::atomic<int> g_crashing{0};

void put(const char* text) {
    DWORD written = 0;
    WriteFile(g_file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void put_number(unsigned long long value) {
    NumberBuffer buf;
    put(decimal_text(value, buf));
}

void put_hex(uintptr_t value) {
    NumberBuffer buf;
    put(hex_text(value, buf));
}

constexpr int MAX_FRAMES = 64;

// One line per frame: module+offset [address].
void put_frames(void* const* frames, int n) {
    for (int i = 0; i < n; ++i) {
        HMODULE module = nullptr;
        char name[MAX_PATH] = "?";
        auto address = reinterpret_cast<uintptr_t>(frames[i]);
        if (GetModuleHandleExA(
                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                reinterpret_cast<LPCSTR>(frames[i]), &module)) {
            GetModuleFileNameA(module, name, MAX_PATH);
            put(name);
            put("(+");
            put_hex(address - reinterpret_cast<uintptr_t>(module));
            put(")");
        } else {
            put("?");
        }
        put("[");
        put_hex(address);
        put("]\n");
    }
}

void put_stack() {
    void* frames[MAX_FRAMES];
    USHORT n = CaptureStackBackTrace(0, MAX_FRAMES, frames, nullptr);
    put_frames(frames, n);
}

// The return addresses of a suspended thread, unwound from its saved registers; 0 where the
// architecture has no unwind tables to read.
int thread_frames(HANDLE thread, void** frames) {
#if defined(_M_X64) || defined(__x86_64__)
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    if (!GetThreadContext(thread, &context)) return 0;
    int n = 0;
    while (n < MAX_FRAMES && context.Rip != 0) {
        frames[n++] = reinterpret_cast<void*>(context.Rip);
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
        if (!function) {
            // A leaf function: its return address is on top of the stack.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            context.Rsp += 8;
        } else {
            void* handler_data = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data,
                             &establisher, nullptr);
        }
    }
    return n;
#else
    (void)thread;
    (void)frames;
    return 0;
#endif
}

// Every other thread of the process: its id, then its stack (or a note when it could not be read).
void put_threads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD process = GetCurrentProcessId();
    DWORD self = GetCurrentThreadId();
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
        put("--- Нишка ");
        put_number(entry.th32ThreadID);
        put(" ---\n");
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                   entry.th32ThreadID);
        if (!thread) {
            put("(нишката не може да се отвори)\n");
            continue;
        }
        if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
            put("(нишката не може да се спре)\n");
        } else {
            void* frames[MAX_FRAMES];
            int n = thread_frames(thread, frames);
            if (n == 0) put("(стекът не може да се прочете)\n");
            put_frames(frames, n);
            ResumeThread(thread);
        }
        CloseHandle(thread);
    }
    CloseHandle(snap);
}

void write_crash(const char* what, unsigned long code, void* address) {
    if (g_crashing.exchange(1) != 0) return;
    put("\n=== Фатална грешка: ");
    put(what);
    put(" (код ");
    put_hex(code);
    put("), адрес ");
    put_hex(reinterpret_cast<uintptr_t>(address));
    put(", pid ");
    put_number(GetCurrentProcessId());
    put(", време ");
    put_number(static_cast<unsigned long long>(std::time(nullptr)));
    put(" ===\n--- Нишка ");
    put_number(GetCurrentThreadId());
    put(", където е грешката ---\n");
    put_stack();
    put_threads();
    put("=== Край на записа ===\n");
    FlushFileBuffers(g_file);
}

const char* exception_name(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "EXCEPTION_ACCESS_VIOLATION";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
            return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
        case EXCEPTION_STACK_OVERFLOW:
            return "EXCEPTION_STACK_OVERFLOW";
        case EXCEPTION_IN_PAGE_ERROR:
            return "EXCEPTION_IN_PAGE_ERROR";
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return "EXCEPTION_DATATYPE_MISALIGNMENT";
        default:
            return "EXCEPTION";
    }
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
    DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    void* address = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionAddress : nullptr;
    write_crash(exception_name(code), code, address);
    return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
    write_crash("SIGABRT", static_cast<unsigned long>(sig), nullptr);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

bool install(const std::filesystem::path& path) {
    static std::atomic<bool> tried{false};
    if (tried.exchange(true)) return g_installed.load();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    g_file = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_file == INVALID_HANDLE_VALUE) return false;
    SetUnhandledExceptionFilter(on_exception);
    std::signal(SIGABRT, on_abort);
    g_installed.store(true);
    return true;
}

}  // namespace kestrel::maintenance::crash
