// A 64 MiB message (a 48 MiB document inline) on one connection while another keeps asking: the large
// one is printed and answered, and meanwhile every ping and printer status of the other is answered in
// order, many of them before the large one's answer (its reading, parsing and decoding leave the loop
// free in between).
#include <atomic>

#include "drill_support.h"
#include "server/limits.h"

namespace kestrel::drills {
namespace {

class LargeMessage : public DrillData {};

TEST_F(LargeMessage, OthersKeepBeingAnsweredWhileItIsTakenIn) {
    write_config();
    DrillServer server(
        Json{{"printers", Json::array({{{"name", "Office"}, {"port", "USB001"}, {"driver", "Driver"}}})},
             {"default", "Office"}});
    server.start();
    const std::string prefix =
        R"({"action": "print", "request_id": "big", "printer_name": "Office", "type": "raw", "raw_base64": ")";
    const std::string suffix = R"("})";
    const std::size_t room = (server::limits::MAX_MESSAGE_BYTES - prefix.size() - suffix.size()) / 4 * 4;
    const std::string message = prefix + std::string(room, 'A') + suffix;

    std::atomic<bool> answered{false};
    std::optional<Json> big_reply;
    std::thread big([&] {
        WsClient client(server.port(), SHOP);
        client.send(message);
        big_reply = client.reply();
        answered = true;
    });

    WsClient other(server.port(), SHOP);
    int before_answer = 0, failures = 0;
    for (int i = 0; !answered; ++i) {
        const bool ping = i % 2 == 0;
        auto reply = other.request(ping ? Json{{"action", "ping"}, {"request_id", i}}
                                        : Json{{"action", "printer_status"}, {"request_id", i}});
        const bool ok = reply && (*reply)["request_id"] == i && (*reply)["status"] == true &&
                        (ping ? (*reply)["message"] == "pong" : (*reply)["printer"]["name"] == "Office");
        if (!ok) ++failures;
        if (ok && !answered) ++before_answer;
        if (!reply) break;
    }
    big.join();

    ASSERT_TRUE(big_reply) << server.output();
    EXPECT_EQ((*big_reply)["request_id"], "big");
    EXPECT_EQ((*big_reply)["status"], true) << big_reply->dump();
    EXPECT_EQ((*big_reply)["state"], "sent") << big_reply->dump();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(before_answer, 10);
    EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
}  // namespace kestrel::drills
