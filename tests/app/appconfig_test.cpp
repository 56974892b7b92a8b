/*
 * Checks how the configuration, the data folder and the local token are read from and written to
 * disk. Tests mostly write a raw file, load it through the real functions and compare the result,
 * or save and read the file's text back. The fixture gives each test its own data folder and
 * clears the two environment variables that override host and port. Table-driven tests print the
 * input or expected value on failure, so the broken row can be found.
 */
#include "app/appconfig.h"

#include <sys/stat.h>

#include <atomic>
#include <clocale>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/config_values.h"
#include "app/fsutil.h"
#include "app/platform.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

using test::IsolatedData;
using test::read_text;
using test::ScopedEnv;
using test::write_text;

// The environment overrides are unset for every test built on this fixture, so a value set on the
// developer's machine cannot change a result. Tests that need one set it with a ScopedEnv of their
// own.
class ConfigTest : public ::testing::Test {
protected:
    IsolatedData data;
    ScopedEnv host{"KESTREL_HOST", std::nullopt};
    ScopedEnv port{"KESTREL_PORT", std::nullopt};
};

TEST_F(ConfigTest, NoFileGivesExactlyTheDefaultsAndWritesNothing) {
    Config c = load_config();
    EXPECT_EQ(c, DEFAULT_CONFIG());
    // Checked apart from the equality above, because the JSON library treats 8765 and 8765.0 as
    // equal.
    EXPECT_TRUE(c["port"].is_number_integer());
    EXPECT_FALSE(fs::exists(data.data() / "config.json"));
}

// The comparison is of ordered lists, so it catches a moved key as well as a missing one. A new
// default has to be added here at its place in the table.
TEST_F(ConfigTest, DefaultKeysAreInTableOrder) {
    std::vector<std::string> keys;
    for (auto& [k, v] : DEFAULT_CONFIG().items()) keys.push_back(k);
    std::vector<std::string> expected{"host", "port", "access_mode", "allowed_origins", "blocked_origins",
                                      "keep_downloads", "print_engine", "printer_engines", "sumatra_path",
                                      "download_timeout", "notify_success", "notify_error", "debug",
                                      "retry_count", "retry_delay", "check_ready", "queue_max_wait_min",
                                      "track_jobs", "hot_folders", "cache_hours", "cache_max_mb",
                                      "history_days", "update_idle_minutes"};
    EXPECT_EQ(keys, expected);
}

TEST_F(ConfigTest, SavedFileIsByteExact) {
    Config c = load_config();
    c["allowed_origins"] = Json::array({"https://магазин.bg"});
    c["printer_engines"] = Json{{"Zebra", "raw"}};
    save_config(c);
    std::string text = read_text(data.data() / "config.json");
    // The first 47 characters fix the two-space indent and the order of the first keys.
    EXPECT_EQ(text.substr(0, 47), "{\n  \"host\": \"localhost\",\n  \"port\": 8765,\n  \"acc");
    EXPECT_NE(text.find("\"allowed_origins\": [\n    \"https://магазин.bg\"\n  ],"), std::string::npos);
    EXPECT_NE(text.find("\"blocked_origins\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"printer_engines\": {\n    \"Zebra\": \"raw\"\n  },"), std::string::npos);
    EXPECT_NE(text.find("\"hot_folders\": [],"), std::string::npos);
    // The last 30 characters show that the file ends at the closing brace, without a line end.
    EXPECT_EQ(text.substr(text.size() - 30), "\n  \"update_idle_minutes\": 10\n}");
}

// Saving has to go to the same file that loading read. Otherwise a change would land in the data
// folder and the next load, which prefers the file beside the program, would not see it.
TEST_F(ConfigTest, FileBesideTheProgramWinsAndTheDataFolderCopyIsUntouched) {
    write_text(data.data() / "config.json", R"({"port": 1111})");
    write_text(data.app_dir() / "config.json", R"({"port": 2222})");
    EXPECT_EQ(config_path(), data.app_dir() / "config.json");
    Config c = load_config();
    EXPECT_EQ(c["port"], 2222);
    c["debug"] = true;
    save_config(c);
    EXPECT_NE(read_text(data.app_dir() / "config.json").find("\"debug\": true"), std::string::npos);
    EXPECT_EQ(read_text(data.data() / "config.json"), R"({"port": 1111})");
}

TEST_F(ConfigTest, OriginsAreNormalisedAndBlankEntriesDropped) {
    write_text(data.data() / "config.json",
               R"({"allowed_origins": ["HTTPS://Shop.Example/", "   "], "blocked_origins": null})");
    Config c = load_config();
    // The case and the closing slash are normalised, and the entry of spaces disappears instead of
    // becoming an empty origin.
    EXPECT_EQ(c["allowed_origins"], Json::array({"https://shop.example"}));
    // A null list becomes an empty array, so code that walks it needs no check.
    EXPECT_EQ(c["blocked_origins"], Json::array());
}

// The loaded value is available for the run, but a save writes just the keys it knows;
// "print_engine" shows that a known key in the same file survives.
TEST_F(ConfigTest, UnknownKeyIsLoadedButNotWrittenBack) {
    write_text(data.data() / "config.json", R"({"extra": 1, "print_engine": "ipp"})");
    Config c = load_config();
    EXPECT_EQ(c["extra"], 1);
    save_config(c);
    std::string text = read_text(data.data() / "config.json");
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"print_engine\": \"ipp\""), std::string::npos);
}

// These keys are absent from the default table yet, unlike an unknown key, they are kept by a
// save. The two that were not set must not appear, or a save would turn built-in limits into fixed
// settings.
TEST_F(ConfigTest, HandSetCeilingsSurviveASaveAndAreNotWrittenOtherwise) {
    write_text(data.data() / "config.json", R"({"download_max_mb": 1024, "convert_timeout": 120})");
    save_config(load_config());
    Json saved = Json::parse(read_text(data.data() / "config.json"));
    EXPECT_EQ(saved["download_max_mb"], 1024);
    EXPECT_EQ(saved["convert_timeout"], 120);
    EXPECT_FALSE(saved.contains("download_deadline"));
    EXPECT_FALSE(saved.contains("image_max_megapixels"));
}

TEST_F(ConfigTest, BrokenOrNonObjectFilesGiveTheDefaults) {
    // A syntax error, an array, a bare string and an empty file: the middle two are valid JSON but
    // not an object.
    for (const char* content : {"{not json", "[1, 2]", "\"text\"", ""}) {
        write_text(data.data() / "config.json", content);
        EXPECT_EQ(load_config(), DEFAULT_CONFIG()) << content;
    }
}

TEST_F(ConfigTest, WrongTypedMapsAreReset) {
    // Each value is a container of the wrong kind: a list where a map belongs, and a map where a
    // list belongs.
    write_text(data.data() / "config.json", R"({"printer_engines": [1], "hot_folders": {"a": 1}})");
    Config c = load_config();
    EXPECT_EQ(c["printer_engines"], Json::object());
    EXPECT_EQ(c["hot_folders"], Json::array());
}

TEST_F(ConfigTest, EnvironmentPortIsUsedButNeverWrittenBack) {
    write_text(data.data() / "config.json", R"({"port": 8765})");
    ScopedEnv env_port("KESTREL_PORT", "9000");
    Config c = load_config();
    EXPECT_EQ(c["port"], 9000);
    c["debug"] = true;
    save_config(c);
    // The port in memory is 9000, the same as the environment's, so the save keeps the file's
    // 8765.
    EXPECT_NE(read_text(data.data() / "config.json").find("\"port\": 8765,"), std::string::npos);
    // A port the user chose in the settings differs from the environment's and is written.
    c["port"] = 9100;
    save_config(c);
    EXPECT_NE(read_text(data.data() / "config.json").find("\"port\": 9100,"), std::string::npos);
    // The file now holds 9100, yet the environment still wins on loading.
    EXPECT_EQ(load_config()["port"], 9000);
}

TEST_F(ConfigTest, EnvironmentHostIsUsedButNeverWrittenBack) {
    ScopedEnv env_host("KESTREL_HOST", "0.0.0.0");
    Config c = load_config();
    EXPECT_EQ(c["host"], "0.0.0.0");
    save_config(c);
    // There was no file here, so what gets written is the default host, not the environment's.
    EXPECT_NE(read_text(data.data() / "config.json").find("\"host\": \"localhost\","), std::string::npos);
}

// A mistyped value once stopped the program ("debug": 1 aborted every start, "host": 1 killed the server
// thread) or misled it ("retry_count": -1 printed nothing and said "sent"). Each is read as its default,
// or clamped into the settings window's range, with a warning naming the key.
TEST_F(ConfigTest, MistypedValuesFallBackToTheirDefaultsWithAWarning) {
    // The last column tells a repaired value from an accepted one. A number in text is accepted
    // quietly ("3" gives 3) and a fraction is cut for a whole-number key (2.7 gives 2). A value
    // out of range is moved with a warning (99 retries give 10), and unreadable text falls back to
    // the default ("много" gives 2). The access mode must match in case, so "Ask" is warned about
    // even though the result is "ask".
    struct {
        const char* file;
        const char* key;
        Json expected;
        bool warned;
    } cases[] = {
        {R"({"debug": 1})", "debug", false, true},
        {R"({"debug": "false"})", "debug", false, true},
        {R"({"notify_error": null})", "notify_error", true, true},
        {R"({"host": 1})", "host", "localhost", true},
        {R"({"host": ""})", "host", "localhost", true},
        {R"({"host": "  "})", "host", "localhost", true},
        {R"({"host": "0.0.0.0"})", "host", "0.0.0.0", false},
        {R"({"retry_count": -1})", "retry_count", 0, true},
        {R"({"retry_count": 99})", "retry_count", 10, true},
        {R"({"retry_count": "3"})", "retry_count", 3, false},
        {R"({"retry_count": 2.7})", "retry_count", 2, false},
        {R"({"retry_count": "много"})", "retry_count", 2, true},
        {R"({"retry_delay": 0})", "retry_delay", 0, false},
        {R"({"retry_delay": 2.5})", "retry_delay", 2.5, false},
        {R"({"download_timeout": 1})", "download_timeout", 5, true},
        {R"({"download_timeout": [30]})", "download_timeout", 30, true},
        {R"({"history_days": 0})", "history_days", 7, true},
        {R"({"cache_hours": 100000})", "cache_hours", 1440, true},
        {R"({"cache_max_mb": -5})", "cache_max_mb", 0, true},
        {R"({"queue_max_wait_min": "5.5"})", "queue_max_wait_min", 5.5, false},
        {R"({"queue_max_wait_min": "5,5"})", "queue_max_wait_min", 5, true},
        {R"({"access_mode": "ALL"})", "access_mode", "ask", true},
        {R"({"access_mode": "Ask"})", "access_mode", "ask", true},
        {R"({"access_mode": "all"})", "access_mode", "all", false},
        {R"({"print_engine": false})", "print_engine", "builtin", true},
        {R"({"sumatra_path": ""})", "sumatra_path", "", false},
    };
    for (auto& k : cases) {
        write_text(data.data() / "config.json", k.file);
        // A new capture for each row, opened before the load, so warnings of an earlier row are
        // not counted for this one.
        test::LogCapture log;
        Config c = load_config();
        EXPECT_EQ(c[k.key], k.expected) << k.file;
        bool warned = false;
        // The key is searched for with its quotation marks, so a message that merely contains the
        // word does not count.
        for (auto& m : log.messages())
            warned = warned || m.find(std::string("„") + k.key + "“") != std::string::npos;
        EXPECT_EQ(warned, k.warned) << k.file;
        // Whatever the one bad value was, each default key must keep its type. Numbers may differ
        // in kind, since a retry delay of 2.5 is a fraction where the default may be whole.
        for (auto& [key, value] : DEFAULT_CONFIG().items())
            EXPECT_EQ(c[key].type() == value.type() || (c[key].is_number() && value.is_number()), true)
                << k.file << " " << key;
    }
}

// Numbers are read in one form whatever the locale: with a comma locale "5,5" once became 5.5.
TEST(ParseDecimal, IsLocaleIndependent) {
    // Set for the whole test, so a parser that follows the C locale would stop at the point in
    // "5.5" or accept "5,5".
    test::CommaLocale comma;
    struct {
        const char* text;
        // No value means the text is refused as a whole: "5.5mm" does not give 5.5. Surrounding
        // spaces, a sign and an exponent are accepted.
        std::optional<double> value;
    } cases[] = {{"5.5", 5.5}, {" 57.5 ", 57.5}, {"+3", 3.0}, {"-0.25", -0.25}, {"1e2", 100.0},
                 {"5,5", std::nullopt}, {"", std::nullopt}, {"5.5mm", std::nullopt}, {"abc", std::nullopt}};
    for (auto& k : cases) EXPECT_EQ(parse_decimal(k.text), k.value) << k.text << (comma.active() ? " (bg)" : "");
}

// An empty address would bind every interface; an empty KESTREL_HOST counts as unset.
TEST_F(ConfigTest, EmptyEnvironmentHostIsTheFileOrDefaultHost) {
    ScopedEnv env_host("KESTREL_HOST", "");
    EXPECT_EQ(load_config()["host"], "localhost");
    // The variable is still set but empty, and the file's host must come through it.
    write_text(data.data() / "config.json", R"({"host": "127.0.0.1"})");
    EXPECT_EQ(load_config()["host"], "127.0.0.1");
}

// A config.json that does not parse once left no trace: the user's allowed sites were silently refused,
// and the next save replaced it with defaults.
TEST_F(ConfigTest, UnparsableFileIsReportedAndKeptBesideTheSavedOne) {
    const std::string broken = "{\n  \"allowed_origins\": [\"https://shop.example\"],\n}";
    auto path = data.data() / "config.json";
    write_text(path, broken);
    {
        // The capture covers a single load, so exactly one message is expected; the later loads of
        // the same broken file fall outside it.
        test::LogCapture log;
        EXPECT_EQ(load_config()["allowed_origins"], Json::array());
        auto messages = log.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(path_text(path)), std::string::npos) << messages[0];
        EXPECT_NE(messages[0].find("line 3, column 1"), std::string::npos) << messages[0];
    }
    // The load falls back to defaults, and the save that follows must set the broken text aside
    // before writing them.
    save_config(load_config());
    std::vector<fs::path> kept;
    for (auto& e : fs::directory_iterator(data.data()))
        if (e.path().filename().string().rfind("config.json.broken-", 0) == 0) kept.push_back(e.path());
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), broken);
    EXPECT_EQ(load_config()["port"], DEFAULT_PORT);  // the new file parses
    save_config(load_config());                      // and a sound file is replaced without a copy
    int copies = 0;
    for (auto& e : fs::directory_iterator(data.data()))
        copies += e.path().filename().string().rfind("config.json.broken-", 0) == 0;
    // Still the one copy from the first save.
    EXPECT_EQ(copies, 1);
}

// file_value is pasted into the file as raw JSON, so a text value carries its own quotation marks.
// An env_value of nullopt leaves the variable unset, which is not the same as an empty one.
struct PortCase {
    const char* file_value;
    std::optional<const char*> env_value;
    int expected;
};

// Joins the fixture's isolated folder with the parameter, so every row starts without a config
// file.
class PortParsing : public ConfigTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortParsing, WholeNumbersOnlyOtherwiseTheDefault) {
    const auto& p = GetParam();
    write_text(data.data() / "config.json", std::string(R"({"port": )") + p.file_value + "}");
    // Stays empty when the row has no environment value; otherwise it lives to the end of the test
    // and so covers the load.
    std::optional<ScopedEnv> env_port;
    if (p.env_value) env_port.emplace("KESTREL_PORT", *p.env_value);
    EXPECT_EQ(load_config()["port"], p.expected);
}

// A faulty environment port does not fall back to the file: "port" and the empty text give 8765
// although the file says 9001. An empty host variable behaves differently and counts as unset.
// 9003.0 passes as a whole number, while 70000 is above the highest port, 65535.
INSTANTIATE_TEST_SUITE_P(Values, PortParsing,
                         ::testing::Values(PortCase{"9001", std::nullopt, 9001},
                                           PortCase{"\"9002\"", std::nullopt, 9002},
                                           PortCase{"9003.0", std::nullopt, 9003},
                                           PortCase{"\"abc\"", std::nullopt, 8765},
                                           PortCase{"70000", std::nullopt, 8765},
                                           PortCase{"-1", std::nullopt, 8765},
                                           PortCase{"null", std::nullopt, 8765},
                                           PortCase{"9001", " 9004 ", 9004},
                                           PortCase{"9001", "port", 8765},
                                           PortCase{"9001", "", 8765}));

TEST(NormalizeOrigin, Cases) {
    // A missing origin and an empty one both give empty text, while "null", which browsers send
    // for an opaque origin, stays a value of its own. All closing slashes go, and an explicit port
    // stays.
    struct {
        std::optional<std::string_view> in;
        const char* out;
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"  HTTPS://Shop.Example/ ", "https://shop.example"},
        {"https://shop.example///", "https://shop.example"},
        {"null", "null"},
        {"http://localhost:8080", "http://localhost:8080"},
    };
    for (auto& c : cases) EXPECT_EQ(normalize_origin(c.in), c.out) << c.out;
}

TEST(DataDir, FollowsTheSystemRules) {
    test::TempDir home, xdg, appdata;
    // HOME points to a temporary folder for the whole test, so the fallbacks below never touch the
    // real one.
    ScopedEnv h("HOME", home.path().string());
    {
        ScopedEnv x("XDG_CONFIG_HOME", xdg.path().string());
        EXPECT_EQ(data_dir(), xdg.path() / "velmo-kestrel");
    }
    {
        // Empty counts as unset here, so the path goes through .config in the home folder.
        ScopedEnv x("XDG_CONFIG_HOME", "");
        EXPECT_EQ(data_dir(), home.path() / ".config" / "velmo-kestrel");
    }
    // Switches a setting shared by the process, so the same binary takes the Windows branch; it is
    // put back at the end, or later tests would run as Windows.
    set_current_os(Os::Windows);
    {
        ScopedEnv a("APPDATA", appdata.path().string());
        EXPECT_EQ(data_dir(), appdata.path() / "Velmo Kestrel");
        // Asking for the path has also created the folder.
        EXPECT_TRUE(fs::is_directory(appdata.path() / "Velmo Kestrel"));
    }
    {
        ScopedEnv a("APPDATA", std::nullopt);
        EXPECT_EQ(data_dir(), home.path() / "Velmo Kestrel");
    }
    set_current_os(Os::Linux);
}

// Adds nothing to the fixture; it groups the token tests under a name of their own.
class TokenTest : public ConfigTest {};

TEST_F(TokenTest, GeneratedTokenIsUrlSafeAndPrivate) {
    std::string token = local_token();
    EXPECT_EQ(token.size(), 43u);
    // Finding no character outside this set means the token can stand in a URL without escaping.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto file = data.data() / "local_token";
    EXPECT_EQ(read_text(file), token);  // no line end
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for the rest.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // A plain call returns the stored token; passing true makes a new one.
    EXPECT_EQ(local_token(), token);
    EXPECT_NE(local_token(true), token);
}

// Renewing once opened the file with truncation and then wrote it: a reader in between saw a short
// file and wrote a token of its own, so the file no longer held the renewed token.
TEST_F(TokenTest, RenewalNeverShowsAReaderAShortFile) {
    // Starts with the current token, because the reader may get it before the first renewal.
    std::set<std::string> renewed{local_token()};
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    // The reader alone fills `seen` and this thread alone fills `renewed`; they are compared after
    // the join, so neither needs a lock.
    std::thread reader([&] {
        while (!done) seen.push_back(local_token());
    });
    std::string last;
    // The assignment inside keeps the newest token for the check of the file, while the set
    // collects all of them.
    for (int i = 0; i < 300; ++i) renewed.insert(last = local_token(true));
    done = true;
    reader.join();
    EXPECT_EQ(read_text(data.data() / "local_token"), last);
    // A token that is not in the set can only have been generated by the reader's own call.
    for (auto& token : seen) EXPECT_TRUE(renewed.count(token)) << "the reader wrote a token of its own";
}

// Other users of the machine must not read printed documents, the history or the settings.
TEST_F(TokenTest, DataFolderAndWrittenFilesArePrivate) {
    // Returns the permission bits; a failed stat is reported with the path.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    // Saved first so that there is a config file whose mode can be checked.
    save_config(load_config());
    EXPECT_EQ(mode(data_dir()), 0700u);
    EXPECT_EQ(mode(config_path()), 0600u);
    EXPECT_EQ(mode(downloads_dir()), 0700u);
}

TEST_F(TokenTest, ShortTokensAreReplacedAdministratorTokensKept) {
    auto file = data.data() / "local_token";
    // 31 characters are too few and get replaced, while the 40 of the next case are kept.
    write_text(file, std::string(31, 'a'));
    EXPECT_EQ(local_token().size(), 43u);
    std::string admin(40, 'b');
    // Spaces and the line end around a token written by hand are trimmed before it is used.
    write_text(file, "  " + admin + "\n");
    EXPECT_EQ(local_token(), admin);
    // Long enough to pass on length, so it is the invalid encoding that gets it replaced: the byte
    // 0xFF never occurs in UTF-8.
    write_text(file, std::string(40, '\xff'));  // not UTF-8
    EXPECT_EQ(local_token().size(), 43u);
}

}  // namespace
}  // namespace kestrel::app
