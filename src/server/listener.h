#pragma once
// The sockets of the local port: one acceptor per bound address, an HTTP session per connection that
// answers page requests and hands WebSocket upgrades to a WsSession, which the print server's connection
// handler then drives. Everything here runs on the server loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/connection.h"
#include "server/message_stream.h"
#include "server/queue_signal.h"
#include "server/worker_pool.h"

namespace kestrel::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class PrinterServer;

// Something the listener can close when the server stops.
class Session {
public:
    virtual ~Session() = default;
    virtual void shutdown() = 0;
};

struct ListenerState;

// Where a connection's large messages are taken apart: the pool that does it and the folder their
// documents go to. Without a pool every message is read whole.
struct MessageStreaming {
    WorkerPool* pool = nullptr;
    // Asked in the pool, once per message taken apart.
    std::function<fs::path()> folder;
};

// A WebSocket connection. Reading never pauses while a request is handled, so the client's answers to
// keep-alive pings are seen and a request that waits minutes keeps its connection; messages read ahead
// wait in order in a small inbox (receive). One writer per connection sends what `send` queues, in
// order, and then the closing handshake when one was asked for.
//
// A message that grows past limits::WS_STREAM_FROM_BYTES is taken apart while it arrives (MessageStream,
// each piece in the worker pool): its inline documents go straight into files of the cache, and what is
// handed on is the rest of its text.
class WsSession : public Connection, public Session, public std::enable_shared_from_this<WsSession> {
public:
    using Stream = beast::websocket::stream<beast::tcp_stream>;
    using Request = beast::http::request<beast::http::string_body>;

    WsSession(Stream ws, Request request, std::string peer, MessageStreaming streaming = {});
    // Starts the reader and the writer; once, right after the handshake.
    void start();

    // The next message; nullopt once the connection is closed (by either side, by a message over the
    // size limit, or by a lost peer) and every message read before has been taken.
    net::awaitable<std::optional<IncomingMessage>> receive();
    void send(std::string text) override;
    std::string header(std::string_view name) const override;
    std::string target() const override;
    std::string peer() const override { return peer_; }
    // Closes with the given code and reason (RFC 6455 sections 5.5.1, 7.4) once what was queued before is
    // sent; any thread.
    void close(beast::websocket::close_code code, std::string reason = {});
    // Why the connection ended when it did not end with a clean closing handshake; "" otherwise.
    const std::string& end_reason() const { return end_reason_; }
    void shutdown() override { close(beast::websocket::close_code::going_away); }
    bool is_open() const override { return open_; }

private:
    net::awaitable<void> read_loop();
    net::awaitable<void> write_loop();
    bool inbox_full() const;
    void queue(std::string text);
    void end(const boost::system::error_code& ec);
    net::awaitable<boost::system::error_code> read_message(IncomingMessage& message, std::size_t& bytes);

    Stream ws_;
    Request request_;
    std::string peer_;
    MessageStreaming streaming_;
    // Read ahead, not yet taken by receive; each with its size as it came.
    struct Unread {
        IncomingMessage message;
        std::size_t bytes;
    };
    std::deque<Unread> inbox_;
    std::size_t inbox_bytes_ = 0;
    bool reading_ = true;
    QueueSignal arrived_, taken_;
    // Waiting to be written.
    std::deque<std::string> outbox_;
    QueueSignal queued_;
    bool open_ = true;
    bool closing_ = false;
    std::optional<beast::websocket::close_reason> pending_close_;
    std::string end_reason_;
};

class Listener {
public:
    explicit Listener(PrinterServer& server);
    ~Listener();
    // Binds and listens on every endpoint; on the first failure closes what was opened and throws
    // boost::system::system_error.
    void listen(const std::vector<tcp::endpoint>& endpoints);
    // Starts accepting on every bound endpoint.
    void start();
    // Stops accepting and closes every open connection (WebSockets with 1001), waiting briefly for the
    // closing handshakes.
    net::awaitable<void> close();
    // The port actually bound (the configured one, or the system's pick for port 0).
    unsigned short port() const;

private:
    std::shared_ptr<ListenerState> state_;
};

}  // namespace kestrel::server
