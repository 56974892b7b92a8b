/*
 * Follows a print job from its options to a started program: the options become settings items,
 * the items are joined into a command line, the program is looked up in a fixed order of places
 * and then run. The first steps are compared as plain values. The last ones use a fixture with
 * empty search places, where a shell script takes the program's role and records its arguments.
 */
#include "printing/sumatra_engine.h"

#include <gtest/gtest.h>

#include "printing/engine_test_support.h"

namespace kestrel::printing {
namespace {

using kestrel::test::IsolatedData;
using kestrel::test::write_text;
using test::ScopedEnv;
using test::StandInPath;
using test::TempDir;
using Items = std::vector<std::string>;
namespace fs = std::filesystem;

struct SettingsCase {
    const char* what;
    PrintOptions options;
    Items items;
};

// Arguments left out stay unset in the options, which lets a case show that an unset choice adds
// no item.
PrintOptions make(std::string scale, std::string orientation, int copies,
                  std::optional<std::string> duplex = {}, std::optional<std::string> color = {},
                  std::optional<std::string> pages = {}, std::optional<std::string> paper = {}) {
    PrintOptions o;
    o.scale = std::move(scale);
    o.orientation = std::move(orientation);
    o.copies = copies;
    o.duplex = std::move(duplex);
    o.color = std::move(color);
    o.pages = std::move(pages);
    o.paper = std::move(paper);
    return o;
}

// The order is scale, orientation, copies, sides, colour, pages, paper. Automatic orientation and
// a single copy add nothing, so three copies give "3x" and one gives no item. The items are later
// joined with commas, so the page text is reduced to its ranges: "1,paper=A3,noscale, 4-6" becomes
// "1,4-6", and the stray words cannot act as settings.
TEST(SumatraSettings, ItemsInOrder) {
    const SettingsCase cases[] = {
        {"fill, auto and everything else",
         make("fill", "auto", 3, "none", "color", "1 - 3", "A4"),
         {"fit", "3x", "simplex", "color", "1-3", "paper=A4"}},
        {"defaults", make("fit", "vertical", 1), {"fit", "portrait"}},
        {"shrink landscape long mono",
         make("shrink", "horizontal", 1, "long", "mono"),
         {"shrink", "landscape", "duplexlong", "monochrome"}},
        {"actual size, short edge, paper as written",
         make("none", "vertical", 2, "short", {}, "2,4 - 5", "letter"),
         {"noscale", "portrait", "2x", "duplexshort", "2,4-5", "paper=letter"}},
        {"custom paper is not named", make("fit", "auto", 1, {}, {}, {}, "100x150"), {"fit"}},
        {"paper with blanks is not named", make("fit", "auto", 1, {}, {}, {}, " A4 "), {"fit"}},
        {"pages carry no settings of their own",
         make("fit", "auto", 1, {}, {}, "1,paper=A3,noscale, 4-6"), {"fit", "1,4-6"}},
        {"pages that are not ranges give no item", make("fit", "auto", 1, {}, {}, "landscape"), {"fit"}},
    };
    for (const auto& c : cases) EXPECT_EQ(_sumatra_settings(c.options), c.items) << c.what;
}

// The settings travel as one comma-joined argument and the file comes last. The printer name and
// path are separate arguments, so their blanks need no quotes.
TEST(SumatraCommand, FixedShape) {
    EXPECT_EQ(
        _sumatra_command("C:\\S\\SumatraPDF.exe", "C:\\t\\a b.pdf", "HP LaserJet", make("fill", "auto", 3)),
        (Items{"C:\\S\\SumatraPDF.exe", "-silent", "-print-to", "HP LaserJet", "-print-settings", "fit,3x",
               "C:\\t\\a b.pdf"}));
}

// Program folders, LOCALAPPDATA and PATH all point at empty places, so only what a test puts there is found.
struct SumatraPlaces : ::testing::Test {
    // Each folder is declared before the variable that points at it, because the variable's value
    // is read from the folder's path. Destruction runs in reverse, so the variable's guard goes
    // before its folder.
    IsolatedData data;
    TempDir local;
    ScopedEnv local_env{"LOCALAPPDATA", app::path_text(local.path())};
    TempDir empty_path;
    ScopedEnv path_env{"PATH", app::path_text(empty_path.path())};

    // Writes a placeholder without execute permission. That is enough for the fixed places and the
    // configured path, while the PATH candidates are made executable separately.
    fs::path put(const fs::path& path) {
        fs::create_directories(path.parent_path());
        write_text(path, "exe");
        return path;
    }
};

// Works from the weakest place to the strongest and leaves the earlier files where they are, so
// each new find proves that it outranks those before it. From the top the order is the configured
// path, LOCALAPPDATA, beside the application, its SumatraPDF folder, then PATH.
TEST_F(SumatraPlaces, CandidatesInOrder) {
    EXPECT_EQ(find_sumatra(""), std::nullopt);

    auto on_path = put(empty_path.path() / "SumatraPDF.exe");
    ::chmod(on_path.c_str(), 0755);
    EXPECT_EQ(find_sumatra(""), app::path_text(on_path));
    // Both names now lie in the same PATH folder, and the one without the extension is preferred.
    auto bare_on_path = put(empty_path.path() / "SumatraPDF");
    ::chmod(bare_on_path.c_str(), 0755);
    EXPECT_EQ(find_sumatra(""), app::path_text(bare_on_path));

    auto in_sub_folder = put(data.app_dir() / "SumatraPDF" / "SumatraPDF.exe");
    EXPECT_EQ(find_sumatra(""), app::path_text(in_sub_folder));
    auto beside = put(data.app_dir() / "SumatraPDF.exe");
    EXPECT_EQ(find_sumatra(""), app::path_text(beside));
    auto in_local = put(local.path() / "SumatraPDF" / "SumatraPDF.exe");
    EXPECT_EQ(find_sumatra(""), app::path_text(in_local));
    auto configured = put(local.path() / "mine" / "Sumatra.exe");
    EXPECT_EQ(find_sumatra(app::path_text(configured)), app::path_text(configured));
    // A configured path that does not exist falls through to the next candidate.
    EXPECT_EQ(find_sumatra(app::path_text(local.path() / "gone.exe")), app::path_text(in_local));
    // A folder is not a program.
    EXPECT_EQ(find_sumatra(app::path_text(local.path())), app::path_text(in_local));
}

// The fixture's places are empty and no path is configured, so the lookup fails and the advice is
// raised instead of a system error about starting a program.
TEST_F(SumatraPlaces, MissingProgramRaisesTheAdvice) {
    try {
        _print_sumatra("a.pdf", "P", make("fit", "vertical", 1), "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SumatraPDF не е намерен — инсталирай го или избери друг начин на печат");
    }
}

TEST_F(SumatraPlaces, StandInReceivesTheCommandLine) {
    TempDir out;
    auto args = out.path() / "args";
    auto program = put(local.path() / "SumatraPDF" / "SumatraPDF.exe");
    write_text(program,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() + "'\n");
    ::chmod(program.c_str(), 0755);
    // The document does not need to exist, because the script just records its name.
    _print_sumatra("/tmp/x y.pdf", "HP LaserJet", make("none", "horizontal", 2, "long", "mono", "1-2", "A5"),
                   "");
    EXPECT_EQ(kestrel::test::read_text(args),
              "-silent\n-print-to\nHP "
              "LaserJet\n-print-settings\nnoscale,landscape,2x,duplexlong,monochrome,1-2,paper=A5\n"
              "/tmp/x y.pdf\n");

    // The new script takes the same path and depends on the execute permission set above still
    // being there. Its exit code and error output must both reach the exception text.
    write_text(program, "#!/bin/sh\necho 'cannot print' >&2\nexit 4\n");
    try {
        _print_sumatra("/tmp/x.pdf", "P", make("fit", "vertical", 1), "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Печатът завърши с код 4: cannot print");
    }
}

}  // namespace
}  // namespace kestrel::printing
