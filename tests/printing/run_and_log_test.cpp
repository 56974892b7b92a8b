/*
 * Runs real commands through run_and_log and checks the returned output, the log lines and the
 * exception text for a bad exit, a missing program or a time-out. The small helpers around it, for
 * quoting, window settings and program lookup, are tested on their own. The process tests need a
 * POSIX shell and its usual tools, and the time-out test also reads /proc.
 */
#include "printing/run_and_log.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "printing/engine_test_support.h"

namespace kestrel::printing {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ScopedOs;
using test::StandInPath;
using test::TempDir;

struct QuotingCase {
    std::vector<std::string> command;
    std::string text;
};

// An empty argument gets no quotes and leaves just its separating space, so {"x", ""} reads "x ".
// The text therefore cannot be relied on to rebuild the argument list.
TEST(CommandText, ArgumentsWithABlankAreQuoted) {
    const QuotingCase cases[] = {
        {{"lp", "-d", "Office", "-t", "T"}, "lp -d Office -t T"},
        {{"lp", "-t", "Фактура 12", "/tmp/a b.pdf"}, "lp -t \"Фактура 12\" \"/tmp/a b.pdf\""},
        {{"lp", "-o", "page-ranges=1 - 3"}, "lp -o \"page-ranges=1 - 3\""},
        {{"x", ""}, "x "},
    };
    for (const auto& c : cases) EXPECT_EQ(command_text(c.command), c.text);
}

TEST(RunAndLog, ReturnsOutputAndLogsCommandOutputAndErrors) {
    LogCapture log;
    // The last argument becomes $0 of the script, which ignores it; it is there to show quoting in
    // the log. The returned text keeps its blanks and newline, while the logged line is trimmed.
    auto out = run_and_log({"sh", "-c", "printf ' job 7 \\n'; printf 'warn\\n' >&2", "a b"});
    EXPECT_EQ(out, " job 7 \n");
    EXPECT_TRUE(log.has("Изпълнявам: sh -c \"printf ' job 7 \\n'; printf 'warn\\n' >&2\" \"a b\""));
    EXPECT_TRUE(log.has("stdout: job 7"));
    EXPECT_TRUE(log.has("stderr: warn"));
}

TEST(RunAndLog, SilentCommandLogsOnlyTheCommand) {
    LogCapture log;
    EXPECT_EQ(run_and_log({"true"}), "");
    // Comparing the whole list also proves that empty output adds no stdout or stderr line.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Изпълнявам: true"});
}

// The printf program repeats its format for each argument, so the five arguments give five pieces
// ending in a bar. A shell in between would have expanded $HOME and run id.
TEST(RunAndLog, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    TempDir dir;
    auto out = run_and_log({"printf", "%s|", "$HOME", "a;b", "`id`", "x y", "кирилица"});
    EXPECT_EQ(out, "$HOME|a;b|`id`|x y|кирилица|");
}

struct ExitCase {
    std::string script;
    std::string error;
};

// Error output wins over standard output, which is why "ignored" is missing from the first
// message. With neither, the message ends after the colon and blank.
TEST(RunAndLog, NonZeroExitRaisesWithErrorOutputElseOutput) {
    const ExitCase cases[] = {
        {"echo 'lp: No such queue' >&2; echo ignored; exit 1", "Печатът завърши с код 1: lp: No such queue"},
        {"echo '  only stdout  '; exit 3", "Печатът завърши с код 3: only stdout"},
        {"exit 2", "Печатът завърши с код 2: "},
    };
    for (const auto& c : cases) {
        try {
            run_and_log({"sh", "-c", c.script});
            ADD_FAILURE() << "no error for " << c.script;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(RunAndLog, MissingProgramRaisesTheSystemText) {
    try {
        run_and_log({"kestrel-no-such-program-here", "x"});
        FAIL() << "started a program that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Командата kestrel-no-such-program-here не може да се стартира: No such file or directory");
    }
}

// Gone, or a zombie that only waits for its new parent (outside this test) to collect it.
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and just tests whether the process exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    auto stat = app::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The program name stands in parentheses and may itself contain one, so the last closing
    // parenthesis is searched. In "12 (sh) Z 1" it is at index 6 and the state letter at index 8.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(RunAndLog, TimeOutKillsTheChildAndWhatItStarted) {
    TempDir dir;
    auto pids = dir.path() / "pids";
    // The program starts a helper of its own and waits; both must be gone after the time-out.
    std::string script = "sleep 60 & echo $$ $! > '" + pids.string() + "'; wait";
    try {
        // The limit must leave the shell time to write both process numbers, since the checks
        // below read them from the file.
        run_and_log({"sh", "-c", script}, 300ms);
        FAIL() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Командата sh не завърши за 0.3 с и беше спряна");
    }
    pid_t shell = 0, helper = 0;
    std::istringstream(kestrel::test::read_text(pids)) >> shell >> helper;
    // A failed read leaves 0, and kill with 0 addresses the test's own process group, which would
    // never count as gone.
    ASSERT_GT(shell, 0);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(process_gone(shell));
    // The helper is not this process's child, so its end may show a little later: it gets up to
    // 100 waits of 10 ms, about a second. The shell is a direct child and is checked at once.
    for (int i = 0; i < 100 && !process_gone(helper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(helper));
}

// A million bytes is more than a pipe normally holds. If standard output were read to its end
// first, the child would block on its full error pipe and neither side would go on.
TEST(RunAndLog, LargeOutputOnBothStreamsDoesNotBlock) {
    auto out =
        run_and_log({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero >&2"});
    EXPECT_EQ(out.size(), 1000000u);
}

TEST(RunAndLog, StandInProgramOnThePathIsFound) {
    StandInPath path;
    path.add("lp", "echo \"request id is Q-1 (1 file(s))\"\n");
    EXPECT_EQ(run_and_log({"lp"}), "request id is Q-1 (1 file(s))\n");
}

TEST(HiddenWindow, WindowsGetsHiddenStartupSettingsOthersNone) {
    EXPECT_EQ(_hidden_window(), std::nullopt);
    // Pretends to be Windows until the end of the test, so the check for other systems has to come
    // before it.
    ScopedOs windows(app::Os::Windows);
    // STARTF_USESHOWWINDOW, SW_HIDE, CREATE_NO_WINDOW
    EXPECT_EQ(_hidden_window(), (HiddenWindow{0x1, 0, 0x08000000}));
}

// The plain text file lies in the same searched folder as the script, so its missing execute
// permission is what rules it out.
TEST(FindProgram, SearchesThePathForExecutableFiles) {
    StandInPath path;
    auto script = path.add("kestrel-stand-in", "exit 0\n");
    kestrel::test::write_text(path.dir() / "not-executable", "x");
    EXPECT_EQ(find_program("kestrel-stand-in"), app::path_text(script));
    EXPECT_EQ(find_program("not-executable"), std::nullopt);
    EXPECT_EQ(find_program("kestrel-no-such-program"), std::nullopt);
    EXPECT_EQ(find_program(app::path_text(script)), std::nullopt);  // a path is not searched
}

}  // namespace
}  // namespace kestrel::printing
