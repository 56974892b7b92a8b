#pragma once
// The log feed of the debug window: the last BUFFER log records in memory, each announced as it comes.
//
// `push` runs on whichever thread logged (GUI, server loop, pool, probe, hot-folder threads); the ring
// is guarded by one lock, and the `record` signal reaches receivers on the GUI thread queued. A
// BusHandler on the root logger feeds the bus; it never lets a failure reach the code that logged.
#include <QObject>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/logging.h"

namespace kestrel::desktop {

// One log line as the debug window shows it.
struct FeedRecord {
    double time = 0;      // seconds since the Unix epoch
    std::string level;    // DEBUG, INFO, WARNING, ERROR or CRITICAL
    std::string thread;   // name of the thread that logged
    std::string source;   // "" for the program's logger, "ipp" for kestrel.ipp, full name for others
    std::string message;  // the message; with an error attached, a line break and its trace follow
    // Set by the bus: 1 for the first record it took, one more for each after. A window that has just
    // read the ring can tell a still-queued announcement of a record it already shows.
    std::uint64_t serial = 0;
};

// The feed record of a log record.
FeedRecord feed_record(const app::LogRecord& record);
// The logger's name relative to the program's logger "kestrel".
std::string feed_source(const std::string& logger);

class LogBus : public QObject {
    Q_OBJECT
  public:
    static constexpr std::size_t BUFFER = 5000;

    explicit LogBus(QObject* parent = nullptr);

    // Numbers the record, appends it to the ring (dropping the oldest beyond BUFFER), then emits
    // `record`. Any thread.
    void push(FeedRecord record);
    // The ring, oldest first.
    std::vector<FeedRecord> records() const;
    // How many records the ring holds (without copying them).
    std::size_t size() const;
    // Empties the ring; returns the serial of the last record taken so far (0 for none).
    std::uint64_t clear();

  Q_SIGNALS:
    void record(const kestrel::desktop::FeedRecord& record);

  private:
    mutable std::mutex mutex_;
    std::deque<FeedRecord> ring_;
    std::uint64_t serial_ = 0;
};

// A log handler at DEBUG that feeds one bus. Holds the bus weakly: records logged after the bus is gone
// are dropped.
class BusHandler : public app::Handler {
  public:
    explicit BusHandler(LogBus* bus);
    // Stops feeding (the bus is about to go).
    void detach();

  protected:
    void emit(const app::LogRecord& record) override;

  private:
    std::mutex mutex_;
    LogBus* bus_;
};

// The program's logger at DEBUG (on) or INFO (off), then the INFO line "Дебъг режим: ВКЛЮЧЕН|изключен".
void set_debug(bool enabled);

// Local time of ts as HH:MM:SS.mmm.
std::string fmt_time(double ts);

}  // namespace kestrel::desktop

Q_DECLARE_METATYPE(kestrel::desktop::FeedRecord)
