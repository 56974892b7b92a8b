/*
 * Checks the guard that lets one copy of the program run per user: the first acquire() wins, a
 * later one fails and wakes the winner through its activated signal. Both copies live in this
 * process and thread, so the tests run the event loop with wait() before the first can hear the
 * second. Each test takes a fresh id, which keeps it apart from other runs and from a real copy.
 */
#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QSignalSpy>

namespace kestrel::desktop {
namespace {

std::string unique_id() {
    return "kestrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
}

TEST(SingleInstance, TheGuardNameIsPerUserAndFileSafe) {
    EXPECT_EQ(guard_name("velmo-kestrel", "ivan"), QString("velmo-kestrel-ivan"));
    EXPECT_EQ(guard_name("velmo-kestrel", ""), QString("velmo-kestrel-user"));
    // One underscore per character, not per UTF-8 byte: the backslash, 4 letters, the space and 6
    // letters make 12.
    EXPECT_EQ(guard_name("velmo-kestrel", "DOMAIN\\Иван Петров"),
              QString("velmo-kestrel-DOMAIN____________"));
    EXPECT_EQ(guard_name("velmo-kestrel", "a.b_c-d"), QString("velmo-kestrel-a.b_c-d"));
}

TEST(SingleInstance, ASecondCopyWakesTheFirstAndGivesWay) {
    std::string id = unique_id();
    SingleInstance first(id);
    ASSERT_TRUE(first.acquire());
    QSignalSpy activated(&first, &SingleInstance::activated);
    SingleInstance second(id);
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(activated.wait(2000));
    EXPECT_TRUE(SingleInstance(id).wake_running());
    EXPECT_FALSE(SingleInstance(unique_id()).wake_running());  // nobody listens there
}

TEST(SingleInstance, AStaleSocketFileIsTakenOver) {
    std::string id = unique_id();
    QString name = guard_name(id, login_name());
    // A socket file nobody listens on, as a crashed copy leaves it.
    QString path = QDir::tempPath() + "/" + name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.toUtf8().constData());
    // bind() alone creates the file, and closing the descriptor does not remove it, so connecting
    // to it finds no listener.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));

    SingleInstance guard(id);
    guard.wait_ms = 100;
    EXPECT_TRUE(guard.acquire());
    QSignalSpy activated(&guard, &SingleInstance::activated);
    // A further copy must be turned away and heard, which shows that the guard really listens
    // after the takeover.
    SingleInstance again(id);
    EXPECT_FALSE(again.acquire());
    EXPECT_TRUE(activated.wait(2000));
}

}  // namespace
}  // namespace kestrel::desktop
