/*
 * Runs the autostart code down both of its platform paths without touching the real machine. A
 * scoped OS setting picks the path: the Windows tests answer from an in-memory registry, the Linux
 * tests from a temporary configuration folder. The registry and the program path are set through
 * global setters, so the teardown has to put them back. Tests switch autostart through set_enabled
 * or plant stored data by hand, then compare the stored data with what status reads from it.
 */
#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <map>

#include "app/fsutil.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::desktop::autostart {
namespace {

// HKEY_CURRENT_USER in memory; `fail_writes` makes every write throw as a locked-down hive does.
class FakeRegistry : public Registry {
  public:
    // Both maps are keyed by the pair of registry key and value name, and tests read and fill them
    // directly.
    std::map<std::pair<std::string, std::string>, std::string> strings;
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> binaries;
    bool fail_writes = false;

    // A missing value comes back as nullopt, so it stays distinct from one that is present but
    // empty.
    std::optional<std::string> read_string(const std::string& key, const std::string& name) override {
        auto at = strings.find({key, name});
        return at == strings.end() ? std::nullopt : std::optional(at->second);
    }
    std::optional<std::vector<std::uint8_t>> read_binary(const std::string& key,
                                                         const std::string& name) override {
        auto at = binaries.find({key, name});
        return at == binaries.end() ? std::nullopt : std::optional(at->second);
    }
    void write_string(const std::string& key, const std::string& name, const std::string& value) override {
        if (fail_writes) throw std::runtime_error("Access is denied.");
        strings[{key, name}] = value;
    }
    void write_binary(const std::string& key, const std::string& name,
                      const std::vector<std::uint8_t>& v) override {
        if (fail_writes) throw std::runtime_error("Access is denied.");
        binaries[{key, name}] = v;
    }
    // Erasing a pair that is not there does nothing, which is how a second set_enabled(false) can
    // still succeed.
    void delete_value(const std::string& key, const std::string& name) override {
        if (fail_writes) throw std::runtime_error("Access is denied.");
        strings.erase({key, name});
    }
};

// Built from the module's own key constants, so a planted value sits under the same key that the
// module looks up. NAME is used as the value name under both keys.
const std::string RUN{_RUN_KEY}, APPROVED{_APPROVED_KEY}, NAME = "Velmo Kestrel";

class Windows : public ::testing::Test {
  protected:
    void SetUp() override {
        set_registry(registry);
        // The path contains spaces, so the command written to the Run value is only right if it is
        // quoted.
        set_program_path("C:\\Program Files\\Velmo Kestrel\\velmo-kestrel.exe");
    }
    // Without this, later tests would go on using the fake registry and the made-up path.
    void TearDown() override {
        set_registry(system_registry());
        set_program_path({});
    }
    test::ScopedOs os{app::Os::Windows};
    // Shared with set_registry, so the test keeps its own handle for looking into the maps after
    // the module has written to them.
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
};

TEST_F(Windows, RegisteringWritesTheRunValueAndTheApprovedBytes) {
    EXPECT_EQ(status().code, "off");
    EXPECT_EQ(status().text, "Не е записано");
    test::LogCapture log;
    ASSERT_TRUE(set_enabled(true));
    EXPECT_TRUE(log.has("Автоматично стартиране: включено"));
    // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
    // at the comma inside the braces.
    EXPECT_EQ((registry->strings[{RUN, NAME}]),
              "\"C:\\Program Files\\Velmo Kestrel\\velmo-kestrel.exe\" --background");
    EXPECT_EQ((registry->binaries[{APPROVED, NAME}]),
              (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(status().code, "on");
    EXPECT_EQ(status().text, "Записано");
    EXPECT_TRUE(is_enabled());

    ASSERT_TRUE(set_enabled(false));
    EXPECT_TRUE(log.has("Автоматично стартиране: изключено"));
    EXPECT_EQ(status().code, "off");
    // Uses count because operator[] would insert the missing entry and hide a deletion.
    EXPECT_EQ((registry->binaries.count({APPROVED, NAME})), 1u);  // left alone
    EXPECT_TRUE(set_enabled(false));                              // a missing value is fine
}

// Plants each combination of the two values directly, without set_enabled, so that reading is
// tested apart from writing. A first approval byte of 3 or 1 gives "disabled", even when the value
// is two bytes long instead of twelve. A Run command for another path still counts as "on", and
// only the text tells the user that the program has moved.
TEST_F(Windows, StatusReadsEveryState) {
    struct Case {
        const char* why;
        std::optional<std::string> run;
        std::optional<std::vector<std::uint8_t>> approved;
        const char* code;
        const char* text;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, "off", "Не е записано"},
        {"registered", command(), approved_bytes(), "on", "Записано"},
        {"registered, never approved", command(), std::nullopt, "on", "Записано"},
        {"switched off in Task Manager", command(),
         std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "disabled",
         "Изключено от Task Manager → Стартиране (включи го там)"},
        {"switched off (1)", command(), std::vector<std::uint8_t>{1, 0}, "disabled",
         "Изключено от Task Manager → Стартиране (включи го там)"},
        {"the program moved", std::string("\"D:\\old\\velmo-kestrel.exe\" --background"), approved_bytes(),
         "on", "Записано, но за друго място на програмата — запази пак настройките"},
    };
    for (const auto& c : cases) {
        // Every case starts from an empty registry; otherwise an approval left by the previous
        // case would decide this one.
        registry->strings.clear();
        registry->binaries.clear();
        // An empty optional leaves the value out altogether, which is how the missing-value cases
        // are made.
        if (c.run) registry->strings[{RUN, NAME}] = *c.run;
        if (c.approved) registry->binaries[{APPROVED, NAME}] = *c.approved;
        EXPECT_EQ(status().code, c.code) << c.why;
        EXPECT_EQ(status().text, c.text) << c.why;
    }
}

// Enabling has to overwrite an existing approval value, not just fill in a missing one: with the
// leading 3 left in place, status would still say "disabled".
TEST_F(Windows, RegisteringAgainLiftsTheTaskManagerSwitch) {
    registry->strings[{RUN, NAME}] = command();
    registry->binaries[{APPROVED, NAME}] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(status().code, "disabled");
    ASSERT_TRUE(set_enabled(true));
    EXPECT_EQ(status().code, "on");
}

// The exception from the registry must not escape set_enabled: it becomes a false result, and its
// text ends up in the log after the fixed prefix.
TEST_F(Windows, ARegistryErrorIsAWarningAndFalse) {
    registry->fail_writes = true;
    test::LogCapture log;
    EXPECT_FALSE(set_enabled(true));
    EXPECT_TRUE(log.has("Автоматичното пускане не се настрои: Access is denied."));
}

class Linux : public ::testing::Test {
  protected:
    void TearDown() override { set_program_path({}); }
    test::ScopedOs os{app::Os::Linux};
    // Declared before xdg because members are initialised in declaration order and xdg reads this
    // path.
    test::TempDir home;
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", app::path_text(home.path())};
};

TEST_F(Linux, TheDesktopFileIsWrittenByteForByte) {
    set_program_path("/opt/velmo kestrel/velmo-kestrel");
    EXPECT_EQ(desktop_file(), home.path() / "autostart" / "velmo-kestrel.desktop");
    EXPECT_EQ(status().code, "off");
    // Nothing has created the autostart folder in the fresh temporary directory, so enabling must
    // make it as well as the file.
    ASSERT_TRUE(set_enabled(true));
    EXPECT_EQ(test::read_text(desktop_file()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Velmo Kestrel\n"
              "Exec=\"/opt/velmo kestrel/velmo-kestrel\" --background\n"
              "X-GNOME-Autostart-enabled=true\n"
              "X-GNOME-Autostart-Delay=5\n"
              "Terminal=false\n");
    EXPECT_EQ(status().code, "on");
    EXPECT_EQ(status().text, "Записано");
    ASSERT_TRUE(set_enabled(false));
    EXPECT_FALSE(std::filesystem::exists(desktop_file()));
    EXPECT_EQ(status().code, "off");
}

// Appends the line a desktop would leave behind. In the first pass the file already holds
// X-GNOME-Autostart-enabled=true, so the later "false" for the same key has to count despite the
// earlier line.
TEST_F(Linux, AnEntrySwitchedOffByTheDesktopIsDisabled) {
    for (const char* edit : {"X-GNOME-Autostart-enabled=false", "Hidden=true"}) {
        ASSERT_TRUE(set_enabled(true));
        test::write_text(desktop_file(), test::read_text(desktop_file()) + edit + "\n");
        EXPECT_EQ(status().code, "disabled") << edit;
        EXPECT_EQ(status().text, "Изключено от „Startup Applications“");
    }
}

// The inner scopes override the fixture's XDG_CONFIG_HOME. Only the path is computed here and
// nothing is written.
TEST_F(Linux, WithoutXdgConfigHomeTheHomeConfigFolderServes) {
    test::ScopedEnv unset{"XDG_CONFIG_HOME", ""};
    test::ScopedEnv user_home{"HOME", app::path_text(home.path())};
    EXPECT_EQ(desktop_file(), home.path() / ".config" / "autostart" / "velmo-kestrel.desktop");
}

TEST_F(Linux, AFolderThatCannotBeMadeIsAWarningAndFalse) {
    // A plain file already holds the folder's name, so creating the folder fails whatever rights
    // the test runs with.
    test::write_text(home.path() / "autostart", "a file where the folder should be");
    test::LogCapture log;
    EXPECT_FALSE(set_enabled(true));
    bool warned = false;
    // Only the start of the message is compared, because what follows the prefix is the reason for
    // the failure and can differ between systems.
    for (const auto& m : log.messages())
        warned = warned || m.rfind("Автоматичното пускане не се настрои: ", 0) == 0;
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace kestrel::desktop::autostart
