#include "maintenance/error_trace.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/logging.h"
#include "app/traced_error.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#if defined(KESTREL_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

namespace kestrel::maintenance {

namespace {

constexpr std::string_view HEADING = "Стек (последното извикване е най-отдолу):";
constexpr std::string_view CAUSE_SEPARATOR = "Горната грешка е пряката причина за следващата:";
constexpr std::string_view CONTEXT_SEPARATOR = "Докато се обработваше горната грешка, възникна друга:";
// Bounds a chain that could only be this long by mistake.
constexpr int MAX_CHAIN = 16;
// A template-heavy function name says all it needs to in this many characters.
constexpr size_t MAX_FUNCTION = 240;

using app::demangle;

// Type name of the exception being handled now (inside a catch block).
std::string current_type_name() {
#if defined(__GNUG__)
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
        std::string name = demangle(t->name());
        // std::throw_with_nested wraps the thrown type; the user threw the inner one.
        constexpr std::string_view wrapper = "std::_Nested_exception<";
        if (name.starts_with(wrapper) && name.ends_with(">"))
            name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
        return name;
    }
#endif
    return "unknown";
}

struct Parts {
    std::string type;
    std::string message;
    const app::Traced* traced = nullptr;
    const std::nested_exception* nested = nullptr;
};

// Looks into the error; the pointers stay valid while `error` holds the object.
Parts parts_of(const std::exception_ptr& error) {
    Parts p;
    try {
        std::rethrow_exception(error);
    } catch (...) {
        p.type = current_type_name();
        try {
            throw;
        } catch (const std::exception& e) {
            p.message = e.what();
        } catch (const char* text) {
            p.message = text ? text : "";
        } catch (const std::string& text) {
            p.message = text;
        } catch (...) {
        }
        try {
            throw;
        } catch (const app::Traced& t) {
            p.traced = &t;
        } catch (...) {
        }
        try {
            throw;
        } catch (const std::nested_exception& n) {
            p.nested = &n;
        } catch (...) {
        }
    }
    return p;
}

// The error that led to this one, and whether it is the explicit cause rather than the error that was
// being handled when this one was made.
std::pair<std::exception_ptr, bool> earlier_of(const Parts& p) {
    if (p.nested && p.nested->nested_ptr()) return {p.nested->nested_ptr(), true};
    if (p.traced) return {p.traced->context(), false};
    return {nullptr, false};
}

#if defined(KESTREL_HAVE_LIBBACKTRACE)
void ignore_backtrace_error(void*, const char*, int) {}

backtrace_state* symbol_state() {
    static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_backtrace_error, nullptr);
    return state;
}

int collect_pcinfo(void* data, uintptr_t, const char* file, int line, const char* function) {
    auto* out = static_cast<std::vector<Frame>*>(data);
    if (file || function) out->push_back(Frame{file ? file : "", line, demangle(function), {}, 0});
    return 0;
}

void collect_syminfo(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
    if (symbol) *static_cast<std::string*>(data) = demangle(symbol);
}
#endif

// Frames of one return address, innermost (inlined) first.
std::vector<Frame> resolve(void* address) {
    auto pc = reinterpret_cast<uintptr_t>(address) - 1;  // inside the call, not after it
    std::vector<Frame> out;
#if defined(KESTREL_HAVE_LIBBACKTRACE)
    if (auto* state = symbol_state()) {
        backtrace_pcinfo(state, pc, collect_pcinfo, ignore_backtrace_error, &out);
        if (!out.empty()) return out;
    }
#endif
    Frame f;
#ifdef _WIN32
    HMODULE module = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(pc), &module)) {
        char name[MAX_PATH];
        DWORD n = GetModuleFileNameA(module, name, MAX_PATH);
        std::string path(name, n);
        f.module = path.substr(path.find_last_of("\\/") + 1);
        f.offset = pc - reinterpret_cast<uintptr_t>(module);
    } else {
        f.offset = pc;
    }
#else
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_fname) {
        std::string_view path = info.dli_fname;
        f.module = std::string(path.substr(path.find_last_of('/') + 1));
        f.offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
        if (info.dli_sname) f.function = demangle(info.dli_sname);
    } else {
        f.offset = pc;
    }
#if defined(KESTREL_HAVE_LIBBACKTRACE)
    if (f.function.empty() && symbol_state())
        backtrace_syminfo(symbol_state(), pc, collect_syminfo, ignore_backtrace_error, &f.function);
#endif
#endif
    out.push_back(std::move(f));
    return out;
}

bool same_file(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    auto ends_with_part = [](std::string_view longer, std::string_view shorter) {
        return longer.size() > shorter.size() && longer.ends_with(shorter) &&
               (longer[longer.size() - shorter.size() - 1] == '/' ||
                longer[longer.size() - shorter.size() - 1] == '\\');
    };
    return ends_with_part(a, b) || ends_with_part(b, a);
}

// The recorded stack, outermost first, cut just after the throw site so the error type's own
// constructors do not show.
std::vector<Frame> stack_of(const app::Traced& traced) {
    const auto& where = traced.where();
    std::vector<Frame> inner_first;
    auto addresses = traced.frames();
    for (size_t i = 1; i < addresses.size(); ++i) {  // 0 is inside Traced's constructor
        for (auto& f : resolve(addresses[i])) inner_first.push_back(std::move(f));
    }
    size_t start = inner_first.size();
    for (size_t i = 0; i < inner_first.size(); ++i) {
        if (inner_first[i].line == static_cast<int>(where.line()) &&
            same_file(inner_first[i].file, where.file_name())) {
            start = i;
            break;
        }
    }
    std::vector<Frame> out;
    if (start == inner_first.size()) {
        // No frame is known to be the throw site (a build without debug information): keep the stack
        // without the error type's own frames and add the recorded place as the innermost entry.
        size_t skip = 0;
        while (skip < inner_first.size() && inner_first[skip].function.find("Traced") != std::string::npos)
            ++skip;
        out.assign(inner_first.rbegin(), inner_first.rend() - static_cast<std::ptrdiff_t>(skip));
        out.push_back(Frame{where.file_name(), static_cast<int>(where.line()), where.function_name(), {}, 0});
    } else {
        out.assign(inner_first.rbegin(), inner_first.rend() - static_cast<std::ptrdiff_t>(start));
    }
    return out;
}

std::string frame_entry(const Frame& f) {
    std::string function = f.function.empty() ? "?" : f.function;
    if (function.size() > MAX_FUNCTION) function = function.substr(0, MAX_FUNCTION) + "…";
    if (!f.file.empty()) return fmt::format("  {}:{} в {}", f.file, f.line, function);
    return fmt::format("  {}+0x{:x} в {}", f.module.empty() ? "?" : f.module, f.offset, function);
}

std::string error_line(const ErrorInfo& info) {
    return info.message.empty() ? info.type : fmt::format("{}: {}", info.type, info.message);
}

}  // namespace

ErrorInfo inspect_error(const std::exception_ptr& error) {
    ErrorInfo info;
    if (!error) return info;
    Parts p = parts_of(error);
    info.type = std::move(p.type);
    info.message = std::move(p.message);
    if (p.traced) {
        info.frames = stack_of(*p.traced);
        for (auto it = info.frames.rbegin(); it != info.frames.rend(); ++it) {
            if (!it->file.empty()) {
                info.origin = *it;
                break;
            }
        }
    }
    return info;
}

std::exception_ptr earlier_error(const std::exception_ptr& error) {
    if (!error) return nullptr;
    return earlier_of(parts_of(error)).first;
}

std::vector<std::string> trace_entries(const std::exception_ptr& error) {
    // The chain, newest first, and how each error led to the next one.
    std::vector<std::pair<std::exception_ptr, bool>> chain;  // error, explicit cause of the one after it
    std::exception_ptr current = error;
    while (current && static_cast<int>(chain.size()) < MAX_CHAIN) {
        auto [next, is_cause] = earlier_of(parts_of(current));
        chain.emplace_back(current, is_cause);  // remembered on the later error, applied below
        current = std::move(next);
    }
    std::vector<std::string> entries;
    for (size_t i = chain.size(); i-- > 0;) {
        ErrorInfo info = inspect_error(chain[i].first);
        if (!info.frames.empty()) {
            entries.emplace_back(HEADING);
            for (const auto& f : info.frames) entries.push_back(frame_entry(f));
        }
        entries.push_back(error_line(info));
        if (i > 0) entries.emplace_back(chain[i - 1].second ? CAUSE_SEPARATOR : CONTEXT_SEPARATOR);
    }
    return entries;
}

std::string format_trace(const std::exception_ptr& error) {
    std::string out;
    for (const auto& entry : trace_entries(error)) {
        if (!out.empty()) out += '\n';
        out += entry;
    }
    return out;
}

}  // namespace kestrel::maintenance
