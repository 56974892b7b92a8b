// A print request that waits for `printed` while the printer keeps reporting that it prints: the
// connection outlives the server's keep-alive time several times over (the client answers the pings
// as any browser does), the request gets its answer, and the connection goes on serving.
#include "drill_support.h"

namespace kestrel::drills {
namespace {

constexpr std::uint32_t JOB_PRINTING = 0x10;
// Three times the server's keep-alive time: a connection that does not see its client's pongs is
// cut after one.
constexpr int HELD_SECONDS = 180;

class LongWait : public DrillData {};

TEST_F(LongWait, RequestWaitingMinutesKeepsItsConnectionAndGetsItsAnswer) {
    write_config();
    DrillServer server(
        Json{{"printers", Json::array({{{"name", "Office"}, {"port", "USB001"}, {"driver", "Driver"}}})},
             {"default", "Office"},
             {"next_job_id", 41},
             {"jobs", {{"41", {JOB_PRINTING}}}},
             {"printed_after_seconds", {{"41", HELD_SECONDS}}}});
    server.start();
    WsClient client(server.port(), SHOP);
    const auto asked = std::chrono::steady_clock::now();
    auto reply = client.request(Json{
        {"action", "print"}, {"request_id", "label"}, {"raw", "^XA^FDдълго^FS^XZ"}, {"wait", "printed"}});
    const auto held = std::chrono::steady_clock::now() - asked;

    ASSERT_TRUE(reply) << "the connection was lost after "
                       << std::chrono::duration_cast<std::chrono::seconds>(held).count() << " s\n"
                       << server.output();
    EXPECT_EQ((*reply)["request_id"], "label");
    EXPECT_EQ((*reply)["status"], true) << reply->dump();
    EXPECT_EQ((*reply)["state"], "printed") << reply->dump();
    EXPECT_GE(held, std::chrono::seconds(HELD_SECONDS - 5));
    auto pong = client.request(Json{{"action", "ping"}, {"request_id", 2}});
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["message"], "pong");
    EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
}  // namespace kestrel::drills
