/*
 * Plays an IPP printer for tests: IppAnswer assembles response bytes, and IppResponder serves
 * replies over plain HTTP. A single thread polls the listening socket and a wake pipe, and handles
 * a connection from reading to closing before it accepts the next. Requests are stored under
 * mutex_ before the handler chooses the reply, so tests can read them from their own thread. The
 * destructor writes to the pipe to end the thread.
 */
#include "support/ipp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "support/http_server.h"
#include "support/test_support.h"

namespace kestrel::test {

using namespace printing;

// ---- IppAnswer ----

IppAnswer::IppAnswer(std::uint16_t status) {
    // The status goes out high byte first: 0x0507 becomes 0x05, 0x07. The last four bytes are the
    // request id.
    bytes_ = {0x01, 0x01, static_cast<char>(status >> 8), static_cast<char>(status & 0xFF), 0, 0, 0, 1};
    bytes_ += static_cast<char>(OPERATION_TAG);
    // IPP wants the charset first and the language second in the operation group.
    bytes_ += _attr(CHARSET, "attributes-charset", std::string("utf-8"));
    bytes_ += _attr(LANGUAGE, "attributes-natural-language", std::string("en"));
}

IppAnswer& IppAnswer::group(std::uint8_t tag) {
    // A tag alone opens the group; attributes added afterwards belong to it until the next
    // group().
    bytes_ += static_cast<char>(tag);
    return *this;
}

IppAnswer& IppAnswer::attr(std::uint8_t tag, const std::string& name, IppValue value) {
    bytes_ += _attr(tag, name, value);
    return *this;
}

IppAnswer& IppAnswer::raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
}

std::string IppAnswer::bytes() const {
    // The end tag is added to a copy, so the answer can still be extended and bytes() called
    // again. It also follows raw() bytes, so a test that wants a truncated answer has to cut the
    // result.
    return bytes_ + static_cast<char>(END_TAG);
}

// ---- IppResponder ----

std::uint16_t IppResponder::Request::operation() const {
    if (body.size() < 4) return 0;
    // The id is in bytes 2 and 3, high byte first: 0x00, 0x0B gives 11. The casts keep a byte
    // above 0x7F from being sign-extended.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(body[2]) << 8) |
                                      static_cast<unsigned char>(body[3]));
}

IppResponder::IppResponder(std::vector<Reply> script, const std::string& address, int port)
    : IppResponder(
          [script = std::move(script), next = std::make_shared<std::size_t>(0)](const Request&) {
              // With two replies, the requests get 0, 1, 1 and so on. The counter is behind a
              // shared_ptr so that copies of the handler share it and the const call can advance
              // it; just the serving thread touches it. TLS attempts use up no reply.
              std::size_t i = std::min(*next, script.size() - 1);
              ++*next;
              return script.at(i);
          },
          address, port) {}

IppResponder::IppResponder(Handler handler, const std::string& address, int port)
    : handler_(std::move(handler)), address_(address) {
    auto listening = listen_tcp(address, port);
    listen_fd_ = listening.fd;
    port_ = listening.port;
    // The pipe must exist before the thread starts, because serve() polls it.
    if (::pipe(wake_) != 0) throw std::runtime_error("IppResponder: pipe");
    thread_ = std::thread([this] { serve(); });
}

IppResponder::~IppResponder() {
    // The poll in serve() has no time-out, so this byte is what wakes it. A connection being
    // answered is finished first, and the join waits for that.
    char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string IppResponder::uri(const std::string& path, const std::string& scheme) const {
    // The scheme changes the text alone; the responder speaks plain HTTP under any scheme.
    return scheme + "://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<IppResponder::Request> IppResponder::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<IppResponder::Request> IppResponder::http_requests() const {
    std::vector<Request> out;
    // requests() takes the lock and returns a copy. Locking here as well would deadlock, as the
    // mutex is not recursive.
    for (auto& r : requests())
        if (!r.tls) out.push_back(r);
    return out;
}

void IppResponder::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listening socket, so a stop wins over a waiting connection.
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }
}

namespace {

// Reads more bytes into `buffer`, waiting at most five seconds; false at the end or on a time-out.
bool read_more(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE,
        // which this class does not ignore.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void IppResponder::answer(int fd) {
    Request request;
    std::string buffer;
    if (!read_more(fd, buffer)) return;
    // A successful read_more() has added at least one byte, so buffer[0] exists.
    if (static_cast<unsigned char>(buffer[0]) == 0x16) {  // a TLS ClientHello
        request.tls = true;
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        return;
    }
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer)) return;

    std::string head = buffer.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        // The head was cut before its blank line, so the last header has no line break after it.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::size_t v = line.find_first_not_of(' ', colon + 1);
            // Names are stored in lower case, which the content-length lookup relies on. A
            // repeated header keeps its last value.
            request.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        at = end + 2;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
        length = std::stoul(it->second);
    request.body = buffer.substr(head_end + 4);
    while (request.body.size() < length) {
        std::string more;
        // A body that stops early is still recorded and answered with what arrived.
        if (!read_more(fd, more)) break;
        request.body += more;
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    Reply reply = handler_(request);
    if (reply.close_silently) return;
    // Input is read and dropped until the client closes or sends nothing for five seconds.
    if (reply.stall) {
        std::string ignored;
        while (read_more(fd, ignored)) ignored.clear();
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    send_all(fd, out + reply.body);
}

}  // namespace kestrel::test
