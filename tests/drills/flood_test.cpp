// A page that sends 10,000 requests as fast as it can does not starve another connection: the other
// page's requests are answered while the flood is still being worked through, and every one of the
// flood's requests is answered too, once each and in order.
#include <atomic>

#include "drill_support.h"

namespace kestrel::drills {
namespace {

constexpr int FLOOD = 10'000;
constexpr int OTHER = 50;

class Flood : public DrillData {};

TEST_F(Flood, TenThousandRequestsDoNotStarveAnotherConnection) {
    write_config();
    DrillServer server(Json::object());
    server.start();
    WsClient flooder(server.port(), SHOP), other(server.port(), SHOP);

    std::atomic<int> answered{0};
    int out_of_order = 0;
    std::thread reader([&] {
        for (int i = 0; i < FLOOD; ++i) {
            auto reply = flooder.reply();
            if (!reply) break;
            if ((*reply)["request_id"] != i || (*reply)["message"] != "pong") ++out_of_order;
            answered = i + 1;
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < FLOOD; ++i) flooder.send(app::dumps(Json{{"action", "ping"}, {"request_id", i}}));
    });

    while (answered.load() == 0) std::this_thread::sleep_for(1ms);
    int other_answered = 0;
    for (int i = 0; i < OTHER; ++i) {
        auto reply = other.request(Json{{"action", "jobs"}, {"request_id", i}});
        if (reply && (*reply)["request_id"] == i && (*reply)["status"] == true) ++other_answered;
    }
    const int flood_answered_meanwhile = answered.load();
    RecordProperty("flood_answered_while_the_other_was_served", flood_answered_meanwhile);
    writer.join();
    reader.join();

    EXPECT_EQ(other_answered, OTHER);
    EXPECT_LT(flood_answered_meanwhile, FLOOD) << "the other page waited for the whole flood";
    EXPECT_EQ(answered.load(), FLOOD);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
}  // namespace kestrel::drills
