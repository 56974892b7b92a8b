// The Windows crash log: an unhandled structured exception (access violation, illegal instruction,
// division by zero, ...) or abort() appends the faulting thread's stack and the list of the process's
// threads to the open crash log, then the default handling ends the process.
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

// One line per frame: module+offset [address].
void put_stack() {
    void* frames[64];
    USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
    for (USHORT i = 0; i < n; ++i) {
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

void put_threads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD self = GetCurrentProcessId();
    put("--- Нишки на процеса ---\n");
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID != self) continue;
        put_number(entry.th32ThreadID);
        put("\n");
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
