#include "maintenance/update_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/fsutil.h"
#include "app/platform.h"
#include "app/traced_error.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::maintenance {
namespace {

namespace fs = std::filesystem;

std::string script(const std::string& word) {
    return "#!/bin/sh\necho " + word + "\n";
}

// The output of running the program, or "" when it does not start.
std::string run(const fs::path& program) {
    std::string out;
    if (FILE* p = popen(("'" + program.string() + "' 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        if (pclose(p) != 0) return "";
    }
    return out;
}

TEST(UpdateInstallTest, DownloadNamesAndLeftoversFollowTheSystem) {
    struct Case {
        app::Os os;
        const char* executable;
        const char* download;
        std::vector<const char*> removed, kept;
    };
    std::vector<Case> cases = {
        {app::Os::Linux,
         "velmo-kestrel",
         "velmo-kestrel.new",
         {"velmo-kestrel.new", "velmo-kestrel.new.part"},
         {"velmo-kestrel", "velmo-kestrel.conf", "other.new"}},
        {app::Os::Windows,
         "Kestrel.exe",
         "Kestrel.new.exe",
         {"Kestrel.new.exe", "Kestrel.old.exe", "Kestrel.old-1766300000.exe"},
         {"Kestrel.exe", "Kestrel.old.txt", "Kestrel.dll"}},
    };
    for (const auto& c : cases) {
        test::ScopedOs os(c.os);
        test::TempDir dir;
        fs::path exe = dir.path() / c.executable;
        EXPECT_EQ(download_target(exe), dir.path() / c.download);
        for (auto* n : c.removed) app::write_file_atomic(dir.path() / n, "x");
        for (auto* n : c.kept) app::write_file_atomic(dir.path() / n, "x");
        remove_update_leftovers(exe);
        for (auto* n : c.removed) EXPECT_FALSE(fs::exists(dir.path() / n)) << n;
        for (auto* n : c.kept) EXPECT_TRUE(fs::exists(dir.path() / n)) << n;
    }
}

TEST(UpdateInstallTest, ReplacingPutsAnExecutableInPlaceAndAFailureKeepsTheOldOne) {
    test::TempDir dir;
    fs::path exe = dir.path() / "kestrel", download = download_target(exe);
    app::write_file_atomic(exe, script("old"));
    fs::permissions(exe, fs::perms(0755));
    app::write_file_atomic(download, script("new"));
    replace_executable(download, exe);
    EXPECT_EQ(run(exe), "new\n");
    EXPECT_FALSE(fs::exists(download));

    // The download vanished: nothing changes.
    EXPECT_THROW(replace_executable(download, exe), app::TracedError);
    EXPECT_EQ(run(exe), "new\n");
}

TEST(UpdateInstallTest, TheWindowsWayRenamesTheRunningFileAsideAndBackOnFailure) {
    test::ScopedOs os(app::Os::Windows);
    test::TempDir dir;
    fs::path exe = dir.path() / "Kestrel.exe", download = download_target(exe);
    app::write_file_atomic(exe, "old");
    app::write_file_atomic(download, "new");
    app::write_file_atomic(dir.path() / "Kestrel.old.exe", "older");
    replace_executable(download, exe);
    EXPECT_EQ(app::read_file(exe), "new");
    EXPECT_EQ(app::read_file(dir.path() / "Kestrel.old.exe"), "old");

    // The download is gone, so the second rename fails after the first moved the program aside.
    EXPECT_THROW(replace_executable(download, exe), app::TracedError);
    EXPECT_EQ(app::read_file(exe), "new");
}

// A process killed at any moment of the replacement leaves a program that starts: the old or the new.
TEST(UpdateInstallTest, AKillDuringTheReplacementLeavesAWorkingProgram) {
    test::TempDir dir;
    fs::path exe = dir.path() / "kestrel", download = download_target(exe);
    app::write_file_atomic(exe, script("old"));
    fs::permissions(exe, fs::perms(0755));
    for (int round = 0; round < 12; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Nothing may leave the child but _exit: it is a copy of the whole test program.
            try {
                for (int i = 0;; ++i) {
                    std::ofstream(download, std::ios::binary | std::ios::trunc)
                        << script(i % 2 ? "old" : "new");
                    replace_executable(download, exe);
                }
            } catch (...) {
            }
            _exit(3);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 700 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the replacement loop failed";
        std::string out = run(exe);
        EXPECT_TRUE(out == "old\n" || out == "new\n") << "round " << round << ": " << out;
    }
}

TEST(UpdateInstallTest, TheStartedProgramGetsItsArgumentsAndACleanedEnvironment) {
    test::TempDir dir;
    fs::path exe = dir.path() / "kestrel";
    app::write_file_atomic(
        exe, "#!/bin/sh\necho \"$@|${KESTREL_DROP_ME-unset}|${KESTREL_KEEP_ME-unset}\" > \"$0.out\"\n");
    fs::permissions(exe, fs::perms(0755));
    setenv("KESTREL_DROP_ME", "1", 1);
    setenv("KESTREL_KEEP_ME", "2", 1);
    start_detached(exe, {"--background", "--after-update"}, {"KESTREL_DROP_ME"});
    unsetenv("KESTREL_DROP_ME");
    unsetenv("KESTREL_KEEP_ME");
    fs::path out = dir.path() / "kestrel.out";
    for (int i = 0; i < 500 && !app::read_file(out).value_or("").ends_with("\n"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(app::read_file(out), "--background --after-update|unset|2\n");
    EXPECT_THROW(start_detached(dir.path() / "missing", {}, {}), app::TracedError);
}

}  // namespace
}  // namespace kestrel::maintenance
