// A client that sends one byte a second holds up nobody: while a page request and a WebSocket message
// trickle in, other clients' page requests and pings are answered, and the slow ones are answered too
// once their last byte is there.
#include <atomic>

#include "drill_support.h"

namespace kestrel::drills {
namespace {

constexpr int SLOW_BYTES = 6;  // sent one a second before the rest follows at once

// Writes the first SLOW_BYTES bytes one a second, then the rest; `slow` is true while it trickles.
void trickle(boost::asio::ip::tcp::socket& socket, const std::string& bytes, std::atomic<int>& slow) {
    for (int i = 0; i < SLOW_BYTES; ++i) {
        boost::asio::write(socket, boost::asio::buffer(bytes.data() + i, 1));
        std::this_thread::sleep_for(1s);
    }
    --slow;
    boost::asio::write(socket, boost::asio::buffer(bytes.data() + SLOW_BYTES, bytes.size() - SLOW_BYTES));
}

class SlowClient : public DrillData {};

TEST_F(SlowClient, OneByteASecondHoldsUpNoOtherClient) {
    write_config();
    DrillServer server(Json::object());
    server.start();
    const int port = server.port();
    std::atomic<int> slow{2};

    test::HttpReply slow_page;
    std::thread page([&] {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        trickle(socket, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", slow);
        std::string answer;
        boost::system::error_code ec;
        char chunk[4096];
        for (;;) {
            auto n = socket.read_some(boost::asio::buffer(chunk), ec);
            if (ec) break;
            answer.append(chunk, n);
        }
        slow_page.raw = answer;
    });

    std::optional<Json> slow_pong;
    std::thread message([&] {
        WsClient client(port, SHOP);
        trickle(client.socket(), text_frame(R"({"action": "ping", "request_id": "slow"})"), slow);
        slow_pong = client.reply();
    });

    // Others, meanwhile: pages on new connections and pings on one kept open.
    WsClient other(port, SHOP);
    int pages = 0, pings = 0, failures = 0;
    while (slow.load() == 2) {
        if (test::http_get(port, "/status").status == 200)
            ++pages;
        else
            ++failures;
        auto pong = other.request(Json{{"action", "ping"}, {"request_id", pings}});
        if (pong && (*pong)["message"] == "pong" && (*pong)["request_id"] == pings)
            ++pings;
        else
            ++failures;
    }
    page.join();
    message.join();

    EXPECT_EQ(failures, 0);
    EXPECT_GT(pages, SLOW_BYTES);  // answered while the slow clients were mid-request
    EXPECT_GT(pings, SLOW_BYTES);
    EXPECT_EQ(slow_page.raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << slow_page.raw;
    ASSERT_TRUE(slow_pong);
    EXPECT_EQ((*slow_pong)["request_id"], "slow");
    EXPECT_EQ((*slow_pong)["message"], "pong");
    EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
}  // namespace kestrel::drills
