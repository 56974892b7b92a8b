// POSIX sockets and Winsock share the calls used here; the differences are named once at the top.
#include "printing/tcp_send.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#endif

#include "app/fsutil.h"

namespace kestrel::printing {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
int last_error() {
    return WSAGetLastError();
}
bool in_progress(int e) {
    return e == WSAEWOULDBLOCK;
}
bool timed_out(int e) {
    return e == WSAETIMEDOUT;
}
void close_socket(Socket s) {
    ::closesocket(s);
}
// Waits for a non-blocking connect to end: > 0 when it did (SO_ERROR tells how), 0 on time-out.
// select, not WSAPoll: before Windows 10 2004 WSAPoll never reports a refused connection, which then
// looks like a time-out; select reports it in the exception set.
int wait_connected(Socket s, std::chrono::milliseconds timeout) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
    return ::select(0, nullptr, &writable, &failed, &tv);
}
// > 0 when the socket has something to read (or was closed or reset), 0 on time-out.
int wait_readable(Socket s, int ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{ms / 1000, ms % 1000 * 1000};
    return ::select(0, &readable, nullptr, nullptr, &tv);
}
void set_blocking(Socket s, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    ::ioctlsocket(s, FIONBIO, &mode);
}
void set_send_timeout(Socket s, std::chrono::milliseconds t) {
    DWORD ms = static_cast<DWORD>(t.count());
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
// One gathering send of the pieces (as many bytes as the system takes); the count, or -1.
long long send_some(Socket s, const std::vector<std::string_view>& pieces) {
    std::vector<WSABUF> buffers;
    for (auto p : pieces)
        buffers.push_back(WSABUF{static_cast<ULONG>(std::min<std::size_t>(p.size(), 1 << 30)),
                                 const_cast<char*>(p.data())});
    DWORD sent = 0;
    if (::WSASend(s, buffers.data(), static_cast<DWORD>(buffers.size()), &sent, 0, nullptr, nullptr) != 0)
        return -1;
    return sent;
}
// The system's text in UTF-8 (the ANSI call would give the code page's bytes, Cyrillic included).
std::string error_text(int e) {
    std::string text = app::windows_message(static_cast<unsigned long>(e));
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text.empty() ? "error " + std::to_string(e) : text;
}
void start_sockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
int last_error() {
    return errno;
}
// Only the non-blocking connect of systems other than Linux waits on these.
[[maybe_unused]] bool in_progress(int e) {
    return e == EINPROGRESS;
}
bool timed_out(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}
void close_socket(Socket s) {
    ::close(s);
}
// Waits for a non-blocking connect to end: > 0 when it did (SO_ERROR tells how), 0 on time-out.
[[maybe_unused]] int wait_connected(Socket s, std::chrono::milliseconds timeout) {
    pollfd p{};
    p.fd = s;
    p.events = POLLOUT;
    return ::poll(&p, 1, static_cast<int>(timeout.count()));
}
// > 0 when the socket has something to read (or was closed or reset), 0 on time-out.
int wait_readable(Socket s, int ms) {
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
    return ::poll(&p, 1, ms);
}
[[maybe_unused]] void set_blocking(Socket s, bool blocking) {
    int flags = ::fcntl(s, F_GETFL, 0);
    ::fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}
void set_send_timeout(Socket s, std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
// One gathering send of the pieces (as many bytes as the system takes); the count, or -1.
// MSG_NOSIGNAL: a printer that hangs up mid-job is an error here, not a signal that ends the program.
long long send_some(Socket s, const std::vector<std::string_view>& pieces) {
    std::vector<iovec> buffers;
    for (auto p : pieces) buffers.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    msghdr message{};
    message.msg_iov = buffers.data();
    message.msg_iovlen = std::min<std::size_t>(buffers.size(), IOV_MAX);
    return ::sendmsg(s, &message, MSG_NOSIGNAL);
}
std::string error_text(int e) {
    return std::strerror(e);
}
void start_sockets() {}
#endif

struct Closer {
    Socket s;
    ~Closer() {
        if (s != NO_SOCKET) close_socket(s);
    }
};

// Connects one address within the time; the error number, 0 on success. Linux bounds a blocking
// connect by the send time-out already set on the socket; elsewhere the connect runs non-blocking and
// is waited for.
int connect_within(Socket s, const addrinfo* address, std::chrono::milliseconds timeout) {
#ifdef __linux__
    if (::connect(s, address->ai_addr, address->ai_addrlen) == 0) return 0;
    int e = errno;
    return e == EINPROGRESS || e == EAGAIN ? ETIMEDOUT : e;
#else
    set_blocking(s, false);
    if (::connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        int e = last_error();
        if (!in_progress(e)) return e;
        int ready = wait_connected(s, timeout);
        if (ready == 0) return ETIMEDOUT;
        if (ready < 0) return last_error();
        int so_error = 0;
        socklen_t length = sizeof so_error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length);
        if (so_error != 0) return so_error;
    }
    set_blocking(s, true);
    return 0;
#endif
}

// The addresses of the host: an address as written without any lookup, a name the system's way.
int lookup(const std::string& host, int port, addrinfo** found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, found) == 0) return 0;
    hints.ai_flags = 0;
    return ::getaddrinfo(host.c_str(), service.c_str(), &hints, found);
}

// Bytes sent and not yet acknowledged by the printer; none where the system does not tell.
std::optional<long long> unacknowledged(Socket s) {
#ifdef __linux__
    int queued = 0;
    if (::ioctl(s, SIOCOUTQ, &queued) == 0) return queued;
#endif
    (void)s;
    return std::nullopt;
}

// Reads what the printer writes back until it closes its side. Closing a socket with unread input
// sends a reset, and a reset throws away whatever the system had not yet delivered: a printer that
// wrote a status line would lose the job's tail. A reset seen here means the job may be cut short. The
// printer gets `timeout` without progress (bytes read or acknowledged) before the wait ends; then the
// job counts as delivered only when the printer has acknowledged every byte. A printer that keeps its
// side open (many label printers do) has the job once every byte is acknowledged and it has stayed
// silent for QUIET: it is not waited for until the time-out.
void drain(Socket s, const std::string& host, int port, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds QUIET{1'000};
    auto progress_at = Clock::now();
    auto outstanding = unacknowledged(s);
    std::optional<Clock::time_point> quiet_since;  // every byte acknowledged and nothing read since
    char buffer[4096];
    for (;;) {
        int ready = wait_readable(s, 200);
        if (ready < 0) break;
        if (ready > 0) {
            auto got = ::recv(s, buffer, sizeof buffer, 0);
            if (got == 0) return;  // the printer closed: everything it will take, it took
            if (got < 0) {
                int e = last_error();
                throw std::runtime_error(fmt::format(
                    "Принтерът {}:{} прекъсна връзката ({}) — задачата може да не е стигнала цялата", host,
                    port, error_text(e)));
            }
            progress_at = Clock::now();
            quiet_since.reset();
            continue;
        }
        auto now_outstanding = unacknowledged(s);
        if (now_outstanding && outstanding && *now_outstanding < *outstanding) progress_at = Clock::now();
        outstanding = now_outstanding;
        if (outstanding && *outstanding == 0) {
            if (!quiet_since) quiet_since = Clock::now();
            if (Clock::now() - *quiet_since >= std::min(QUIET, timeout)) return;
        }
        if (Clock::now() - progress_at >= timeout) break;
    }
    if (outstanding && *outstanding > 0)
        throw std::runtime_error(
            fmt::format("Принтерът {}:{} не прие последните {} байта на задачата", host, port, *outstanding));
}

}  // namespace

void tcp_send(const std::string& host, int port, const std::vector<std::string_view>& pieces,
              std::chrono::milliseconds timeout) {
    start_sockets();
    auto fail = [&](const std::string& reason) {
        return std::runtime_error(fmt::format("Няма връзка с {}:{} ({})", host, port, reason));
    };
    addrinfo* found = nullptr;
    if (int rc = lookup(host, port, &found); rc != 0) throw fail(::gai_strerror(rc));
    struct Free {
        addrinfo* a;
        ~Free() { ::freeaddrinfo(a); }
    } free_found{found};

    // Every address of the name in turn, as the system lists them; the last failure is reported.
    Closer socket{NO_SOCKET};
    int error = 0;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == NO_SOCKET) {
            error = last_error();
            continue;
        }
        set_send_timeout(s, timeout);
        error = connect_within(s, a, timeout);
        if (error == 0) {
            socket.s = s;
            break;
        }
        close_socket(s);
    }
    if (socket.s == NO_SOCKET) throw fail(error == ETIMEDOUT ? "изтече времето" : error_text(error));

    // All pieces go in one gathering call where the system takes them, so the job's small closing
    // part never waits behind its body (Nagle's algorithm against delayed acknowledgements).
    std::vector<std::string_view> rest;
    for (auto p : pieces)
        if (!p.empty()) rest.push_back(p);
    std::size_t first = 0;
    while (first < rest.size()) {
        const std::vector<std::string_view> now(rest.begin() + static_cast<std::ptrdiff_t>(first),
                                                rest.end());
        long long sent = send_some(socket.s, now);
        if (sent <= 0) {
            int e = last_error();
            throw std::runtime_error(fmt::format("Изпращането към {}:{} прекъсна ({})", host, port,
                                                 timed_out(e) ? "изтече времето" : error_text(e)));
        }
        for (auto left = static_cast<std::size_t>(sent); left > 0 && first < rest.size();) {
            const std::size_t take = std::min(left, rest[first].size());
            rest[first].remove_prefix(take);
            left -= take;
            if (rest[first].empty()) ++first;
        }
    }
    ::shutdown(socket.s, 1);  // SHUT_WR / SD_SEND: the printer sees the end of the job
    drain(socket.s, host, port, timeout);
}

}  // namespace kestrel::printing
