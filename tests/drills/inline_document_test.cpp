// Documents sent inline in large messages, which the server decodes into the cache while they arrive:
// a good one is printed byte for byte; bad base64, a request that is refused or not JSON, a message over
// the limit and a connection lost midway each get the answer they always got, and none leaves a file of
// its own in the cache.
#include <boost/asio/write.hpp>

#include "app/jsonfmt.h"
#include "drill_support.h"
#include "server/limits.h"

namespace kestrel::drills {
namespace {

const Json OFFICE =
    Json{{"printers", Json::array({{{"name", "Office"}, {"port", "USB001"}, {"driver", "Driver"}}})},
         {"default", "Office"}};

std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[v & 63] : '=';
    }
    return out;
}

// Printer language of `size` bytes, every byte value among them, three labels.
std::string label_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    bytes.replace(0, 3, "^XA");
    for (std::size_t at : {size / 4, size / 2, size - 3}) bytes.replace(at, 3, "^XZ");
    return bytes;
}

class InlineDocument : public DrillData {
  protected:
    // Files of the cache that are no job's prepared file: the documents being decoded.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(app::data_dir() / "cache", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".inline") out.push_back(it->path().filename().string());
        return out;
    }
    // Waits until no document is being decoded any more (the server lets go of a lost one on its loop).
    bool no_strays() const {
        for (int i = 0; i < 200; ++i) {
            if (strays().empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Waits until a document is being decoded; false after `limit` (a slow build reads the half
    // message later).
    bool a_stray(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (strays().empty()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

TEST_F(InlineDocument, ALargeOneIsPrintedByteForByteAndLeavesOnlyItsPreparedFile) {
    write_config();
    DrillServer server(OFFICE);
    server.start();
    const std::string document = label_bytes(3 * 1024 * 1024 + 1);  // a message well over 1 MiB
    WsClient client(server.port(), SHOP);
    for (const char* field : {"raw_base64", "data"}) {
        SCOPED_TRACE(field);
        auto reply = client.request(Json{{"action", "print"},
                                         {"request_id", field},
                                         {"type", "raw"},
                                         {"title", "labels"},
                                         {field, base64(document)}});
        ASSERT_TRUE(reply) << server.output();
        EXPECT_EQ((*reply)["request_id"], field);
        EXPECT_EQ((*reply)["status"], true) << reply->dump();
        EXPECT_EQ((*reply)["state"], "sent");
        EXPECT_EQ((*reply)["job"]["pages"], 3);
        const auto id = (*reply)["job_id"].get<std::int64_t>();
        EXPECT_EQ(test::read_text(app::data_dir() / "cache" / (std::to_string(id) + ".raw")), document);
    }
    EXPECT_TRUE(strays().empty());
    EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST_F(InlineDocument, EveryFailureGetsItsUsualAnswerAndLeavesNoFile) {
    write_config();
    DrillServer server(OFFICE);
    server.start();
    const std::string body(2 * 1024 * 1024 + 1, 'A');  // one character more than whole groups
    struct Case {
        const char* what;
        std::string message;
        Json expected;  // the reply's fields besides request_id
    } cases[] = {
        {"bad base64",
         R"({"action": "print", "request_id": 1, "type": "raw", "wait": "sent", "data": ")" + body + R"("})",
         Json{{"status", false},
              {"message",
               "Грешка при подготовката: Невалидни Base64 данни: броят на знаците (2097153) не може да е с "
               "1 повече от кратно на 4"}}},
        {"a printer that does not exist",
         R"({"action": "print", "request_id": 2, "printer_name": "Nowhere", "raw_base64": ")" + body +
             R"(AAA"})",
         Json{{"status", false}, {"message", "Printer not found"}}},
        {"not a print", R"({"action": "ping", "request_id": 3, "data": ")" + body + R"(AAA"})",
         Json{{"status", true}, {"message", "pong"}}},
        {"not JSON after the document",
         R"({"action": "print", "request_id": 4, "data": ")" + body + R"(AAA",})",
         Json{{"status", false}, {"message", "Invalid JSON format"}}},
        {"not JSON inside the document",
         R"({"action": "print", "request_id": 5, "data": ")" + body + "AAA\x01\"}",
         Json{{"status", false}, {"message", "Invalid JSON format"}}},
    };
    WsClient client(server.port(), SHOP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client.send(c.message);
        auto reply = client.reply();
        ASSERT_TRUE(reply) << server.output();
        for (auto& [key, value] : c.expected.items()) EXPECT_EQ((*reply)[key], value) << reply->dump();
        if (c.expected["message"] == "Invalid JSON format") EXPECT_FALSE(reply->contains("request_id"));
        EXPECT_TRUE(no_strays());
    }
    // The job of the bad document ended without a prepared file.
    auto jobs = History(history_path()).jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].state, "error");
    EXPECT_FALSE(fs::exists(app::data_dir() / "cache" / (std::to_string(jobs[0].id) + ".raw")));

    // Over the limit: closed with 1009, the part decoded so far gone.
    {
        WsClient over(server.port(), SHOP);
        std::string huge = R"({"action": "print", "data": ")" +
                           std::string(server::limits::MAX_MESSAGE_BYTES, 'A') + R"("})";
        try {
            over.send(huge);
        } catch (const boost::system::system_error&) {
            // the server may close before the last byte is written
        }
        EXPECT_FALSE(over.read());
    }
    EXPECT_TRUE(no_strays());

    // Lost midway: a frame announcing 4 MiB of which half came.
    {
        WsClient lost(server.port(), SHOP);
        const std::string payload = R"({"action": "print", "data": ")" + std::string(4 << 20, 'A');
        std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((payload.size() >> shift) & 0xFF);
        frame.append(4, '\0');  // a zero mask leaves the payload as it is
        frame.append(payload, 0, payload.size() / 2);
        boost::asio::write(lost.socket(), boost::asio::buffer(frame));
        EXPECT_TRUE(a_stray(30s));  // decoded as it came, before the message is whole
        lost.socket().close();
    }
    EXPECT_TRUE(no_strays());
    auto pong = client.request(Json{{"action", "ping"}, {"request_id", 9}});
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["message"], "pong");
    EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
}  // namespace kestrel::drills
