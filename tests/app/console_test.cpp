// The real program in console mode, as a user starts it from a terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/jobs.h"
#include "app/sqlite.h"
#include "support/test_support.h"

namespace kestrel::test {
namespace {

class ConsoleMode : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env(int port) {
        return {{"XDG_CONFIG_HOME", home.path().string()},
                {"KESTREL_PORT", std::to_string(port)},
                {"KESTREL_HOST", "127.0.0.1"},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }
    std::string log() { return read_text(home.path() / "velmo-kestrel" / "kestrel.log"); }
    TempDir home;
};

TEST_F(ConsoleMode, ServesAndStopsOnInterruptWithinFiveSeconds) {
    for (int sig : {SIGINT, SIGTERM}) {
        int port = free_port();
        Child child({executable(), "--console"}, env(port));
        ASSERT_TRUE(wait_for_port(port)) << child.output();
        EXPECT_EQ(http_get(port, "/status?x=1").body,
                  R"({"app": "Velmo Kestrel", "version": "2.1.0", "running": true})");
        auto asked = std::chrono::steady_clock::now();
        child.signal(sig);
        auto status = child.wait(5000);
        ASSERT_TRUE(status) << "still running 5 s after signal " << sig;
        EXPECT_EQ(*status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
        EXPECT_NE(log().find("Сървърът е спрян"), std::string::npos) << log();
        EXPECT_NE(child.output().find("работи на ws://127.0.0.1:" + std::to_string(port)), std::string::npos);
    }
}

TEST_F(ConsoleMode, BusyPortEndsWithStatusZeroAndTheReasonInTheLog) {
    auto busy = listen_tcp("127.0.0.1", 0, 1);
    Child child({executable(), "--console"}, env(busy.port));
    auto status = child.wait(15000);
    ::close(busy.fd);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_NE(log().find("Сървърът не тръгна: [Errno 98]"), std::string::npos) << log();
}

TEST_F(ConsoleMode, PortThatIsNotANumberIsReportedAndTheDefaultUsed) {
    write_text(home.path() / "velmo-kestrel" / "config.json", R"({"port": 9100})");
    auto e = env(0);
    e["KESTREL_PORT"] = "x9";
    Child child({executable(), "--console"}, e);
    for (int i = 0; i < 100 && log().find("8765") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child.signal(SIGINT);
    child.wait(5000);
    EXPECT_NE(log().find("Неправилен порт x9 в KESTREL_PORT — ползва се 8765"), std::string::npos) << log();
}

TEST_F(ConsoleMode, RunningOutOfDescriptorsDoesNotStopTheListener) {
    int port = free_port();
    std::string command = "ulimit -n 64 && exec " + executable() + " --console";
    Child child({"/bin/bash", "-c", command}, env(port));
    ASSERT_TRUE(wait_for_port(port)) << child.output();
    // Hold open more connections than the server has descriptors: accept fails with EMFILE meanwhile.
    std::vector<int> held;
    for (int i = 0; i < 120; ++i) {
        int fd = connect_to("127.0.0.1", port);
        if (fd >= 0) held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : held) ::close(fd);
    EXPECT_NE(child.output().find("Неуспешно приемане на връзка"), std::string::npos) << "no EMFILE seen";
    // Once descriptors are free again, new clients are served.
    HttpReply r;
    for (int i = 0; i < 100 && r.status != 200; ++i) {
        r = http_get(port, "/status");
        if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, 200) << child.output();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(5000), 0);
}

// A second start on the same data folder, console or tray, touches nothing the first copy owns: no log
// line or rotation, no sweep of its live jobs; it says why and ends non-zero. Once the first
// copy has ended, the folder is free again.
TEST_F(ConsoleMode, ASecondCopyOnTheSameDataFolderTouchesNothingAndEndsNonZero) {
    int port = free_port();
    Child first({executable(), "--console"}, env(port));
    ASSERT_TRUE(wait_for_port(port)) << first.output();
    fs::path folder = home.path() / "velmo-kestrel";
    std::int64_t live;
    {
        app::JobStore store(folder / "jobs.sqlite");
        live = store.create({{"printer", "Laser"}, {"state", "printing"}}).id;
    }
    const std::string log_before = log();

    std::vector<int> second_ports;
    for (auto mode : {std::vector<std::string>{"--console"}, std::vector<std::string>{"--background"}}) {
        int second_port = free_port();
        second_ports.push_back(second_port);
        std::vector<std::string> argv{executable()};
        argv.insert(argv.end(), mode.begin(), mode.end());
        Child second(argv, env(second_port));
        auto status = second.wait(5000);
        ASSERT_TRUE(status) << mode[0] << ": still running";
        EXPECT_NE(*status, 0) << mode[0];
        EXPECT_NE(second.output().find("Друго копие на Velmo Kestrel вече работи с папката с данни " +
                                       folder.string()),
                  std::string::npos)
            << second.output();
    }
    // The first copy goes on logging (its printer probes); the second copies added nothing to the
    // log and rotated nothing.
    const std::string log_after = log();
    ASSERT_EQ(log_after.substr(0, log_before.size()), log_before);
    const std::string added = log_after.substr(log_before.size());
    for (int second_port : second_ports)
        EXPECT_EQ(added.find(":" + std::to_string(second_port)), std::string::npos) << added;
    EXPECT_EQ(added.find("Сървърът не тръгна"), std::string::npos) << added;
    EXPECT_FALSE(fs::exists(folder / "kestrel.log.1"));
    {
        // Read without a JobStore, whose opening would sweep the job itself.
        app::sqlite::Database db(folder / "jobs.sqlite");
        auto row = db.prepare("SELECT state FROM jobs WHERE id = ?1");
        row.bind(1, live);
        ASSERT_TRUE(row.step());
        EXPECT_EQ(row.text(0), "printing") << "the live job was swept";
    }

    first.signal(SIGINT);
    ASSERT_EQ(first.wait(5000), 0);
    Child next({executable(), "--console"}, env(port));
    EXPECT_TRUE(wait_for_port(port)) << next.output();
    next.signal(SIGINT);
    EXPECT_EQ(next.wait(5000), 0);
}

}  // namespace
}  // namespace kestrel::test
