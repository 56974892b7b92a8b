/*
 * Checks how log records travel from the named loggers through a handler into LogBus, which stores
 * them for records() and announces them by a Qt signal. Most tests build a Fed, which hooks a bus
 * to the root logger, then log something and read the bus back. The ring and the threading tests
 * push records straight into a bus of their own. The remaining checks cover two free functions,
 * one deriving a record's source from its logger's name and one formatting its time.
 */
#include "desktop/log_bus.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <thread>

#include "app/logging.h"
#include "support/log_capture.h"

namespace kestrel::desktop {
namespace {

// Feeds a bus from the root logger for the scope.
struct Fed {
    // Declared before the handler, which keeps a pointer to it, so the bus is built first and
    // destroyed last.
    LogBus bus;
    std::shared_ptr<BusHandler> handler = std::make_shared<BusHandler>(&bus);
    // Read by the member initializer, before the constructor body lowers the level, so the
    // destructor can put the old one back.
    app::Level old = app::logger("kestrel").level();
    Fed() {
        app::logger().add_handler(handler);
        app::logger("kestrel").set_level(app::Level::info);
    }
    ~Fed() {
        app::logger().remove_handler(handler);
        app::logger("kestrel").set_level(old);
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : bus.records()) out.push_back(r.message);
        return out;
    }
};

// Only "kestrel." with its dot is cut off: "kestrelish" shares the letters but keeps its whole
// name.
TEST(LogBus, TheSourceIsTheNameBelowTheProgramsLogger) {
    struct Case {
        const char* logger;
        const char* source;
    } cases[] = {{"kestrel", ""},
                 {"kestrel.ipp", "ipp"},
                 {"kestrel.unhandled", "unhandled"},
                 {"qt.qpa", "qt.qpa"},
                 {"kestrelish", "kestrelish"}};
    for (const auto& c : cases) EXPECT_EQ(feed_source(c.logger), c.source) << c.logger;
}

TEST(LogBus, RecordsCarryTimeLevelThreadSourceAndMessage) {
    Fed fed;
    QSignalSpy spy(&fed.bus, &LogBus::record);
    app::set_thread_name("main");
    app::logger("kestrel.ipp").warning("Принтерът {} не отговаря", "P");
    auto records = fed.bus.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "WARNING");
    EXPECT_EQ(records[0].source, "ipp");
    EXPECT_EQ(records[0].thread, "main");
    EXPECT_EQ(records[0].message, "Принтерът P не отговаря");
    EXPECT_NEAR(records[0].time,
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                5);
    // The push happens on the bus's own thread, so the signal arrives directly and no event loop
    // has to run.
    EXPECT_EQ(spy.count(), 1);
}

TEST(LogBus, AnErrorWithAnExceptionCarriesItsTraceAfterALineBreak) {
    Fed fed;
    try {
        throw std::runtime_error("диск пълен");
    } catch (...) {
        app::logger("kestrel").exception("Запис не мина");
    }
    auto messages = fed.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Запис не мина\n", 0), 0u);
    EXPECT_NE(messages[0].find("диск пълен"), std::string::npos);
}

TEST(LogBus, TheRingKeepsTheLastFiveThousand) {
    LogBus bus;
    // Pushes 0 to 5000, one more than fits, so only "0" is dropped and "1" becomes the oldest.
    for (int i = 0; i < 5001; ++i) bus.push({double(i), "INFO", "t", "", std::to_string(i)});
    auto records = bus.records();
    ASSERT_EQ(records.size(), LogBus::BUFFER);
    EXPECT_EQ(bus.size(), LogBus::BUFFER);
    EXPECT_EQ(records.front().message, "1");
    EXPECT_EQ(records.back().message, "5000");
    bus.clear();
    EXPECT_TRUE(bus.records().empty());
    EXPECT_EQ(bus.size(), 0u);
}

TEST(LogBus, DebugModeLogsItsSwitchAndLetsDebugRecordsThrough) {
    Fed fed;
    app::logger("kestrel").debug("скрит");
    set_debug(true);
    app::logger("kestrel").debug("видим");
    set_debug(false);
    app::logger("kestrel").debug("пак скрит");
    app::logger("other").info("чужд, под WARNING");
    EXPECT_EQ(fed.messages(),
              (std::vector<std::string>{"Дебъг режим: ВКЛЮЧЕН", "видим", "Дебъг режим: изключен"}));
}

TEST(LogBus, RecordsFromOtherThreadsReachTheGuiThreadQueued) {
    LogBus bus;
    std::thread::id seen;
    QObject::connect(&bus, &LogBus::record, &bus, [&] { seen = std::this_thread::get_id(); });
    // Joining first proves that push() stores the record at once, while the slot still waits for
    // processEvents() on this thread.
    std::thread([&] { bus.push({1, "INFO", "probe", "", "x"}); }).join();
    EXPECT_EQ(bus.records().size(), 1u);
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(LogBus, FmtTimeShowsLocalTimeWithMilliseconds) {
    // 2024-03-15 local noon plus fractions; the fraction must survive floating-point rounding.
    std::tm local{};
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 15;
    local.tm_hour = 14;
    local.tm_min = 3;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    double base = static_cast<double>(std::mktime(&local));
    // Near 1.7e9 a double steps by about 2.4e-7, so the sum can land just under .045, where plain
    // truncation would give 044.
    EXPECT_EQ(fmt_time(base + 0.045), "14:03:07.045");
    EXPECT_EQ(fmt_time(base), "14:03:07.000");
    // Truncated, not rounded: 999.9 ms must not become 1000.
    EXPECT_EQ(fmt_time(base + 0.9999), "14:03:07.999");
}

}  // namespace
}  // namespace kestrel::desktop
