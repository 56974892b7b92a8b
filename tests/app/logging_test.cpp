/*
 * Checks the log from the text of one record to the files on disk: the layout and escaping of
 * format_record, the records that reach a handler through named loggers, and the way
 * RotatingFileHandler splits and protects its file. The level tests change loggers that keep their
 * state between lookups, so they take their handler off again before reading what it collected.
 * The rotation tests write into a TempDir and let the handler go out of scope before they measure
 * the files.
 */
#include "app/logging.h"

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrel::app {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// Collects formatted lines; stands in for a real handler where only routing matters.
class ListHandler : public Handler {
public:
    // Copies, so a test can still read them after the logging call that made the record has
    // returned.
    std::vector<LogRecord> records;

protected:
    void emit(const LogRecord& r) override { records.push_back(r); }
};

TEST(LogFormat, LineHasTimeLevelPaddedAndMessage) {
    LogRecord r{"kestrel", Level::info, std::chrono::system_clock::now(), "Печат #17", nullptr, {}, "t"};
    // regex_match has to cover the whole text, so this also shows that neither the logger's name
    // nor a line end is added. INFO is padded to seven characters plus a space.
    EXPECT_TRUE(std::regex_match(format_record(r),
                                 std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] INFO    Печат #17)")));
    // CRITICAL has eight letters, more than the padding: it is not cut, and one space still
    // separates it from the message.
    r.level = Level::critical;
    EXPECT_NE(format_record(r).find("] CRITICAL Печат"), std::string::npos);
    r.level = Level::warning;
    r.exc_text = "std::runtime_error: x";
    EXPECT_NE(format_record(r).find("] WARNING Печат #17\nstd::runtime_error: x"), std::string::npos);
}

// Outside text inside a message cannot start a log line of its own; the exception's trace still can.
TEST(LogFormat, ControlCharactersOfAMessageAreEscaped) {
    // The doubled backslashes on the right stand for one written backslash. ASCII controls become
    // \r, \n or \xNN; U+0085 and U+2028, two and three bytes in UTF-8, are written by code point.
    // Tab and Cyrillic pass unchanged.
    struct {
        const char* message;
        const char* written;
    } cases[] = {
        {"a\r\n[2026-01-01 00:00:00] INFO    forged", "a\\r\\n[2026-01-01 00:00:00] INFO    forged"},
        {"bell\x07 esc\x1b[2J del\x7f", "bell\\x07 esc\\x1b[2J del\\x7f"},
        {"nel\xc2\x85 ls\xe2\x80\xa8", "nel\\u0085 ls\\u2028"},
        {"tab\tand кирилица", "tab\tand кирилица"},
    };
    for (auto& k : cases) {
        LogRecord r;
        r.level = Level::info;
        r.message = k.message;
        r.time = std::chrono::system_clock::now();
        std::string line = format_record(r);
        // The level field is 8 bytes wide, so the message starts right after it. find stops at the
        // real header, at byte 22, before the "INFO" inside the forged text.
        EXPECT_EQ(line.substr(line.find("INFO    ") + 8), k.written) << k.message;
    }
    LogRecord e;
    e.level = Level::error;
    e.message = "boom";
    e.exc_text = "Traceback:\n  frame";
    e.time = std::chrono::system_clock::now();
    EXPECT_NE(format_record(e).find("boom\nTraceback:\n  frame"), std::string::npos);
}

TEST(LogLevels, ProgramLoggerPassesItsOwnLevelLibrariesStopAtWarning) {
    // The handler sits on the root logger, so it receives what the named loggers let through.
    auto handler = std::make_shared<ListHandler>();
    logger().add_handler(handler);
    logger("kestrel").set_level(Level::debug);
    logger("kestrel.ipp").debug("ipp debug");
    logger("kestrel").debug("program debug");
    logger("somelib").debug("library debug");
    logger("somelib").info("library info");
    logger("somelib").warning("library warning");
    // The child "kestrel.ipp" has no level of its own here and must follow this change at its next
    // call.
    logger("kestrel").set_level(Level::info);
    logger("kestrel.ipp").debug("hidden again");
    logger().remove_handler(handler);
    std::vector<std::string> messages;
    for (auto& r : handler->records) messages.push_back(r.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"ipp debug", "program debug", "library warning"}));
}

TEST(LogLevels, ExceptionRecordsCarryTheError) {
    auto handler = std::make_shared<ListHandler>();
    logger("kestrel.test").add_handler(handler);
    try {
        throw std::runtime_error("повреда");
    } catch (...) {
        // Only a text is passed: the error is taken from the exception being handled, so the call
        // belongs inside the catch block.
        logger("kestrel.test").exception("on_event");
    }
    logger("kestrel.test").remove_handler(handler);
    ASSERT_EQ(handler->records.size(), 1u);
    EXPECT_EQ(handler->records[0].level, Level::error);
    EXPECT_NE(handler->records[0].exc_text.find("повреда"), std::string::npos);
}

// A record whose line in the file takes kPrefix + message_bytes + 1 bytes, the last one being the
// line end.
LogRecord record_of(size_t message_bytes) {
    return {"kestrel", Level::info, std::chrono::system_clock::now(), std::string(message_bytes, 'x'), nullptr, {}, ""};
}
constexpr size_t kPrefix = 30;  // "[YYYY-MM-DD HH:MM:SS] INFO    " is 30 bytes

TEST(Rotation, RecordThatWouldReachTheLimitOpensANewFile) {
    TempDir dir;
    auto path = dir.path() / "kestrel.log";
    write_text(path, std::string(990, 'o'));  // 10 bytes short of 1000
    {
        RotatingFileHandler h(path, 1000, 3);
        h.handle(record_of(100 - kPrefix - 1));  // exactly 100 bytes with its line end
    }
    // 990 + 100 would pass 1000, so the old content moves whole to .1 and the new file holds this
    // record alone. Bytes written before the handler opened the file count too.
    EXPECT_EQ(fs::file_size(dir.path() / "kestrel.log.1"), 990u);
    EXPECT_EQ(fs::file_size(path), 100u);
}

TEST(Rotation, RecordThatStaysBelowTheLimitIsAppended) {
    TempDir dir;
    auto path = dir.path() / "kestrel.log";
    write_text(path, std::string(900, 'o'));
    {
        RotatingFileHandler h(path, 1000, 3);
        h.handle(record_of(99 - kPrefix - 1));  // 999 bytes in all
    }
    EXPECT_FALSE(fs::exists(dir.path() / "kestrel.log.1"));
    EXPECT_EQ(fs::file_size(path), 999u);
}

TEST(Rotation, ManyRotationsKeepExactlyThreeCopies) {
    TempDir dir;
    auto path = dir.path() / "kestrel.log";
    {
        RotatingFileHandler h(path, 500, 3);
        // Each line takes 231 bytes: two make 462, a third would make 693. The 40 records
        // therefore need 19 rotations, far more than the three copies kept.
        for (int i = 0; i < 40; ++i) h.handle(record_of(200));
    }
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"kestrel.log", "kestrel.log.1", "kestrel.log.2", "kestrel.log.3"}));
}

// The log holds what was printed and for whom: it and its rotated copies are the owner's alone.
TEST(Rotation, LogAndItsCopiesArePrivate) {
    TempDir dir;
    auto path = dir.path() / "kestrel.log";
    {
        RotatingFileHandler h(path, 500, 3);
        // Ten records make four rotations, so the active file and all three copies are checked.
        for (int i = 0; i < 10; ++i) h.handle(record_of(200));
    }
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << e.path();
}

TEST(Rotation, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    auto path = dir.path() / "kestrel.log";
    {
        // 4000 lines of 331 bytes are about 1.3 MB, far below the limit: no rotation can carry
        // lines away from the file read below.
        auto h = std::make_shared<RotatingFileHandler>(path, 100'000'000, 3);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i)
                    h->handle({"kestrel", Level::info, std::chrono::system_clock::now(),
                               std::string(300, static_cast<char>('a' + t)), nullptr, {}, ""});
            });
        for (auto& th : threads) th.join();
    }
    std::istringstream in(read_text(path));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        std::string body = line.substr(kPrefix);
        // Each thread writes a single letter, so a line mixed from two threads differs from its
        // own first byte. The count of 8 × 500 lines catches lost or split ones.
        ASSERT_EQ(body, std::string(300, body[0]));
    }
    EXPECT_EQ(lines, 4000);
}

}  // namespace
}  // namespace kestrel::app
