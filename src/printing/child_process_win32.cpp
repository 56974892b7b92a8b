// Windows side of run_child: CreateProcessW with inherited pipe ends listed explicitly, a job object
// so nothing the child started outlives the call, and one reader thread per pipe.
#ifdef _WIN32
#include <windows.h>

#include <memory>
#include <thread>

#include "app/fsutil.h"
#include "printing/child_process.h"

namespace kestrel::printing {
namespace {

std::string system_text(DWORD code) {
    std::string text = app::windows_message(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}

// The quoting CommandLineToArgvW undoes: quotes around arguments with blanks (or empty ones),
// backslashes doubled before a quote, quotes escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring::npos;
    if (quote) line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(quote ? backslashes * 2 : backslashes, L'\\');
    if (quote) line += L'"';
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    void close() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
};

void make_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) throw ChildStartError(system_text(GetLastError()));
    SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
}

void drain(HANDLE pipe, std::string& sink) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::optional<HiddenWindow>& hidden) {
    if (argv.empty() || argv[0].empty()) throw ChildStartError("empty command");
    std::wstring line;
    for (const auto& a : argv) append_quoted(line, app::wide_text(a));

    Handle out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                           nullptr));

    // Only these three handles go to the child, whatever else this process has open and inheritable.
    HANDLE inherit[3] = {nul.h, out_w.h, err_w.h};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<char[]>(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
        throw ChildStartError(system_text(GetLastError()));
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    DWORD count = nul.h ? 3 : 2;
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, nul.h ? inherit : inherit + 1,
                              count * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = out_w.h;
    si.StartupInfo.hStdError = err_w.h;
    DWORD creation = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (hidden) {
        si.StartupInfo.dwFlags |= hidden->startup_flags;
        si.StartupInfo.wShowWindow = hidden->show_window;
        creation |= hidden->creation_flags;
    }

    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.h) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info, sizeof info);
    }

    PROCESS_INFORMATION pi{};
    std::wstring mutable_line = line;
    if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, creation, nullptr, nullptr,
                        &si.StartupInfo, &pi))
        throw ChildStartError(system_text(GetLastError()));
    Handle process(pi.hProcess), thread(pi.hThread);
    if (job.h) AssignProcessToJobObject(job.h, process.h);
    ResumeThread(thread.h);
    out_w.close();
    err_w.close();

    ChildResult result;
    std::thread out_reader(drain, out_r.h, std::ref(result.out));
    std::thread err_reader(drain, err_r.h, std::ref(result.err));
    DWORD waited = WaitForSingleObject(process.h, static_cast<DWORD>(timeout.count()));
    bool timed_out = waited != WAIT_OBJECT_0;
    // Whatever the child left running in its job still holds the pipes; it goes with the child.
    if (job.h) TerminateJobObject(job.h, 1);
    if (timed_out) {
        TerminateProcess(process.h, 1);
        WaitForSingleObject(process.h, INFINITE);
    }
    out_reader.join();
    err_reader.join();
    if (timed_out) throw ChildTimeout("time-out");
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace kestrel::printing
#endif
