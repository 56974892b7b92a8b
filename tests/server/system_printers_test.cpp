/*
 * Checks the system printer list by both of its routes: the output of lpstat commands, and libcups
 * against a real queue. The command tests switch the library off and point PATH at a directory
 * with a scripted lpstat or with nothing in it. The last test creates a queue, finds it through
 * the library, then switches to the commands and expects the same port. The library switch
 * outlives a single call, so whatever turns it off has to turn it on again.
 */
#include "server/system_printers.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// A stand-in lpstat on PATH that answers each of the three commands from files and notes every call.
class FakeLpstat {
public:
    // The script calls /bin/cat by its full path because PATH will hold just this directory. It
    // ends with status 1 even after a full answer, so the listing has to use the output whatever
    // the exit status.
    FakeLpstat(const std::string& a, const std::string& d, const std::string& v) {
        write_text(dir.path() / "a.txt", a);
        write_text(dir.path() / "d.txt", d);
        write_text(dir.path() / "v.txt", v);
        auto script = dir.path() / "lpstat";
        write_text(script, "#!/bin/sh\necho \"$1\" >> '" + (dir.path() / "calls").string() + "'\n"
                           "case \"$1\" in -a) /bin/cat '" + (dir.path() / "a.txt").string() + "';;"
                           " -d) /bin/cat '" + (dir.path() / "d.txt").string() + "';;"
                           " -v) /bin/cat '" + (dir.path() / "v.txt").string() + "';; esac\nexit 1\n");
        ::chmod(script.c_str(), 0755);
    }
    std::string calls() const { return test::read_text(dir.path() / "calls"); }
    TempDir dir;
};

class LpstatListing : public ::testing::Test {
protected:
    void SetUp() override { set_cups_library_enabled(false); }
    void TearDown() override { set_cups_library_enabled(true); }
};

TEST_F(LpstatListing, ReadsQueuesDefaultAndDeviceUris) {
    // The blank line, the third queue without "accepting" and the stray last line are there on
    // purpose: a queue needs just its first word, and lines of no known form are passed over.
    FakeLpstat fake("Zebra accepting requests since Mon\n\nOffice accepting requests since Mon\nLabel x\n",
                    "system default destination: Office\n",
                    "device for Zebra: socket://10.0.0.5:9100\ndevice for Office: ipp://office.local/ipp/print\n"
                    "something else\n");
    ScopedEnv path("PATH", fake.dir.path().string());
    auto list = list_system_printers();
    // Order follows the -a answer. Label has no device line, so its info falls back to "Available"
    // and its port stays empty.
    std::vector<SystemPrinter> expected{
        {"Zebra", false, "socket://10.0.0.5:9100", "socket://10.0.0.5:9100", ""},
        {"Office", true, "ipp://office.local/ipp/print", "ipp://office.local/ipp/print", ""},
        {"Label", false, "Available", "", ""},
    };
    EXPECT_EQ(list, expected);
    EXPECT_EQ(fake.calls(), "-a\n-d\n-v\n");
}

TEST_F(LpstatListing, NoDefaultWhenTheAnswerHasNoColon) {
    FakeLpstat fake("Zebra accepting\n", "no system default destination\n", "");
    ScopedEnv path("PATH", fake.dir.path().string());
    auto list = list_system_printers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].is_default);
}

TEST_F(LpstatListing, WithoutLpstatTheListIsEmptyAndNothingRuns) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_TRUE(list_system_printers().empty());
}

}  // namespace
}  // namespace kestrel::server

namespace kestrel::server {
namespace {

// The queues of the real CUPS server, read through libcups.
TEST(CupsListing, ShowsARealQueueWithItsDeviceAndState) {
    KESTREL_REQUIRE_PEER(test::cups_missing());
    if (!cups_library_available()) GTEST_SKIP() << "built without libcups";
    test::CupsQueue queue("socket://127.0.0.1:9", "raw");
    ASSERT_TRUE(queue.ok()) << queue.error();
    auto list = list_system_printers();
    // Searched by name, since the real server may have other queues as well.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.name == queue.name(); });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->port, "socket://127.0.0.1:9");
    EXPECT_EQ(it->info.rfind("socket://127.0.0.1:9 (Status: ", 0), 0u) << it->info;
    // The lpstat path sees the same queue the same way.
    set_cups_library_enabled(false);
    auto by_commands = list_system_printers();
    // Switched back before the assertions: a failed ASSERT leaves the test at once and would keep
    // the library off for later tests.
    set_cups_library_enabled(true);
    auto same = std::find_if(by_commands.begin(), by_commands.end(), [&](const auto& p) { return p.name == queue.name(); });
    ASSERT_NE(same, by_commands.end());
    EXPECT_EQ(same->port, "socket://127.0.0.1:9");
}

}  // namespace
}  // namespace kestrel::server
