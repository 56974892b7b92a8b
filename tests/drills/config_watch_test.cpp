// The running program follows config.json as it is edited: written in place (an editor, or another copy
// of the program) and replaced by a rename (`--allow-site`, the settings window), again and again. A site
// added to the list is admitted on its next connection and one taken off is refused on its next; the
// folder is watched, so nothing has to look at the file while it stays the same.
#include "app/fsutil.h"
#include "drill_support.h"

namespace kestrel::drills {
namespace {

constexpr const char* NEW_SHOP = "https://new-shop.example";

// Whether a connection from the origin is admitted now: a ping answered, or the connection closed.
bool admitted(int port, const std::string& origin) {
    WsClient client(port, origin);
    auto reply = client.request(Json{{"action", "ping"}});
    return reply && (*reply)["status"] == true;
}

// Waits until admitted(port, origin) is `want`; false when it is not within 10 s.
bool becomes(int port, const std::string& origin, bool want) {
    for (int i = 0; i < 200; ++i) {
        if (admitted(port, origin) == want) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct Edit {
    const char* name;
    bool by_rename;
};

class ConfigWatch : public DrillFolder, public ::testing::WithParamInterface<Edit> {};

TEST_P(ConfigWatch, ASiteListedOrUnlistedIsAdmittedOrRefusedOnItsNextConnection) {
    write_config();
    DrillServer server(Json{{"system", "native"}});
    server.start();
    ASSERT_TRUE(admitted(server.port(), SHOP));
    ASSERT_FALSE(admitted(server.port(), NEW_SHOP));

    const fs::path file = app::data_dir() / "config.json";
    auto edit = [&](const Json& origins) {
        Json config{{"access_mode", "list"}, {"allowed_origins", origins}, {"retry_delay", 0}};
        if (GetParam().by_rename)
            app::write_file_atomic(file, config.dump());
        else
            test::write_text(file, config.dump());
    };
    for (int round = 0; round < 3; ++round) {
        edit(Json::array({SHOP, NEW_SHOP}));
        EXPECT_TRUE(becomes(server.port(), NEW_SHOP, true)) << "round " << round << ": still refused";
        edit(Json::array({SHOP}));
        EXPECT_TRUE(becomes(server.port(), NEW_SHOP, false)) << "round " << round << ": still admitted";
        EXPECT_TRUE(admitted(server.port(), SHOP));
    }
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_NE(server.output().find("Настройките са прочетени наново"), std::string::npos) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Drills, ConfigWatch,
                         ::testing::Values(Edit{"in_place", false}, Edit{"by_rename", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::drills
