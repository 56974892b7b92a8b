/*
 * Turns log records into feed records and keeps the latest of them in a bounded ring. A logged
 * record enters through BusHandler::emit, is converted by feed_record and goes to LogBus::push,
 * which numbers it, stores it and then signals it. The bus lock guards the ring and the serial
 * counter, while the handler has its own lock for the bus pointer. Call detach before the bus is
 * destroyed, since the handler keeps a plain pointer.
 */
#include "desktop/log_bus.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/clock.h"

namespace kestrel::desktop {

std::string feed_source(const std::string& logger) {
    if (logger == "kestrel") return "";
    if (logger.rfind("kestrel.", 0) != 0) return logger;
    // Every "kestrel." goes, so kestrel.kestrel.x reads as x too.
    std::string out = logger;
    for (auto at = out.find("kestrel."); at != std::string::npos; at = out.find("kestrel.")) out.erase(at, 8);
    return out;
}

FeedRecord feed_record(const app::LogRecord& record) {
    FeedRecord out;
    out.time = std::chrono::duration<double>(record.time.time_since_epoch()).count();
    out.level = std::string(app::level_name(record.level));
    out.thread = record.thread;
    out.source = feed_source(record.logger);
    out.message = record.message;
    if (record.exception || !record.exc_text.empty()) {
        std::string trace =
            !record.exc_text.empty() ? record.exc_text : app::describe_exception(record.exception);
        out.message += '\n';
        out.message += trace;
    }
    return out;
}

LogBus::LogBus(QObject* parent) : QObject(parent) {
    qRegisterMetaType<kestrel::desktop::FeedRecord>();
}

void LogBus::push(FeedRecord record) {
    {
        std::lock_guard lock(mutex_);
        // Numbered under the same lock as the append, so ring order is serial order.
        record.serial = ++serial_;
        ring_.push_back(record);
        while (ring_.size() > BUFFER) ring_.pop_front();
    }
    // Emitted after the lock is released, so a directly connected slot can call records() or
    // clear() without deadlock.
    Q_EMIT this->record(record);
}

std::vector<FeedRecord> LogBus::records() const {
    std::lock_guard lock(mutex_);
    return {ring_.begin(), ring_.end()};
}

std::size_t LogBus::size() const {
    std::lock_guard lock(mutex_);
    return ring_.size();
}

std::uint64_t LogBus::clear() {
    std::lock_guard lock(mutex_);
    ring_.clear();
    // The counter is not reset, so an announcement still queued from before the clear carries a
    // serial no higher than this.
    return serial_;
}

BusHandler::BusHandler(LogBus* bus) : bus_(bus) {
    set_level(app::Level::debug);
}

void BusHandler::detach() {
    std::lock_guard lock(mutex_);
    bus_ = nullptr;
}

void BusHandler::emit(const app::LogRecord& record) {
    // The handler-error path of this logging system: a line on standard error, never an exception.
    try {
        FeedRecord feed = feed_record(record);
        // Held through push, so detach waits for a push under way and none starts after it
        // returns.
        std::lock_guard lock(mutex_);
        if (bus_) bus_->push(feed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "log bus: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "log bus: unknown error\n");
    }
}

void set_debug(bool enabled) {
    app::logger("kestrel").set_level(enabled ? app::Level::debug : app::Level::info);
    app::logger("kestrel").info("Дебъг режим: {}", enabled ? "ВКЛЮЧЕН" : "изключен");
}

std::string fmt_time(double ts) {
    // Whole microseconds first: ts * 1000 alone turns .045 into 44.999… milliseconds.
    long long micros = std::llround(ts * 1e6);
    // Both divisions round down, also before the epoch: -1 microsecond becomes -1 ms, then second
    // -1 with 999 ms, so millis stays within 0 to 999.
    long long millis_total = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    auto seconds =
        static_cast<std::time_t>(millis_total >= 0 ? millis_total / 1000 : -((-millis_total + 999) / 1000));
    long long millis = millis_total - static_cast<long long>(seconds) * 1000;
    std::tm local = app::local_time(seconds);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

}  // namespace kestrel::desktop
