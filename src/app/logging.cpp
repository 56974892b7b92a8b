/*
 * Turns log calls into lines on streams and files. Logger::log drops a record below the effective
 * level, otherwise builds it once and offers it to the handlers of the logger and its ancestors;
 * Handler::handle then applies the handler's own level before emit writes. Loggers come from a
 * mutex-guarded registry that creates parents before children. Rotation happens inside the file
 * handler's emit, under that handler's mutex. Errors are described through a replaceable
 * formatter, and each thread keeps its own name.
 */
#include "app/logging.h"

#include <cstring>
#include <ctime>
#include <map>
#include <typeinfo>

#include "app/clock.h"
#include "app/fsutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif
#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace kestrel::app {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

// Pads the level to seven characters so that messages line up: INFO gets three spaces of padding,
// while CRITICAL, at eight, is not cut and pushes its message one column right.
std::string format_record(const LogRecord& record) {
    const std::tm local = local_time(std::chrono::system_clock::to_time_t(record.time));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // One record is one line: whatever outside text a message carries cannot start a line of its own.
    std::string line =
        fmt::format("[{}] {:<7} {}", stamp, level_name(record.level), escape_controls(record.message));
    if (!record.exc_text.empty()) {
        line += '\n';
        line += record.exc_text;
    }
    return line;
}

void Handler::handle(const LogRecord& record) {
    if (record.level >= level_.load()) emit(record);
}

void StreamHandler::emit(const LogRecord& record) {
    std::string line = format_record(record) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    file_ = open_private_append(path_);
    if (!file_) throw std::runtime_error(fmt::format("{}: {}", path_text(path_), std::strerror(errno)));
}

RotatingFileHandler::~RotatingFileHandler() {
    if (file_) std::fclose(file_);
}

// Runs with mutex_ held by emit. Copies shift from the highest number down, so none overwrites one
// not yet moved: with three backups, .3 is removed, .2 becomes .3, .1 becomes .2 and the log
// becomes .1. With no backups the log is just removed. File-system errors land in ec instead of
// being thrown.
void RotatingFileHandler::rotate() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    auto copy = [&](int n) {
        auto p = path_;
        p += "." + std::to_string(n);
        return p;
    };
    std::filesystem::remove(copy(backup_count_), ec);
    for (int n = backup_count_ - 1; n >= 1; --n) {
        if (std::filesystem::exists(copy(n), ec)) std::filesystem::rename(copy(n), copy(n + 1), ec);
    }
    if (backup_count_ > 0)
        std::filesystem::rename(path_, copy(1), ec);
    else
        std::filesystem::remove(path_, ec);
    file_ = open_private_append(path_);
}

void RotatingFileHandler::emit(const LogRecord& record) {
    std::string line = format_record(record) + "\n";
    std::lock_guard lock(mutex_);
    if (file_ && max_bytes_ > 0) {
        // An append stream need not report the end of the file as its position before the first
        // write, so the seek is what makes ftell give the size.
        std::fseek(file_, 0, SEEK_END);
        long size = std::ftell(file_);
        // A failed ftell returns -1, which the cast would turn into a huge size. With a limit of
        // 5000000, a file of 4999900 bytes and a line of 100 reach it exactly and rotate first.
        if (size >= 0 && static_cast<std::uintmax_t>(size) + line.size() >= max_bytes_) rotate();
    }
    if (!file_) return;  // a lost log line must not stop the program
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

// The nearest set level wins: with "kestrel" at INFO and "kestrel.ipp" unset, the latter yields
// INFO even if the root is at WARNING.
Level Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent_) {
        Level v = l->level_.load();
        if (v != Level::notset) return v;
    }
    return Level::notset;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

void Logger::log(Level level, std::string message, std::exception_ptr error) {
    // logf has already checked this to save the formatting, but direct callers such as exception()
    // arrive here unchecked.
    if (!enabled_for(level)) return;
    LogRecord record{name_, level, std::chrono::system_clock::now(), std::move(message), error, {}, thread_name()};
    if (error) record.exc_text = describe_exception(error);
    for (Logger* l = this; l; l = l->parent_) {
        // The list is copied so that handlers run without the logger's lock and may themselves
        // change it; the shared pointers keep a handler alive if it is removed meanwhile.
        std::vector<std::shared_ptr<Handler>> handlers;
        {
            std::lock_guard lock(l->mutex_);
            handlers = l->handlers_;
        }
        for (auto& h : handlers) {
            try {
                h->handle(record);
            } catch (...) {
                // A failing handler must never take the caller down with it.
            }
        }
    }
}

namespace {
using LoggerMap = std::map<std::string, std::unique_ptr<Logger>, std::less<>>;

// Finds or creates the logger and its ancestors; the registry's lock is held by the caller.
Logger* find_or_create(LoggerMap& loggers, std::string_view name) {
    if (auto it = loggers.find(name); it != loggers.end()) return it->second.get();
    Logger* parent = nullptr;
    if (!name.empty()) {
        auto dot = name.rfind('.');
        // Asking for "kestrel.ipp" first makes "", then "kestrel", then the logger itself. The
        // empty name ends the recursion and is the only one with a null parent.
        parent = find_or_create(loggers, dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot));
    }
    auto created = std::make_unique<Logger>(std::string(name), parent);
    if (name.empty()) created->set_level(Level::warning);
    Logger* raw = created.get();
    loggers.emplace(std::string(name), std::move(created));
    return raw;
}
}  // namespace

// The loggers are never destroyed: threads nobody joins (printer probes, a server thread given up at
// quit) may still log while the process exits and its statics go.
Logger& logger(std::string_view name) {
    static auto* mutex = new std::mutex;
    static auto* loggers = new LoggerMap;
    std::lock_guard lock(*mutex);
    return *find_or_create(*loggers, name);
}

namespace {
std::mutex g_formatter_mutex;
// Held by reference to a heap object, so no destructor runs for it at exit.
ExceptionFormatter& g_formatter = *new ExceptionFormatter;  // outlives the statics, as the loggers do

thread_local std::string t_thread_name;
}  // namespace

void set_exception_formatter(ExceptionFormatter formatter) {
    std::lock_guard lock(g_formatter_mutex);
    g_formatter = std::move(formatter);
}

std::string demangle(const char* name) {
    if (!name) return {};
#if defined(__GNUG__)
    int status = 0;
    // The returned buffer comes from malloc, hence std::free; on failure the mangled name is
    // returned as it is.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && d) {
        std::string out(d);
        std::free(d);
        return out;
    }
#endif
    return name;
}

std::string error_text(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string describe_exception(std::exception_ptr error) {
    if (!error) return {};
    ExceptionFormatter formatter;
    {
        std::lock_guard lock(g_formatter_mutex);
        // Copied so that the formatter runs outside the lock and a slow one does not block other
        // threads.
        formatter = g_formatter;
    }
    if (formatter) return formatter(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fmt::format("{}: {}", demangle(typeid(e).name()), e.what());
    } catch (...) {
        return "unknown error";
    }
}

void set_thread_name(const std::string& name) {
    t_thread_name = name;
#if defined(__linux__)
    // Linux accepts at most 15 bytes plus the terminator and rejects longer names outright; log
    // records still carry the full name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

std::string thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    return "MainThread";
}

}  // namespace kestrel::app
