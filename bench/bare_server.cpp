/*
 * Runs an HTTP and WebSocket responder as coroutines on one thread. The entry function opens the
 * listener and runs the event loop; the accept loop spawns a detached session per connection, and
 * a session answers requests until the connection ends or an upgrade hands its stream to the echo.
 * The status body is shared by reference with the sessions, so it has to outlive the event loop.
 * One thread runs every coroutine, so nothing needs a lock.
 */
#include "bare_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/limits.h"

namespace kestrel::bench {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace limits = server::limits;
// Errors come back as the first tuple element instead of an exception, so a client that drops its
// connection ends its own coroutine by a plain check.
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

net::awaitable<void> echo(websocket::stream<beast::tcp_stream> ws, http::request<http::string_body> request) {
    ws.read_message_max(limits::MAX_MESSAGE_BYTES);
    auto [ec] = co_await ws.async_accept(request, as_tuple);
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        // The buffer keeps its memory between messages; without the clear, each read would append
        // to the previous message and the echo would send both.
        buffer.clear();
        auto [read_ec, n] = co_await ws.async_read(buffer, as_tuple);
        if (read_ec) co_return;
        ws.text(true);
        // Exactly 65536 bytes are still echoed; a 65537-byte message gets the text "65537".
        if (n > 64 * 1024) {
            std::string size = std::to_string(n);
            auto [write_ec, m] = co_await ws.async_write(net::buffer(size), as_tuple);
            if (write_ec) co_return;
        } else {
            auto [write_ec, m] = co_await ws.async_write(buffer.data(), as_tuple);
            if (write_ec) co_return;
        }
    }
}

net::awaitable<void> session(tcp::socket socket, const std::string& status_body) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message, so each request needs a new one, while the buffer stays
        // outside the loop because it may already hold the start of the next request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(limits::HTTP_HEADER_LIMIT);
        parser.body_limit(limits::HTTP_BODY_LIMIT);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple);
        if (ec) co_return;
        auto request = parser.release();
        if (websocket::is_upgrade(request)) {
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            co_await echo(std::move(ws), std::move(request));
            co_return;
        }
        std::string_view target = request.target();
        // With no '?', find gives npos and the whole target is compared; "/status?x=1" is cut at 7
        // characters and matches too.
        bool status = target.substr(0, target.find('?')) == "/status";
        http::response<http::string_body> res{status ? http::status::ok : http::status::not_found,
                                              request.version()};
        res.set(http::field::content_type, status ? "application/json" : "text/plain; charset=utf-8");
        res.body() = status ? status_body : "Not found";
        res.content_length(res.body().size());
        if (status) {
            res.set(http::field::cache_control, "no-cache");
            res.set(http::field::access_control_allow_origin, "*");
            res.set("Access-Control-Allow-Private-Network", "true");
        }
        res.keep_alive(request.keep_alive());
        auto [write_ec, m] = co_await http::async_write(stream, res, as_tuple);
        if (write_ec || !request.keep_alive()) break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, const std::string& status_body) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
        if (ec) continue;
        net::co_spawn(acceptor.get_executor(), session(std::move(socket), status_body), net::detached);
    }
}

}  // namespace

void run_bare_server(unsigned short port, std::string status_body) {
    net::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    net::co_spawn(ioc, accept_loop(acceptor, status_body), net::detached);
    ioc.run();
}

}  // namespace kestrel::bench
