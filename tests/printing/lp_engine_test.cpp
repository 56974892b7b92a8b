/*
 * Follows a print job from its options to a finished lp run. The options become "-o" values, the
 * values become part of a full argument list, and the list is run to get a job number from what lp
 * prints. The first steps are checked as plain functions against tables of input and expected
 * result. The last tests start a shell script that stands in for lp, so they also cover how
 * arguments are passed, the log line, and the error raised on a failing exit code.
 */
#include "printing/lp_engine.h"

#include <gtest/gtest.h>

#include "printing/engine_test_support.h"

namespace kestrel::printing {
namespace {

using test::LogCapture;
using test::StandInPath;
using test::TempDir;
using Args = std::vector<std::string>;

// With no arguments this gives the options behind the expected values "portrait" and
// "fit-to-page", so a table row needs to change only the setting it is about.
PrintOptions opts(std::string orientation = "vertical", int copies = 1, std::string scale = "fit") {
    PrintOptions o;
    o.orientation = std::move(orientation);
    o.copies = copies;
    o.scale = std::move(scale);
    return o;
}

// "-o" before every value.
Args o_pairs(const Args& values) {
    // Each value becomes two arguments, so {"raw"} turns into {"-o", "raw"}. The tables can then
    // list values alone.
    Args out;
    for (const auto& v : values) {
        out.push_back("-o");
        out.push_back(v);
    }
    return out;
}

struct OptionCase {
    const char* what;
    PrintOptions options;
    bool raw;
    Args values;  // each preceded by "-o"
};

// Takes the options by value, changes that copy and returns it, so a table row can be written as
// one expression.
PrintOptions with(PrintOptions o, auto&& change) {
    change(o);
    return o;
}

// Whole vectors are compared, so the order counts: orientation, paper, scaling, margins, pages,
// sides, colour. The copies of the first row appear in no value, because _lp_command passes them
// with "-n". An unknown paper or blank pages add nothing. Blanks and tabs inside pages are
// dropped, so the text stays one value and cannot split into further options.
TEST(LpOptions, EveryOptionInItsPlace) {
    const OptionCase cases[] = {
        {"all options",
         with(opts("horizontal", 2),
              [](auto& o) {
                  o.paper = "a4";
                  // Margins are given in millimetres and passed in points, cut down to whole
                  // numbers: 10 * 72 / 25.4 = 28.3 gives 28, and the 5.5 in a later row gives 15.6
                  // and so 15, not 16. They go out with "fit" and "fill" but not with "none", and
                  // zero adds no page-* value.
                  o.margins_mm = 10;
                  o.pages = "1-2";
                  o.duplex = "long";
                  o.color = "mono";
              }),
         false,
         {"landscape", "media=A4", "fit-to-page", "page-left=28", "page-right=28", "page-top=28",
          "page-bottom=28", "page-ranges=1-2", "sides=two-sided-long-edge", "print-color-mode=monochrome"}},
        {"defaults", opts(), false, {"portrait", "fit-to-page"}},
        {"auto orientation", opts("auto"), false, {"fit-to-page"}},
        {"letter",
         with(opts(), [](auto& o) { o.paper = " letter "; }),
         false,
         {"portrait", "media=Letter", "fit-to-page"}},
        {"legal",
         with(opts(), [](auto& o) { o.paper = "LEGAL"; }),
         false,
         {"portrait", "media=Legal", "fit-to-page"}},
        {"a6", with(opts(), [](auto& o) { o.paper = "a6"; }), false, {"portrait", "media=A6", "fit-to-page"}},
        {"custom size",
         with(opts(), [](auto& o) { o.paper = "100x150"; }),
         false,
         {"portrait", "media=Custom.100x150mm", "fit-to-page"}},
        {"custom fraction",
         with(opts(), [](auto& o) { o.paper = "57.5 x 40 mm"; }),
         false,
         {"portrait", "media=Custom.57.5x40mm", "fit-to-page"}},
        {"unknown paper",
         with(opts(), [](auto& o) { o.paper = "Tabloid"; }),
         false,
         {"portrait", "fit-to-page"}},
        {"scale none ignores margins",
         with(opts("vertical", 1, "none"), [](auto& o) { o.margins_mm = 10; }),
         false,
         {"portrait", "print-scaling=none"}},
        {"shrink", opts("vertical", 1, "shrink"), false, {"portrait", "print-scaling=auto-fit"}},
        {"fill with margins",
         with(opts("vertical", 1, "fill"), [](auto& o) { o.margins_mm = 5.5; }),
         false,
         {"portrait", "print-scaling=fill", "page-left=15", "page-right=15", "page-top=15",
          "page-bottom=15"}},
        {"zero margins", with(opts(), [](auto& o) { o.margins_mm = 0; }), false, {"portrait", "fit-to-page"}},
        {"pages without blanks",
         with(opts(), [](auto& o) { o.pages = "1 - 3, 5"; }),
         false,
         {"portrait", "fit-to-page", "page-ranges=1-3,5"}},
        {"pages cannot carry other options",
         with(opts(), [](auto& o) { o.pages = "1\tjob-sheets=secret copies=99"; }),
         false,
         {"portrait", "fit-to-page", "page-ranges=1job-sheets=secretcopies=99"}},
        {"blank pages", with(opts(), [](auto& o) { o.pages = "  "; }), false, {"portrait", "fit-to-page"}},
        {"one-sided and colour",
         with(opts(),
              [](auto& o) {
                  // "none" is a real setting and yields sides=one-sided, while an unset duplex
                  // yields nothing. Colour differs: "color" adds no value, and only "mono" does.
                  o.duplex = "none";
                  o.color = "color";
              }),
         false,
         {"portrait", "fit-to-page", "sides=one-sided"}},
        {"short edge",
         with(opts(), [](auto& o) { o.duplex = "short"; }),
         false,
         {"portrait", "fit-to-page", "sides=two-sided-short-edge"}},
        {"raw ignores the rest", with(opts("horizontal", 3), [](auto& o) { o.paper = "A4"; }), true, {"raw"}},
    };
    for (const auto& c : cases) EXPECT_EQ(_lp_options(c.options, c.raw), o_pairs(c.values)) << c.what;
}

// Fixes the order of the whole command: queue, title, the "-o" pairs, the copies and then the
// file.
TEST(LpCommand, TitleCutCopiesAndFileLast) {
    auto all = with(opts("horizontal", 2), [](auto& o) {
        o.paper = "a4";
        o.margins_mm = 10;
        o.pages = "1-2";
        o.duplex = "long";
        o.color = "mono";
    });
    EXPECT_EQ(_lp_command("/tmp/f.pdf", "Office", all, "T", false), (Args{"lp",
                                                                          "-d",
                                                                          "Office",
                                                                          "-t",
                                                                          "T",
                                                                          "-o",
                                                                          "landscape",
                                                                          "-o",
                                                                          "media=A4",
                                                                          "-o",
                                                                          "fit-to-page",
                                                                          "-o",
                                                                          "page-left=28",
                                                                          "-o",
                                                                          "page-right=28",
                                                                          "-o",
                                                                          "page-top=28",
                                                                          "-o",
                                                                          "page-bottom=28",
                                                                          "-o",
                                                                          "page-ranges=1-2",
                                                                          "-o",
                                                                          "sides=two-sided-long-edge",
                                                                          "-o",
                                                                          "print-color-mode=monochrome",
                                                                          "-n",
                                                                          "2",
                                                                          "/tmp/f.pdf"}));
    // In raw mode the orientation gives way to the single value "raw", but the copies are still
    // passed with "-n".
    EXPECT_EQ(_lp_command("/tmp/l.zpl", "Zebra", opts("vertical", 3), "Етикет", true),
              (Args{"lp", "-d", "Zebra", "-t", "Етикет", "-o", "raw", "-n", "3", "/tmp/l.zpl"}));
    // Zero copies leave "-n" out altogether, so lp is not asked for "-n 0".
    EXPECT_EQ(_lp_command("f", "Q", opts("vertical", 0), "T", true),
              (Args{"lp", "-d", "Q", "-t", "T", "-o", "raw", "f"}));
    // 100 characters, counted as characters and not bytes.
    std::string title;
    // The letter takes two bytes in UTF-8, so the title is 120 characters but 240 bytes. The cut
    // to 100 characters must therefore keep 200 bytes; a cut at 100 bytes would keep only 50
    // letters.
    for (int i = 0; i < 120; ++i) title += "ж";
    auto command = _lp_command("f", "Q", opts(), title, false);
    // Index 4 is the title, after "lp", "-d", "Q" and "-t".
    EXPECT_EQ(command[4], title.substr(0, 200));
}

// An empty job means that no number could be read from the output, which is a normal result and
// not an error.
struct JobNumberCase {
    const char* output;
    std::optional<int> job;
};

// The queue name may itself hold dashes and digits, so the number is taken after the last dash of
// the id: "Q-2x-15" gives 15. Reading stops at the first character that is not a digit, so
// "Q-12abc" gives 12. With two ids in the output the first one counts, and a number too large for
// an int gives no job.
TEST(LpJobNumber, DigitsAfterTheLastDashOfTheRequestId) {
    const JobNumberCase cases[] = {
        {"request id is Office-Laser-42 (1 file(s))\n", 42},
        {"request id is Office-7 (1 file(s))", 7},
        {"lp: warning\nrequest id is Q-2x-15 (1 file(s))", 15},
        {"request id is Kestrel-Q-1-9-123 (1 file(s))", 123},
        {"request id is Q-12abc", 12},
        {"request id is Q- (1 file(s))", std::nullopt},
        {"request id is Office", std::nullopt},
        {"no job here", std::nullopt},
        {"", std::nullopt},
        {"request id is A-1 and request id is B-2", 1},
        {"request id is Q-99999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(_lp_job_number(c.output), c.job) << c.output;
}

// The first three Cyrillic letters take six bytes, and none may be cut in half. A limit beyond the
// end returns the text as it is.
TEST(LpCommand, FirstCharsCountsCodePoints) {
    EXPECT_EQ(first_chars("Фактура 12", 3), "Фак");
    EXPECT_EQ(first_chars("ab", 5), "ab");
    EXPECT_EQ(first_chars("", 5), "");
}

// lp stand-in: writes each argument on its own line and answers like CUPS (or fails like it).
TEST(PrintLp, RunsLpWithTheCommandLineAndReadsTheJobNumber) {
    StandInPath path;
    TempDir dir;
    auto args_file = dir.path() / "args";
    // One argument per line shows where each argument ends. The file name "/tmp/a b.pdf" has to
    // come out on a single line, which proves that its blank did not split it in two.
    path.add("lp", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                       "'\necho 'request id is Office-Laser-42 (1 file(s))'\n");
    LogCapture log;
    auto o = with(opts("vertical", 2), [](auto& o) { o.pages = "1 - 2"; });
    EXPECT_EQ(_print_lp("/tmp/a b.pdf", "Office-Laser", o, "Фактура 12", false), 42);
    EXPECT_EQ(kestrel::test::read_text(args_file),
              "-d\nOffice-Laser\n-t\nФактура "
              "12\n-o\nportrait\n-o\nfit-to-page\n-o\npage-ranges=1-2\n-n\n2\n/tmp/a b.pdf\n");
    // The quotes belong to the log line only, around arguments that contain a blank. The arguments
    // the script wrote down have none.
    EXPECT_TRUE(
        log.has("Изпълнявам: lp -d Office-Laser -t \"Фактура 12\" -o portrait -o fit-to-page -o "
                "page-ranges=1-2 -n 2 \"/tmp/a b.pdf\""));
}

// An exit code of 0 counts as success even when the output names no job, so the result is empty.
// Only a failing exit code raises.
TEST(PrintLp, AnswerWithoutJobIsNoneAndFailureRaises) {
    StandInPath path;
    path.add("lp", "echo 'queued'\n");
    EXPECT_EQ(_print_lp("f", "Q", opts(), "T", false), std::nullopt);
    // Adding lp a second time replaces the first script, so the next call gets the failure.
    path.add("lp", "echo 'lp: The printer or class does not exist.' >&2; exit 1\n");
    // EXPECT_THROW checks only the type. The inner catch compares the message and then throws
    // again, since the outer check would otherwise see no exception and fail.
    EXPECT_THROW(
        {
            try {
                _print_lp("f", "Q", opts(), "T", false);
            } catch (const std::runtime_error& e) {
                // The message joins the exit code with what lp wrote to its error output, without
                // the line break at its end.
                EXPECT_STREQ(e.what(), "Печатът завърши с код 1: lp: The printer or class does not exist.");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace kestrel::printing
