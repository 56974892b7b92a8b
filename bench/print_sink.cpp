/*
 * Listens on a loopback port and drains one connection at a time on a background thread until the
 * destructor stops and joins it.
 */
#include "print_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kestrel::bench {

Sink::Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    // The zero-initialised sin_port lets the system pick a free port at bind, so the real number
    // has to be read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0 || stop_) break;
            while (::read(c, buffer.data(), buffer.size()) > 0) {
            }
            ::close(c);
        }
    });
}

Sink::~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
}

}  // namespace kestrel::bench
