/*
 * Runs the self-test and reads its report back: a header, then for each probe a line that begins
 * with OK or FAIL, with the error's trace after a failed one. The fixture's tests work in process,
 * with temporary folders, a new release key and, for some, a substitute verifier; the last test
 * starts the real program. The status is 0 when the probes pass and 1 when one fails, and a
 * failure does not stop the later probes. Tests pick probes by position, so a new or moved probe
 * shifts their indexes; the signature probe is at 4.
 */
#include "maintenance/selftest.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/appconfig.h"
#include "app/build_info.h"
#include "app/platform.h"
#include "app/release_identity.h"
#include "maintenance/release_keys.h"
#include "maintenance/release_verify.h"
#include "support/test_support.h"

namespace kestrel::test {
namespace {

namespace selftest = maintenance::selftest;

// The final line feed adds no empty element: "a\nb\n" gives "a" and "b", and empty text gives an
// empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Probe lines: the ones that begin with OK or FAIL (trace lines follow a FAIL).
std::vector<std::string> probe_lines(const std::vector<std::string>& lines) {
    // Both prefixes are five characters long, with OK padded by three spaces, and must start the
    // line, so a trace line that merely contains OK is not counted.
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with("OK   ") || l.starts_with("FAIL ")) out.push_back(l);
    return out;
}

class SelftestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The assets probe fails without this folder, but an empty one is enough for it to pass.
        fs::create_directories(data.base_dir() / "assets");
        // Only the public half is kept; the key pair is gone after this statement. It has the full
        // 32 bytes, so the signature probe gets past its check of the key.
        options.release_key = KeyPair().public_base64();
        options.temporary_folder = temp.path();
    }
    // Runs even when an ASSERT ends a test early, so the Windows setting cannot leak into the next
    // test.
    void TearDown() override { app::set_current_os(app::Os::Linux); }
    std::vector<std::string> run(int expected_status) {
        // A test may call this more than once: the report is replaced, not extended, or the
        // indexes after a second run would still find the first run's lines.
        int status = selftest::run(report, options);
        EXPECT_EQ(status, expected_status);
        EXPECT_TRUE(read_text(report).ends_with("\n"));
        return lines_of(read_text(report));
    }

    IsolatedData data;
    TempDir temp;
    // Built from temp, which therefore has to be declared before it.
    fs::path report = temp.path() / "report.txt";
    selftest::Options options;
};

TEST_F(SelftestTest, EveryProbePassesOnLinux) {
    auto lines = run(0);
    // The header and seven probes; passing probes add no trace lines, so the indexes below are
    // fixed.
    ASSERT_EQ(lines.size(), 8u) << read_text(report);
    EXPECT_EQ(lines[0], selftest::header());
    EXPECT_TRUE(lines[0].starts_with("Velmo Kestrel 2.1.0 · Linux ")) << lines[0];
    EXPECT_EQ(lines[1], "OK   assets: ");
    EXPECT_EQ(lines[2], std::string("OK   вигил: velmo-vigil-client/1.0 · ") + app::build::VIGIL_SERVICE);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("OK   WebSocket: Boost\\.Beast/\\d+"))) << lines[3];
    EXPECT_EQ(lines[4], "OK   PDFium: ok");
    EXPECT_EQ(lines[5], "OK   подпис на версиите: грешен подпис се отказва");
    EXPECT_EQ(lines[6],
              "OK   ключове: release=" + options.release_key + " tag=velmo-release-v1 code=kestrel_linux");
    // A4 at half of 72 dpi.
    EXPECT_TRUE(
        std::regex_match(lines[7], std::regex("OK   PDF \\+ PDFium: PDF \\d+ байта, картина \\(298, 421\\), "
                                              "шрифт (True|False)")))
        << lines[7];
    // A run must leave nothing behind: no PDF in the temporary folder, no log and no job store in
    // the data folder.
    EXPECT_FALSE(fs::exists(temp.path() / "kestrel-selftest.pdf"));
    EXPECT_FALSE(fs::exists(data.data() / "kestrel.log"));
    EXPECT_FALSE(fs::exists(data.data() / "jobs.sqlite"));  // the probe's store lives in memory
}

TEST_F(SelftestTest, AssetsAreListedSorted) {
    for (const char* name : {"tray-ok.png", "logo.png", "Икона.ico"})
        write_text(data.base_dir() / "assets" / name, "x");
    // The Cyrillic name comes last because its UTF-8 bytes start at 0xD0, above every ASCII
    // letter. The files were created in another order, so the sorting is really tested.
    EXPECT_EQ(selftest::probe_assets(), "logo.png, tray-ok.png, Икона.ico");
}

TEST_F(SelftestTest, ShortReleaseKeyFailsTheSignatureProbe) {
    // Valid base64 of 31 bytes, so decoding succeeds and it is the length check that has to
    // answer.
    options.release_key = base64(std::string(31, 'k'));
    auto lines = run(1);
    auto probes = probe_lines(lines);
    ASSERT_EQ(probes.size(), 7u);
    EXPECT_EQ(probes[4], "FAIL подпис на версиите: ключът за версиите не е 32 байта");
    // The error's trace follows its line, up to the next probe.
    auto at = std::find(lines.begin(), lines.end(), probes[4]);
    // Makes sure there is a line after the probe's before the next statement reads it.
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "Стек (последното извикване е най-отдолу):");
    auto next = std::find(at, lines.end(), probes[5]);
    // The line just before the next probe is the end of the trace, which closes with the error's
    // type and message.
    EXPECT_EQ(*(next - 1), "kestrel::app::TracedError: ключът за версиите не е 32 байта");
    EXPECT_TRUE(probes[5].starts_with("OK   ключове: release=" + options.release_key + " "));
    EXPECT_TRUE(probes[6].starts_with("OK   PDF + PDFium: "));  // every probe runs
}

TEST_F(SelftestTest, AcceptedForgeryFailsTheProbe) {
    // A verifier that returns without throwing has accepted the forged offer, and the probe must
    // report that as a failure.
    options.verify = [](const maintenance::Json&, const fs::path&, std::string_view, std::string_view) {};
    auto probes = probe_lines(run(1));
    EXPECT_EQ(probes[4], "FAIL подпис на версиите: грешен подпис мина!");
    options.verify = [](const maintenance::Json&, const fs::path&, std::string_view, std::string_view) {
        // An error that is no refusal at all fails the probe too, with its own message.
        throw std::runtime_error("disk gone");
    };
    EXPECT_EQ(probe_lines(run(1))[4], "FAIL подпис на версиите: disk gone");
}

// The forged offer once had no digest, so it was refused before its signature was ever checked: a build
// whose Ed25519 check accepted anything still reported the probe as passed. A verifier that checks every
// step but the signature must now let the forgery through, and the probe must fail.
TEST_F(SelftestTest, ForgeryReachesTheSignatureCheck) {
    options.verify = [](const maintenance::Json& offer, const fs::path& file, std::string_view, std::string_view) {
        auto digest = maintenance::file_digest(file);
        // A missing digest reads as an empty string, which equals no real digest, so an offer
        // without one is refused here and the expected "passed" line would not appear.
        if (offer.value("sha256", std::string()) != digest.sha256 || offer.value("size", std::uintmax_t{0}) != digest.size)
            throw maintenance::ReleaseError("Свалената версия е повредена (SHA-256 не съвпада) — не е инсталирана");
    };
    EXPECT_EQ(probe_lines(run(1))[4], "FAIL подпис на версиите: грешен подпис мина!");
    // A refusal for another reason than the signature is no proof that the signature is checked.
    options.verify = [](const maintenance::Json&, const fs::path&, std::string_view, std::string_view) {
        throw maintenance::ReleaseError("Свалената версия е празна — не е инсталирана");
    };
    EXPECT_EQ(probe_lines(run(1))[4],
              "FAIL подпис на версиите: подписът не стигна до проверка: Свалената версия е празна — не е инсталирана");
}

TEST_F(SelftestTest, UnreadableKeyAndMissingAssetsFail) {
    options.release_key = "not*base64";
    fs::remove_all(data.base_dir() / "assets");
    // At least two probes fail here and the status is still 1: it tells that something failed, not
    // how much.
    auto probes = probe_lines(run(1));
    EXPECT_TRUE(probes[0].starts_with("FAIL assets: ")) << probes[0];
    EXPECT_EQ(probes[4], "FAIL подпис на версиите: ключът за версиите не е в base64");
}

TEST_F(SelftestTest, WindowsHasTenProbes) {
    app::set_current_os(app::Os::Windows);
    std::vector<std::string> names;
    for (const auto& p : selftest::probes(options)) names.push_back(p.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"assets", "вигил", "WebSocket", "PDFium", "подпис на версиите",
                                        "ключове", "PDF + PDFium", "Win32", "принтери", "GDI функции"}));
    auto probes = probe_lines(run(1));  // the Win32 binding is not on this system
    ASSERT_EQ(probes.size(), 10u);
    // The product code follows the system chosen above, not the one the test runs on.
    EXPECT_TRUE(probes[5].ends_with(" code=kestrel_win"));
    EXPECT_TRUE(probes[7].starts_with("FAIL Win32: "));
}

TEST_F(SelftestTest, UnwritableReportThrows) {
    // With no place for the report there is nothing to return a status about, so the caller gets
    // an exception and not 1.
    EXPECT_THROW(selftest::run(temp.path() / "no-such-folder" / "report.txt", options), std::runtime_error);
}

// The program itself: nothing but the report, whatever the build's release key makes of the probes.
TEST(SelftestProgram, WritesTheReportWithoutALog) {
    IsolatedData data;
    TempDir out;
    fs::path report = out.path() / "selftest.txt";
    // The offscreen platform lets Qt start on a machine without a display.
    Child child({executable(), "--selftest=" + report.string()}, {{"QT_QPA_PLATFORM", "offscreen"}});
    auto status = child.wait(120000);
    ASSERT_TRUE(status.has_value());
    auto lines = lines_of(read_text(report));
    ASSERT_FALSE(lines.empty()) << child.output();
    EXPECT_TRUE(lines[0].starts_with("Velmo Kestrel 2.1.0 · Linux "));
    auto probes = probe_lines(lines);
    ASSERT_EQ(probes.size(), 7u) << read_text(report);
    // The release key depends on the build, so the expected status is worked out from the report
    // itself: 1 if a probe line says FAIL, otherwise 0.
    bool failed =
        std::any_of(probes.begin(), probes.end(), [](const auto& l) { return l.starts_with("FAIL "); });
    EXPECT_EQ(*status, failed ? 1 : 0) << read_text(report);
    // A build without a release key cannot check releases, and says so.
    bool keyless = app::build::release_key().empty();
    // Compares two truth values, so it checks both directions: a build without a key must show
    // this failure, and a build with one must not.
    EXPECT_EQ(probes[4] == "FAIL подпис на версиите: ключът за версиите не е 32 байта", keyless) << probes[4];
    EXPECT_FALSE(fs::exists(data.data() / "kestrel.log"));

    Child unwritable({executable(), "--selftest=" + (out.path() / "missing" / "r.txt").string()},
                     {{"QT_QPA_PLATFORM", "offscreen"}});
    auto bad = unwritable.wait(120000);
    ASSERT_TRUE(bad.has_value());
    // Any status but 0 will do here, since no report exists that could explain it.
    EXPECT_NE(*bad, 0);
}

}  // namespace
}  // namespace kestrel::test
