#pragma once
// The program's logging: named loggers in a dotted hierarchy ("kestrel", "kestrel.ipp", ...) under one
// root, handlers on the root, levels as in the usual DEBUG..CRITICAL scale.
//
// A logger without its own level takes its parent's. A record that passes its logger's level goes to
// the handlers of that logger and of every ancestor, whatever the ancestors' levels; each handler then
// applies its own level. Every handler serialises its writes, so lines never interleave. Thread-safe.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrel::app {

// Lower-case names: windows.h defines ERROR (wingdi.h) and DEBUG is a common macro.
enum class Level : int { notset = 0, debug = 10, info = 20, warning = 30, error = 40, critical = 50 };
std::string_view level_name(Level level);

struct LogRecord {
    std::string logger;
    Level level = Level::info;
    std::chrono::system_clock::time_point time;
    std::string message;
    std::exception_ptr exception;  // set for records that carry an error
    std::string exc_text;          // the error's description and trace, lines without a final line end
    std::string thread;            // name of the thread that logged
};

// "[YYYY-MM-DD HH:MM:SS] LEVEL   message", then the trace on the following lines.
std::string format_record(const LogRecord& record);

class Handler {
public:
    virtual ~Handler() = default;
    void handle(const LogRecord& record);
    void set_level(Level level) { level_ = level; }
    Level level() const { return level_; }

protected:
    virtual void emit(const LogRecord& record) = 0;

private:
    std::atomic<Level> level_{Level::notset};
};

class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::FILE* stream) : stream_(stream) {}

protected:
    void emit(const LogRecord& record) override;

private:
    std::mutex mutex_;
    std::FILE* stream_;
};

// Appends UTF-8 lines to a file. Before a line is written, when the file's size plus the line's length
// would reach max_bytes, the file becomes .1, .1 becomes .2 ... and the copy beyond backup_count goes.
class RotatingFileHandler : public Handler {
public:
    // Throws std::runtime_error when the file cannot be opened.
    RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
    ~RotatingFileHandler() override;

protected:
    void emit(const LogRecord& record) override;

private:
    void rotate();
    std::mutex mutex_;
    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    std::FILE* file_ = nullptr;
};

class Logger {
public:
    explicit Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
    const std::string& name() const { return name_; }

    void set_level(Level level) { level_ = level; }
    Level level() const { return level_; }
    Level effective_level() const;
    bool enabled_for(Level level) const { return level >= effective_level(); }

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);

    void log(Level level, std::string message, std::exception_ptr error = nullptr);

    template <class... A>
    void debug(fmt::format_string<A...> f, A&&... a) { logf(Level::debug, f, std::forward<A>(a)...); }
    template <class... A>
    void info(fmt::format_string<A...> f, A&&... a) { logf(Level::info, f, std::forward<A>(a)...); }
    template <class... A>
    void warning(fmt::format_string<A...> f, A&&... a) { logf(Level::warning, f, std::forward<A>(a)...); }
    template <class... A>
    void error(fmt::format_string<A...> f, A&&... a) { logf(Level::error, f, std::forward<A>(a)...); }
    template <class... A>
    void critical(fmt::format_string<A...> f, A&&... a) { logf(Level::critical, f, std::forward<A>(a)...); }
    // ERROR with the error being handled now (call inside a catch block) and its trace.
    void exception(std::string message, std::exception_ptr error = std::current_exception()) {
        log(Level::error, std::move(message), error);
    }

private:
    template <class... A>
    void logf(Level level, fmt::format_string<A...> f, A&&... a) {
        if (enabled_for(level)) log(level, fmt::format(f, std::forward<A>(a)...));
    }
    std::string name_;
    Logger* parent_;
    std::atomic<Level> level_{Level::notset};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name, created on first use; "" is the root.
Logger& logger(std::string_view name = "");

// Describes an error for the log: by default its type and message; the error-reporting hooks install a
// formatter that adds where it was thrown.
using ExceptionFormatter = std::function<std::string(std::exception_ptr)>;
void set_exception_formatter(ExceptionFormatter formatter);
std::string describe_exception(std::exception_ptr error);
// The text of an error: what() of a std::exception, else "unknown error".
std::string error_text(std::exception_ptr error);
// A C++ type name as the compiler mangled it, in readable form.
std::string demangle(const char* name);

// Names the calling thread for log records (and the system, where it supports that).
void set_thread_name(const std::string& name);
std::string thread_name();

inline constexpr std::uintmax_t LOG_MAX_BYTES = 5'000'000;
inline constexpr int LOG_BACKUPS = 3;

}  // namespace kestrel::app
