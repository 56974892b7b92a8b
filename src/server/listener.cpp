/*
 * Accepts connections on the bound addresses and carries each one from its first HTTP request to
 * its end. An accept loop gives every accepted socket an HttpSession, whose coroutine answers page
 * requests in turn until the client leaves or asks for a WebSocket. On an upgrade the stream moves
 * into a WsSession, and the same coroutine then waits for the print server's handler to finish
 * with it. The reader, writer and handler of a WsSession meet through its inbox, outbox and
 * signals. ListenerState ties the sessions to the Listener, whose order of use is listen, start,
 * close; listen needs the server's loop to be set already.
 */
#include "server/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/logging.h"
#include "server/http.h"
#include "server/limits.h"
#include "server/pool.h"
#include "server/printer_server.h"

namespace kestrel::server {

namespace http = beast::http;
namespace websocket = beast::websocket;
using net::use_awaitable;
// Awaits with this token return the error code as a value instead of throwing, so a lost
// connection is an ordinary branch in the loops below.
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
using namespace net::experimental::awaitable_operators;

namespace {
app::Logger& wslog() { return app::logger("websockets"); }

std::string endpoint_text(const tcp::endpoint& ep) {
    auto a = ep.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                     : a.to_string() + ":" + std::to_string(ep.port());
}

// Tells accept_loop whether a failure is a shortage that will probably repeat, and so should be
// logged once. The pause before the next try follows any accept error, shortage or not.
bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory;
}
}  // namespace

// Held by shared_ptr from the Listener, the accept loops and the HTTP sessions, so coroutines
// still unwinding after the Listener is gone find it alive. The server is a plain reference and
// must outlive them all.
struct ListenerState {
    explicit ListenerState(PrinterServer& s) : server(s) {}
    PrinterServer& server;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    // Weak, so that being listed keeps no session alive. owner_less compares control blocks, which
    // keeps the order of the set valid after a session has expired.
    std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;
    // Set once by Listener::close and never reset. Code that resumes from an await must look at it
    // again, since it may have changed meanwhile.
    bool closing = false;
};

// ---- WebSocket session -------------------------------------------------------------------------

WsSession::WsSession(Stream ws, Request request, std::string peer, MessageStreaming streaming)
    : ws_(std::move(ws)),
      request_(std::move(request)),
      peer_(std::move(peer)),
      streaming_(std::move(streaming)),
      arrived_(ws_.get_executor()),
      taken_(ws_.get_executor()),
      queued_(ws_.get_executor()) {}

// Both loops hold a shared_ptr to the session, so it lives until the later of them ends. A second
// call would put two reads on one stream, which Beast does not allow.
void WsSession::start() {
    net::co_spawn(ws_.get_executor(), read_loop(), net::detached);
    net::co_spawn(ws_.get_executor(), write_loop(), net::detached);
}

// Checked before a read, not after, so the last message may overshoot: a single 2 MiB message is
// accepted into an empty inbox and then pauses reading by itself. The bytes are those received,
// not what a streamed message still occupies.
bool WsSession::inbox_full() const {
    return inbox_.size() >= limits::WS_READ_AHEAD_MESSAGES || inbox_bytes_ >= limits::WS_READ_AHEAD_BYTES;
}

net::awaitable<void> WsSession::read_loop() {
    auto self = shared_from_this();
    while (open_) {
        if (inbox_full()) {
            // The closing handshake reads on its own once nobody else does.
            if (closing_) break;
            // Woken by receive making room, by close, or by the writer ending; the loop then tests
            // all its conditions afresh.
            co_await taken_.wait();
            continue;
        }
        IncomingMessage message;
        std::size_t bytes = 0;
        auto reading = read_message(message, bytes);
        boost::system::error_code ec = co_await std::move(reading);
        if (ec) {
            end(ec);
            break;
        }
        // The same size is stored with the message, so receive subtracts exactly what was added
        // here.
        inbox_bytes_ += bytes;
        inbox_.push_back({std::move(message), bytes});
        arrived_.notify();
    }
    // Cleared before the signal: receive waits while the inbox is empty and reading_ is true, so a
    // handler waiting at this moment would otherwise never get its nullopt.
    reading_ = false;
    arrived_.notify();
}

// One message. A string of its own per message: nothing of a large one stays behind once it is handled.
// Read in bounded pieces: the string is zero-filled as far as each read may reach, and a read of a whole
// large frame would fill its remainder again on every piece the socket handed over. Past
// WS_STREAM_FROM_BYTES the pieces go through a MessageStream in the pool instead of piling up.
net::awaitable<boost::system::error_code> WsSession::read_message(IncomingMessage& message,
                                                                  std::size_t& bytes) {
    std::string& text = message.text;
    std::unique_ptr<MessageStream> stream;  // made and used in the pool only
    bool streaming = false;
    std::string ready;  // a piece the pool takes apart while the next one is read
    // Creating the stream here, on the first piece, makes folder() run in the pool as well.
    // Clearing `ready` marks the piece as consumed, which the next pass of the loop relies on.
    auto take = [&stream, &ready, &folder = streaming_.folder] {
        if (!stream) stream = std::make_unique<MessageStream>(folder(), limits::INLINE_DOCUMENT_FROM_BYTES);
        stream->feed(ready);
        ready.clear();
    };
    for (;;) {
        // Made anew on each pass: the buffer appends to the string and remembers its size, which
        // the swap below changes.
        auto buffer = net::dynamic_buffer(text);
        boost::system::error_code ec;
        std::size_t n = 0;
        if (ready.empty()) {
            std::tie(ec, n) = co_await ws_.async_read_some(buffer, limits::WS_READ_PIECE_BYTES, as_tuple);
        } else {
            // Named first: g++ 12 mishandles temporaries with destructors inside a co_await expression.
            auto both = in_pool(*streaming_.pool, Lane::quick, take) &&
                        ws_.async_read_some(buffer, limits::WS_READ_PIECE_BYTES, as_tuple);
            // Resumes when both are finished, so pieces are fed one at a time and in order. The
            // pool side returns nothing, which leaves the read's tuple as the result. A failed
            // read is a value, not an exception, and therefore does not cancel the piece in the
            // pool.
            std::tie(ec, n) = co_await std::move(both);
        }
        bytes += n;
        // A message cut off (closed, over the limit) takes its documents with it.
        if (ec) co_return ec;
        const bool done = ws_.is_message_done();
        // Once on, streaming stays on for the rest of the message. A message whose final read is
        // the one that crosses the threshold is already complete in memory and stays plain text.
        if (streaming_.pool && !done && text.size() >= limits::WS_STREAM_FROM_BYTES) streaming = true;
        // `ready` is empty here, either untouched or cleared by `take`, so the swap leaves `text`
        // empty for the next read. The first piece is at least 1 MiB; later ones, except the last,
        // have 256 KiB or more but less than 512 KiB, as up to 262,143 bytes may be waiting when a
        // read adds at most 262,144.
        if (streaming && (done || text.size() >= limits::WS_READ_PIECE_BYTES)) ready.swap(text);
        if (done) break;
    }
    if (streaming) {
        // The last piece has no further read to run beside, so it is fed alone.
        if (!ready.empty()) co_await in_pool(*streaming_.pool, Lane::quick, take);
        // The stream exists by now: the pass that turned streaming on also swapped out a piece of
        // at least 1 MiB, and `take` has run on it.
        auto finish = [&stream] { return stream->finish(); };
        message = co_await in_pool(*streaming_.pool, Lane::quick, finish);
    }
    co_return boost::system::error_code();
}

// Called by the reader when a read fails. Clearing open_ makes the writer leave its loop and drop
// what is still queued; the signal is for a writer that is idle.
void WsSession::end(const boost::system::error_code& ec) {
    // Beast has already sent 1009 for a message over the limit; every other error is the end.
    if (ec == websocket::error::message_too_big)
        wslog().info("{}: съобщението е над ограничението — връзката е затворена", peer_);
    // No reason is kept for a clean close, or for errors that follow a close asked for on this
    // side. A message over the size limit does leave one.
    if (ec != websocket::error::closed && !closing_ && end_reason_.empty()) end_reason_ = ec.message();
    open_ = false;
    queued_.notify();
}

// Messages already read are still handed out after the connection has closed; nullopt comes when
// the inbox is empty and the reader has ended.
net::awaitable<std::optional<IncomingMessage>> WsSession::receive() {
    while (inbox_.empty() && reading_) co_await arrived_.wait();
    if (inbox_.empty()) co_return std::nullopt;
    Unread next = std::move(inbox_.front());
    inbox_.pop_front();
    // Giving the bytes back may bring the inbox under its bound, so the signal lets a paused
    // reader go on.
    inbox_bytes_ -= next.bytes;
    taken_.notify();
    co_return std::move(next.message);
}

// May be called from any thread and reports no outcome: a session that is closed or closing drops
// the text in queue().
void WsSession::send(std::string text) {
    // On the loop (every reply and event) the text is queued at once; from elsewhere it goes there first.
    net::dispatch(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
        self->queue(std::move(text));
    });
}

void WsSession::queue(std::string text) {
    // Refusing new texts once a close is asked for lets the outbox run empty, which is what the
    // writer waits for before the closing handshake.
    if (!open_ || closing_) return;
    if (outbox_.size() >= limits::WS_SEND_QUEUE_LIMIT) {
        wslog().warning("{}: клиентът не чете — връзката е прекъсната", peer_);
        // No closing handshake here, since the client is not reading. The outbox is left for
        // write_loop to clear, because a write may still be using its front element.
        open_ = false;
        // Makes a read or write under way finish with an error; the two signals below reach loops
        // that are waiting for room or for work instead.
        beast::get_lowest_layer(ws_).close();
        queued_.notify();
        taken_.notify();
        return;
    }
    outbox_.push_back(std::move(text));
    queued_.notify();
}

// The one place that writes messages, since Beast allows a single write at a time. A requested
// close is looked at only when the outbox is empty, so texts queued earlier go first.
net::awaitable<void> WsSession::write_loop() {
    auto self = shared_from_this();
    ws_.text(true);
    while (open_) {
        if (outbox_.empty()) {
            if (pending_close_) {
                // Everything queued before the close has gone out: now the closing handshake.
                auto [ec] = co_await ws_.async_close(*std::exchange(pending_close_, std::nullopt), as_tuple);
                open_ = false;
                break;
            }
            co_await queued_.wait();
            continue;
        }
        // The text stays in the deque until the write ends, as the buffer points into it.
        // Appending to a deque does not move its elements, so queue() may add more meanwhile.
        auto [ec, n] = co_await ws_.async_write(net::buffer(outbox_.front()), as_tuple);
        outbox_.pop_front();
        if (ec) open_ = false;
    }
    outbox_.clear();
    taken_.notify();  // a reader waiting for room ends too
}

// The first close wins: a later shutdown() does not replace the code of one already under way. A
// control frame holds 125 bytes, 2 of them the code, so the reason must fit in 123.
void WsSession::close(websocket::close_code code, std::string reason) {
    websocket::close_reason why(code, reason);
    net::dispatch(ws_.get_executor(), [self = shared_from_this(), why] {
        if (!self->open_ || self->closing_) return;
        self->closing_ = true;
        self->pending_close_ = why;
        self->queued_.notify();
        self->taken_.notify();
    });
}

// Reads the upgrade request kept from the handshake. A missing header and an empty one both give
// "".
std::string WsSession::header(std::string_view name) const {
    auto it = request_.find(beast::string_view(name.data(), name.size()));
    return it == request_.end() ? std::string() : std::string(it->value());
}

std::string WsSession::target() const { return std::string(request_.target()); }

// ---- HTTP session ------------------------------------------------------------------------------

namespace {

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<ListenerState> state)
        : stream_(std::move(socket)), state_(std::move(state)) {
        // The client may be gone already; the error code keeps that from throwing, and the peer is
        // then logged as "?".
        boost::system::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        peer_ = ec ? "?" : endpoint_text(ep);
    }

    // Ends the connection without an answer: a pending read or write fails, and run() leaves its
    // loop.
    void shutdown() override {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            self->stream_.close();
        });
    }

    net::awaitable<void> run() {
        // Outside the loop because a read may take in the start of the next request; the parser is
        // new each time, as it serves one message.
        beast::flat_buffer buffer;
        for (int served = 0; served < limits::HTTP_MAX_KEEPALIVE_REQUESTS; ++served) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(limits::HTTP_HEADER_LIMIT);
            parser.body_limit(limits::HTTP_BODY_LIMIT);
            // Covers the wait for a request as well as its arrival, so a kept-alive connection
            // idle for 15 s is closed too.
            stream_.expires_after(limits::HTTP_READ_TIMEOUT);
            auto [ec, n] = co_await http::async_read(stream_, buffer, parser, as_tuple);
            // Ordinary ways for a connection to end, left without a log line or an answer.
            if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
                ec == net::error::operation_aborted || ec == net::error::connection_reset)
                break;
            // Malformed requests and ones over the head or body limit come here. The connection
            // closes after the answer, because where the next request would start is unknown.
            if (ec) {
                wslog().info("{}: неправилна HTTP заявка: {}", peer_, ec.message());
                co_await write_plain(http::status::bad_request, "Bad request", false);
                break;
            }
            auto request = parser.release();
            if (asks_for_websocket(std::string_view(request[http::field::upgrade]))) {
                // Returns without the shutdown at the end of run(), since the socket has moved to
                // the WebSocket by then.
                co_await upgrade_to_websocket(std::move(request), std::move(buffer));
                co_return;
            }
            // A page comes from the disk: read in the pool, so a slow disk holds no other connection.
            auto look = [target = std::string(request.target())] { return process_request(target, ""); };
            std::optional<PageAnswer> answer = co_await state_->server.in_pool(Lane::quick, look);
            if (request.method() == http::verb::options) {
                if (!co_await write_preflight(request.keep_alive())) break;
            } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
                co_await write_plain(http::status::method_not_allowed, "Method not allowed", false);
                break;
            } else if (!co_await write_answer(*answer, request)) {
                break;
            }
            if (!request.keep_alive()) break;
        }
        // Closes the sending side only, so the client can still read the last answer. An error
        // means the socket is already down and is ignored.
        boost::system::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    // The response is taken by reference and must live until the write ends; callers await it with
    // a local. False tells run() to give up the connection.
    template <class Response>
    net::awaitable<bool> write(Response& response) {
        stream_.expires_after(limits::HTTP_WRITE_TIMEOUT);
        auto [ec, n] = co_await http::async_write(stream_, response, as_tuple);
        co_return !ec;
    }

    net::awaitable<bool> write_answer(const PageAnswer& answer, const http::request<http::string_body>& req) {
        http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
        res.set(http::field::content_type, answer.content_type);
        // Taken from the answer, not from res.body(), which stays empty for HEAD: a page of 5120
        // bytes reports 5120 to HEAD and GET alike.
        res.content_length(answer.body.size());
        if (answer.status == 200) {
            res.set(http::field::cache_control, "no-cache");
            res.set(http::field::access_control_allow_origin, "*");
            res.set("Access-Control-Allow-Private-Network", "true");
        }
        if (req.method() != http::verb::head) res.body() = answer.body;
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            http::response_serializer<http::string_body> sr{res};
            stream_.expires_after(limits::HTTP_WRITE_TIMEOUT);
            auto [ec, n] = co_await http::async_write_header(stream_, sr, as_tuple);
            co_return !ec;
        }
        co_return co_await write(res);
    }

    // Browsers ask before a public page may reach this private address.
    net::awaitable<bool> write_preflight(bool keep_alive) {
        http::response<http::empty_body> res{http::status::no_content, 11};
        res.set(http::field::access_control_allow_origin, "*");
        res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
        res.set(http::field::access_control_allow_headers, "*");
        res.set("Access-Control-Allow-Private-Network", "true");
        res.keep_alive(keep_alive);
        co_return co_await write(res);
    }

    net::awaitable<void> write_plain(http::status status, std::string body, bool keep_alive) {
        http::response<http::string_body> res{status, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        // The size is read before the body is moved away on the next line.
        res.content_length(body.size());
        res.body() = std::move(body);
        res.keep_alive(keep_alive);
        co_await write(res);
    }

    net::awaitable<void> upgrade_to_websocket(http::request<http::string_body> request, beast::flat_buffer buffer) {
        // The WebSocket stream keeps its own time-outs; the TCP stream's timer left running from
        // the request would cut the connection.
        stream_.expires_never();
        WsSession::Stream ws(std::move(stream_));
        // The last value turns on the keep-alive pings; without it an idle but healthy client
        // would be dropped at the time-out.
        websocket::stream_base::timeout timeouts{limits::WS_HANDSHAKE_TIMEOUT, limits::WS_IDLE_TIMEOUT, true};
        ws.set_option(timeouts);
        ws.read_message_max(limits::MAX_MESSAGE_BYTES);
        auto [ec] = co_await ws.async_accept(request, as_tuple);
        if (ec) {
            wslog().info("{}: неуспешно WebSocket ръкостискане: {}", peer_, ec.message());
            co_return;
        }
        // Documents sent inline are decoded into the cache in the pool while their message arrives.
        MessageStreaming streaming{state_->server.pool.get(), state_->server.cache_folder};
        auto session =
            std::make_shared<WsSession>(std::move(ws), std::move(request), peer_, std::move(streaming));
        // The server may have begun to stop during the handshake. Listener::close collects the
        // sessions once, so one arriving later must not be started.
        if (state_->closing) {
            session->shutdown();
            co_return;
        }
        state_->sessions.insert(session);
        session->start();
        // An exception from the handler must not skip the removal and the close below.
        try {
            co_await state_->server.handle_connection(session);
        } catch (...) {
            app::logger("kestrel").exception("Грешка във връзката с " + peer_);
        }
        // Off the list as soon as the handler is done; the session's own loops keep it alive
        // through the closing handshake.
        state_->sessions.erase(session);
        if (session->is_open()) session->close(websocket::close_code::normal);
    }

    beast::tcp_stream stream_;
    std::shared_ptr<ListenerState> state_;
    std::string peer_;
};

// The acceptor is a reference into state->acceptors, so the shared state must be held for as long
// as this coroutine runs.
net::awaitable<void> accept_loop(std::shared_ptr<ListenerState> state, tcp::acceptor& acceptor) {
    bool warned = false;
    while (!state->closing) {
        auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
        if (ec == net::error::operation_aborted || state->closing) co_return;
        if (ec) {
            // Out of descriptors (or a transient error): keep the listener, try again shortly.
            if (!warned || !out_of_descriptors(ec))
                app::logger("kestrel").warning("Неуспешно приемане на връзка: {}", ec.message());
            // Three shortages in a row give one warning, while any other error is logged each
            // time. A successful accept resets this.
            warned = out_of_descriptors(ec);
            // Without the pause a shortage would spin the loop, as the waiting connection makes
            // the next accept fail at once.
            net::steady_timer pause(acceptor.get_executor(), limits::ACCEPT_RETRY_DELAY);
            co_await pause.async_wait(as_tuple);
            continue;
        }
        warned = false;
        // Replies and events are small writes a page waits for: Nagle would hold them back until the
        // browser's delayed acknowledgement, some 40 ms.
        boost::system::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        auto session = std::make_shared<HttpSession>(std::move(socket), state);
        state->sessions.insert(session);
        // The lambda itself is passed, not the awaitable it returns: co_spawn then keeps its
        // captures, the session and the state, alive until the coroutine ends.
        net::co_spawn(acceptor.get_executor(),
                      [session, state]() -> net::awaitable<void> {
                          try {
                              co_await session->run();
                          } catch (...) {
                              wslog().exception("HTTP session");
                          }
                          state->sessions.erase(session);
                      },
                      net::detached);
    }
}

}  // namespace

// ---- Listener ----------------------------------------------------------------------------------

Listener::Listener(PrinterServer& server) : state_(std::make_shared<ListenerState>(server)) {}

// Closing the acceptors aborts pending accepts, which ends their loops. The error code overload
// keeps the destructor from throwing.
Listener::~Listener() {
    for (auto& a : state_->acceptors) {
        boost::system::error_code ec;
        a->close(ec);
    }
}

void Listener::listen(const std::vector<tcp::endpoint>& endpoints) {
    auto& loop = *state_->server.loop.load();
    try {
        unsigned short chosen = 0;  // with port 0 every address shares the port the first one got
        for (auto ep : endpoints) {
            if (ep.port() == 0 && chosen) ep.port(chosen);
            auto acceptor = std::make_unique<tcp::acceptor>(loop);
            boost::system::error_code ec;
            acceptor->open(ep.protocol(), ec);
            // A machine without IPv6 cannot serve ::1; that is not a bind failure.
            if (ec == boost::system::errc::address_family_not_supported) continue;
            if (ec) throw boost::system::system_error(ec);
            acceptor->set_option(net::socket_base::reuse_address(true));
            // Must be set before bind. A socket on :: could otherwise claim the IPv4 port too and
            // collide with an IPv4 endpoint in the same list.
            if (ep.address().is_v6()) acceptor->set_option(net::ip::v6_only(true));
            acceptor->bind(ep, ec);
            // A machine without IPv6 on loopback has no ::1 to serve; that is not a bind failure.
            if (ec == boost::system::errc::address_not_available && ep.address().is_v6()) continue;
            if (ec) throw boost::system::system_error(ec);
            acceptor->listen(net::socket_base::max_listen_connections);
            // Skipped addresses never get this far, so they do not set the shared port. If every
            // endpoint is skipped, listen returns normally and port() gives 0.
            chosen = acceptor->local_endpoint().port();
            state_->acceptors.push_back(std::move(acceptor));
        }
    } catch (...) {
        // Destroying the acceptors closes them, so a failed listen leaves no port bound.
        state_->acceptors.clear();
        throw;
    }
}

void Listener::start() {
    for (auto& a : state_->acceptors) net::co_spawn(a->get_executor(), accept_loop(state_, *a), net::detached);
}

// Runs on the loop. The flag goes up before the acceptors are cancelled, so an accept that
// completes at this moment is discarded too.
net::awaitable<void> Listener::close() {
    state_->closing = true;
    for (auto& a : state_->acceptors) {
        boost::system::error_code ec;
        a->cancel(ec);
        a->close(ec);
    }
    // Strong copies, so the sessions stay alive and the set may change while they are being shut
    // down.
    std::vector<std::shared_ptr<Session>> open;
    for (auto& weak : state_->sessions)
        if (auto s = weak.lock()) open.push_back(s);
    for (auto& s : open) s->shutdown();
    // These copies would keep every session from expiring and make the wait below last its full
    // second.
    open.clear();
    // Give the closing handshakes a moment; the loop is torn down after this anyway.
    auto ex = co_await net::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + limits::STOP_GRACE;
    // HTTP sessions remove themselves as their coroutines end; entries whose session is gone are
    // swept here. The check repeats about every 20 ms and stops early when the set is empty.
    while (!state_->sessions.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(state_->sessions, [](const auto& w) { return w.expired(); });
        net::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(as_tuple);
    }
}

// Asks the first acceptor that still has an address; 0 before listen and after close.
unsigned short Listener::port() const {
    for (auto& a : state_->acceptors) {
        boost::system::error_code ec;
        auto ep = a->local_endpoint(ec);
        if (!ec) return ep.port();
    }
    return 0;
}

}  // namespace kestrel::server
