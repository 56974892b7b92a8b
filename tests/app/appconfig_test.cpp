#include "app/appconfig.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/platform.h"
#include "support/test_support.h"

namespace kestrel::app {
namespace {

using test::IsolatedData;
using test::read_text;
using test::ScopedEnv;
using test::write_text;

class ConfigTest : public ::testing::Test {
protected:
    IsolatedData data;
    ScopedEnv host{"KESTREL_HOST", std::nullopt};
    ScopedEnv port{"KESTREL_PORT", std::nullopt};
};

TEST_F(ConfigTest, NoFileGivesExactlyTheDefaultsAndWritesNothing) {
    Config c = load_config();
    EXPECT_EQ(c, DEFAULT_CONFIG());
    EXPECT_TRUE(c["port"].is_number_integer());
    EXPECT_FALSE(fs::exists(data.data() / "config.json"));
}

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
    EXPECT_EQ(text.substr(0, 47), "{\n  \"host\": \"localhost\",\n  \"port\": 8765,\n  \"acc");
    EXPECT_NE(text.find("\"allowed_origins\": [\n    \"https://магазин.bg\"\n  ],"), std::string::npos);
    EXPECT_NE(text.find("\"blocked_origins\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"printer_engines\": {\n    \"Zebra\": \"raw\"\n  },"), std::string::npos);
    EXPECT_NE(text.find("\"hot_folders\": [],"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 30), "\n  \"update_idle_minutes\": 10\n}");
}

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
    EXPECT_EQ(c["allowed_origins"], Json::array({"https://shop.example"}));
    EXPECT_EQ(c["blocked_origins"], Json::array());
}

TEST_F(ConfigTest, UnknownKeyIsLoadedButNotWrittenBack) {
    write_text(data.data() / "config.json", R"({"extra": 1, "print_engine": "ipp"})");
    Config c = load_config();
    EXPECT_EQ(c["extra"], 1);
    save_config(c);
    std::string text = read_text(data.data() / "config.json");
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"print_engine\": \"ipp\""), std::string::npos);
}

TEST_F(ConfigTest, BrokenOrNonObjectFilesGiveTheDefaults) {
    for (const char* content : {"{not json", "[1, 2]", "\"text\"", ""}) {
        write_text(data.data() / "config.json", content);
        EXPECT_EQ(load_config(), DEFAULT_CONFIG()) << content;
    }
}

TEST_F(ConfigTest, WrongTypedMapsAreReset) {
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
    EXPECT_NE(read_text(data.data() / "config.json").find("\"port\": 8765,"), std::string::npos);
    // A port the user chose in the settings differs from the environment's and is written.
    c["port"] = 9100;
    save_config(c);
    EXPECT_NE(read_text(data.data() / "config.json").find("\"port\": 9100,"), std::string::npos);
    EXPECT_EQ(load_config()["port"], 9000);
}

TEST_F(ConfigTest, EnvironmentHostIsUsedButNeverWrittenBack) {
    ScopedEnv env_host("KESTREL_HOST", "0.0.0.0");
    Config c = load_config();
    EXPECT_EQ(c["host"], "0.0.0.0");
    save_config(c);
    EXPECT_NE(read_text(data.data() / "config.json").find("\"host\": \"localhost\","), std::string::npos);
}

struct PortCase {
    const char* file_value;
    std::optional<const char*> env_value;
    int expected;
};

class PortParsing : public ConfigTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortParsing, WholeNumbersOnlyOtherwiseTheDefault) {
    const auto& p = GetParam();
    write_text(data.data() / "config.json", std::string(R"({"port": )") + p.file_value + "}");
    std::optional<ScopedEnv> env_port;
    if (p.env_value) env_port.emplace("KESTREL_PORT", *p.env_value);
    EXPECT_EQ(load_config()["port"], p.expected);
}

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
    ScopedEnv h("HOME", home.path().string());
    {
        ScopedEnv x("XDG_CONFIG_HOME", xdg.path().string());
        EXPECT_EQ(data_dir(), xdg.path() / "velmo-kestrel");
    }
    {
        ScopedEnv x("XDG_CONFIG_HOME", "");
        EXPECT_EQ(data_dir(), home.path() / ".config" / "velmo-kestrel");
    }
    set_current_os(Os::Windows);
    {
        ScopedEnv a("APPDATA", appdata.path().string());
        EXPECT_EQ(data_dir(), appdata.path() / "Velmo Kestrel");
        EXPECT_TRUE(fs::is_directory(appdata.path() / "Velmo Kestrel"));
    }
    {
        ScopedEnv a("APPDATA", std::nullopt);
        EXPECT_EQ(data_dir(), home.path() / "Velmo Kestrel");
    }
    set_current_os(Os::Linux);
}

class TokenTest : public ConfigTest {};

TEST_F(TokenTest, GeneratedTokenIsUrlSafeAndPrivate) {
    std::string token = local_token();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto file = data.data() / "local_token";
    EXPECT_EQ(read_text(file), token);  // no line end
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(local_token(), token);
    EXPECT_NE(local_token(true), token);
}

TEST_F(TokenTest, ShortTokensAreReplacedAdministratorTokensKept) {
    auto file = data.data() / "local_token";
    write_text(file, std::string(31, 'a'));
    EXPECT_EQ(local_token().size(), 43u);
    std::string admin(40, 'b');
    write_text(file, "  " + admin + "\n");
    EXPECT_EQ(local_token(), admin);
    write_text(file, std::string(40, '\xff'));  // not UTF-8
    EXPECT_EQ(local_token().size(), 43u);
}

}  // namespace
}  // namespace kestrel::app
