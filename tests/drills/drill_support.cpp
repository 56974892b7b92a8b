// The drill server process and the drills' WebSocket client, compiled once for all the drills.
#include "drills/drill_support.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <fstream>
#include <thread>

namespace kestrel::drills {

namespace websocket = boost::beast::websocket;

DrillServer::DrillServer(Json script, std::map<std::string, std::string> env)
    : script_(std::move(script)), env_(std::move(env)) {
    // Set after the caller's map is moved in, so these two win over anything it holds. Port 0 lets
    // the system pick a free port, which comes back through the port file.
    env_["KESTREL_HOST"] = "127.0.0.1";
    env_["KESTREL_PORT"] = "0";
}

DrillServer::~DrillServer() {
    if (child_) stop();
}

void DrillServer::start() {
    test::write_text(folder_.path() / "script.json", script_.dump());
    std::error_code ec;
    // A port file left by an earlier start would end the wait below at once and give the old port.
    fs::remove(port_file(), ec);
    child_ = std::make_unique<test::Child>(
        std::vector<std::string>{KESTREL_DRILL_SERVER, (folder_.path() / "script.json").string(),
                                 port_file().string()},
        env_);
    // Up to 3000 sleeps of 10 ms, about 30 s; a child that exits early ends the wait with its
    // output.
    for (int i = 0; i < 3000 && !fs::exists(port_file()); ++i) {
        if (auto status = child_->wait(0))
            FAIL() << "the drill server ended (" << *status << "):\n" << output();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(port_file())) << "the drill server did not start:\n" << output();
    port_ = std::stoi(test::read_text(port_file()));
}

void DrillServer::kill9() {
    child_->signal(SIGKILL);
    child_->wait(10000);
    // The text has to be taken before the child is dropped; output_ gathers it across restarts.
    output_ += child_->output();
    child_.reset();
}

int DrillServer::stop() {
    child_->signal(SIGTERM);
    auto status = child_->wait(30000);
    output_ += child_->output();
    child_.reset();
    // -1 stands for no exit status within the 30 s.
    return status.value_or(-1);
}

int DrillServer::pid() const {
    return child_ ? child_->pid() : -1;
}

long DrillServer::status_kib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    // The colon keeps a field from matching a longer name. For "VmRSS:   1234 kB", stol skips the
    // blanks, stops at the unit and gives 1234.
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

std::string DrillServer::output() const {
    return output_ + (child_ ? child_->output() : "");
}

struct WsClient::Connection {
    // Declared before ws, which is built on it and must be destroyed first.
    boost::asio::io_context ioc;
    websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};

    Connection(int port, const std::string& origin, const std::string& target) {
        ws.next_layer().connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        timeval tv{60, 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The decorator edits the upgrade request, so it must be set before the handshake. An
        // empty origin sends no Origin header.
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
        ws.handshake("127.0.0.1", target);
        ws.read_message_max(64 * 1024 * 1024);
    }
};

WsClient::WsClient(int port, const std::string& origin)
    : connection_(std::make_unique<Connection>(port, origin, "/")) {}

WsClient::WsClient(int port, const Local& local)
    : connection_(std::make_unique<Connection>(port, "", "/?token=" + local.token)) {}

// Defaulted here because unique_ptr needs the complete Connection to delete it.
WsClient::~WsClient() = default;

void WsClient::send(const std::string& text) {
    connection_->ws.text(true);
    connection_->ws.write(boost::asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
    // The mode stays on the stream, so both send methods set it each time.
    connection_->ws.binary(true);
    connection_->ws.write(boost::asio::buffer(bytes));
}

std::optional<std::string> WsClient::read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    connection_->ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
}

std::optional<Json> WsClient::reply() {
    for (;;) {
        auto text = read();
        if (!text) return std::nullopt;
        Json message = Json::parse(*text, nullptr, false);
        if (message.is_discarded()) return std::nullopt;
        // Events may arrive ahead of the reply and are dropped. Replies carry no check against
        // their request, so send one request at a time.
        if (!message.contains("event")) return message;
    }
}

std::optional<Json> WsClient::request(const Json& message) {
    // A failed write throws, while a failed read gives nullopt.
    send(app::dumps(message));
    return reply();
}

boost::asio::ip::tcp::socket& WsClient::socket() {
    return connection_->ws.next_layer();
}

}  // namespace kestrel::drills
