/*
 * Gives tests two scope guards that change global state and put it back: one collects log records,
 * the other sets the current operating system. Both save the old value on construction and restore
 * it on destruction, so nested guards must end in reverse order.
 */
#pragma once
// Log lines of the program logger and its children ("kestrel", "kestrel.ipp", ...) at DEBUG for the
// scope, and a chosen operating system for the scope.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/logging.h"
#include "app/platform.h"

namespace kestrel::test {

class LogCapture {
  public:
    LogCapture() : handler_(std::make_shared<List>()), old_level_(app::logger("kestrel").level()) {
        // The constructor's initializer list has already saved the old level by now.
        app::logger("kestrel").set_level(app::Level::debug);
        app::logger("kestrel").add_handler(handler_);
    }
    ~LogCapture() {
        app::logger("kestrel").remove_handler(handler_);
        app::logger("kestrel").set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<app::LogRecord> records() const {
        // emit() may run on another thread, so the list is copied under its lock.
        std::lock_guard lock(handler_->mutex);
        return handler_->records;
    }
    std::vector<std::string> messages(const std::string& logger = "") const {
        std::vector<std::string> out;
        // Names must match exactly: "kestrel" leaves out "kestrel.ipp".
        for (auto& r : records())
            if (logger.empty() || r.logger == logger) out.push_back(r.message);
        return out;
    }
    bool has(const std::string& message) const {
        // Compares whole messages, not parts of them.
        for (auto& m : messages())
            if (m == message) return true;
        return false;
    }

  private:
    struct List : app::Handler {
        std::mutex mutex;
        std::vector<app::LogRecord> records;
        void emit(const app::LogRecord& r) override {
            std::lock_guard lock(mutex);
            records.push_back(r);
        }
    };
    std::shared_ptr<List> handler_;
    app::Level old_level_;
};

class ScopedOs {
  public:
    // old_ is initialized before the body changes the system.
    explicit ScopedOs(app::Os os) : old_(app::current_os()) { app::set_current_os(os); }
    ~ScopedOs() { app::set_current_os(old_); }
    ScopedOs(const ScopedOs&) = delete;
    ScopedOs& operator=(const ScopedOs&) = delete;

  private:
    app::Os old_;
};

}  // namespace kestrel::test
