// A local program (no Origin) over a real WebSocket: the local token admits it in each of its three
// forms, as the X-Kestrel-Token header, as "Authorization: Bearer" and as the `token` query parameter;
// a wrong token in any form closes the connection with 1008 "Origin not allowed" and leaves exactly one
// `denied` row.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <thread>

#include "app/jsonfmt.h"
#include "server/server_thread.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

namespace websocket = boost::beast::websocket;
using Headers = std::map<std::string, std::string>;

// A WebSocket client that sends the given headers (and no Origin); reads give up after ten seconds.
class Program {
  public:
    Program(int port, const Headers& headers, const std::string& target) : ws_(ioc_) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
        ws_.next_layer().connect(ep);
        timeval tv{10, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws_.handshake("localhost", target);
    }
    // The reply's text, or "" when the connection closed instead.
    std::string request(const std::string& text) {
        boost::system::error_code ec;
        ws_.write(boost::asio::buffer(text), ec);
        if (ec) return {};
        boost::beast::flat_buffer buffer;
        ws_.read(buffer, ec);
        return ec ? std::string() : boost::beast::buffers_to_string(buffer.data());
    }
    websocket::close_reason closed() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        return ws_.reason();
    }

  private:
    boost::asio::io_context ioc_;
    websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// How the token travels: "{token}" in a header value or the target stands for the token sent.
struct TokenForm {
    std::string name;
    Headers headers;
    std::string target;
    bool right;  // whether {token} is the real token (else a wrong one)
};

class LocalProgramServer : public ::testing::Test {
  protected:
    void SetUp() override {
        printing::install_spooler(std::make_shared<test::FakeSpooler>());
        Config c = app::DEFAULT_CONFIG();
        c["host"] = "127.0.0.1";
        c["port"] = 0;
        c["access_mode"] = "list";
        thread = std::make_unique<ServerThread>(c);
        thread->start();
        for (int i = 0; i < 500 && !thread->bound_port(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = thread->bound_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        thread->stop();
        printing::install_spooler(nullptr);
    }
    static std::string fill(std::string text, const std::string& token) {
        for (auto at = text.find("{token}"); at != std::string::npos; at = text.find("{token}"))
            text.replace(at, 7, token);
        return text;
    }

    test::IsolatedData data;
    test::ScopedOs windows{app::Os::Windows};  // printers from the (empty) scripted spooler, not CUPS
    std::unique_ptr<ServerThread> thread;
    int port = 0;
};

class LocalProgram : public LocalProgramServer, public ::testing::WithParamInterface<TokenForm> {};

TEST_P(LocalProgram, TokenDecidesAdmission) {
    const TokenForm& form = GetParam();
    const std::string token = form.right ? app::local_token() : "wrong-" + app::local_token().substr(6);
    Headers headers;
    for (const auto& [name, value] : form.headers) headers[name] = fill(value, token);
    test::LogCapture log;

    Program program(port, headers, fill(form.target, token));
    if (form.right) {
        std::string text = program.request(R"({"action": "ping", "request_id": 1})");
        ASSERT_FALSE(text.empty()) << "refused";
        Json reply = Json::parse(text);
        EXPECT_EQ(reply["request_id"], 1);
        EXPECT_EQ(reply["status"], true);
        EXPECT_EQ(reply["message"], "pong");
        EXPECT_TRUE(thread->server().store->recent(10).empty());
        bool announced = false;
        for (const auto& m : log.messages())
            announced |= m.rfind("Нова връзка без Origin (127.0.0.1:", 0) == 0;
        EXPECT_TRUE(announced);
        return;
    }
    auto why = program.closed();
    EXPECT_EQ(why.code, 1008);
    EXPECT_EQ(std::string(why.reason.data(), why.reason.size()), "Origin not allowed");
    auto rows = thread->server().store->recent(10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].origin, "");
    EXPECT_EQ(rows[0].action, "connect");
    EXPECT_EQ(rows[0].state, "denied");
    EXPECT_EQ(rows[0].message, "Сайтът няма достъп (Настройки → Достъп на сайтове)");
    EXPECT_TRUE(log.has("Връзка без Origin и без верен ключ — отказана"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LocalProgram,
    ::testing::Values(TokenForm{"header", {{"X-Kestrel-Token", "{token}"}}, "/", true},
                      TokenForm{"bearer", {{"Authorization", "Bearer {token}"}}, "/", true},
                      TokenForm{"bearer_capitals", {{"Authorization", "BEARER {token}"}}, "/", true},
                      TokenForm{"query", {}, "/?token={token}", true},
                      TokenForm{"query_on_a_path", {}, "/print?x=1&token={token}", true},
                      TokenForm{"wrong_header", {{"X-Kestrel-Token", "{token}"}}, "/", false},
                      TokenForm{"wrong_bearer", {{"Authorization", "Bearer {token}"}}, "/", false},
                      TokenForm{"wrong_query", {}, "/?token={token}", false},
                      TokenForm{"nothing", {}, "/", false}),
    [](const auto& info) { return info.param.name; });

// Only the first non-empty source counts: a wrong header is not rescued by the right query parameter.
TEST_F(LocalProgramServer, WrongHeaderIsNotRescuedByTheQuery) {
    Program program(port, {{"X-Kestrel-Token", "wrong"}}, "/?token=" + app::local_token());
    EXPECT_EQ(program.closed().code, 1008);
    EXPECT_EQ(thread->server().store->recent(10).size(), 1u);
}

}  // namespace
}  // namespace kestrel::server
