// POSIX sockets and Winsock share the calls used here; the differences are named once at the top.
#include "printing/tcp_send.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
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
bool would_block(int e) {
    return e == WSAEWOULDBLOCK;
}
void close_socket(Socket s) {
    ::closesocket(s);
}
// Waits until the socket takes more bytes, or a non-blocking connect ended (SO_ERROR tells how): > 0,
// 0 on time-out. select, not WSAPoll: before Windows 10 2004 WSAPoll never reports a refused
// connection, which then looks like a time-out; select reports it in the exception set.
int wait_writable(Socket s, std::chrono::milliseconds timeout) {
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
bool in_progress(int e) {
    return e == EINPROGRESS;
}
bool timed_out(int e) {
    return e == ETIMEDOUT;
}
bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}
void close_socket(Socket s) {
    ::close(s);
}
// Waits until the socket takes more bytes, or a non-blocking connect ended (SO_ERROR tells how): > 0,
// 0 on time-out.
int wait_writable(Socket s, std::chrono::milliseconds timeout) {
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
void set_blocking(Socket s, bool blocking) {
    int flags = ::fcntl(s, F_GETFL, 0);
    ::fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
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

using Clock = std::chrono::steady_clock;

constexpr int STOPPED = -1;  // connect_within: the stop test turned true

bool asked_to_stop(const SendStop& stop) {
    return stop && stop();
}

// Connects one address within the time, non-blocking so the stop test is asked meanwhile; the error
// number, 0 on success, STOPPED when stopped. The socket stays non-blocking.
int connect_within(Socket s, const addrinfo* address, std::chrono::milliseconds timeout,
                   const SendStop& stop) {
    set_blocking(s, false);
    if (::connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) return 0;
    const int e = last_error();
    if (!in_progress(e)) return e;
    const auto deadline = Clock::now() + timeout;
    int ready = 0;
    while (ready == 0) {
        if (asked_to_stop(stop)) return STOPPED;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        ready = wait_writable(s, std::min(left, STOP_POLL));
    }
    if (ready < 0) return last_error();
    int so_error = 0;
    socklen_t length = sizeof so_error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length);
    return so_error;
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
// A stop asked while bytes are still unacknowledged ends the wait: false. With every byte acknowledged
// the printer has the whole job, and a stop changes nothing.
bool drain(Socket s, const std::string& host, int port, std::chrono::milliseconds timeout,
           const SendStop& stop) {
    constexpr std::chrono::milliseconds QUIET{1'000};
    auto progress_at = Clock::now();
    auto outstanding = unacknowledged(s);
    std::optional<Clock::time_point> quiet_since;  // every byte acknowledged and nothing read since
    char buffer[4096];
    for (;;) {
        int ready = wait_readable(s, static_cast<int>(STOP_POLL.count()));
        if (ready < 0) break;
        if (ready > 0) {
            auto got = ::recv(s, buffer, sizeof buffer, 0);
            if (got == 0) return true;  // the printer closed: everything it will take, it took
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
        if (outstanding && *outstanding > 0 && asked_to_stop(stop)) return false;
        if (outstanding && *outstanding == 0) {
            if (!quiet_since) quiet_since = Clock::now();
            if (Clock::now() - *quiet_since >= std::min(QUIET, timeout)) return true;
        }
        if (Clock::now() - progress_at >= timeout) break;
    }
    if (outstanding && *outstanding > 0)
        throw std::runtime_error(
            fmt::format("Принтерът {}:{} не прие последните {} байта на задачата", host, port, *outstanding));
    return true;
}

SendStopped stopped_before_sending(const std::string& host, int port, std::uint64_t total) {
    return SendStopped(
        fmt::format("Изпращането към {}:{} е спряно, преди принтерът да получи нещо", host, port), 0, 0,
        total);
}

// Resets the connection, so the bytes the system still holds are thrown away instead of sent, and
// says how far the job got.
[[noreturn]] void stop_sending(Socket s, const std::string& host, int port, std::uint64_t handed,
                               std::uint64_t total) {
    // The system goes on sending what it holds until the reset, so no count taken before it is a
    // ceiling: what was handed to the system is (the reset throws the rest away).
    const std::uint64_t reached = handed;
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    if (handed == 0) throw stopped_before_sending(host, port, total);
    throw SendStopped(
        fmt::format(
            "Изпращането към {}:{} е спряно по средата: до принтера стигнаха най-много {} от {} байта "
            "и той може да отпечата част от задачата",
            host, port, reached, total),
        handed, reached, total);
}

std::runtime_error unreadable(const std::string& file) {
    return std::runtime_error("Файлът " + file + " не може да се прочете");
}

// The parts of a job in order, a file's content read a piece at a time as the send reaches it: at most
// one piece of a file is held. Between calls `current_` is empty only once everything is sent.
class Parts {
  public:
    explicit Parts(const std::vector<SendPart>& parts) : parts_(parts) { settle(); }
    bool done() const { return index_ >= parts_.size(); }
    // What can go now: the current piece and, with a part's last piece, the parts in memory behind it up
    // to the next file, so a job's small closing part leaves with the end of its body (Nagle's algorithm
    // would hold it back alone until the printer's delayed acknowledgement).
    std::vector<std::string_view> window() const {
        std::vector<std::string_view> out{current_};
        if (file_left_) return out;
        for (std::size_t i = index_ + 1; i < parts_.size() && parts_[i].file.empty(); ++i)
            if (!parts_[i].bytes.empty()) out.push_back(parts_[i].bytes);
        return out;
    }
    // `n` bytes of the window were sent.
    void consume(std::size_t n) {
        while (n > 0 && !done()) {
            const std::size_t take = std::min(n, current_.size());
            current_.remove_prefix(take);
            n -= take;
            settle();
        }
    }

  private:
    // Moves on to the next bytes to send: the file's next piece, or the next part.
    void settle() {
        while (current_.empty() && index_ < parts_.size()) {
            const SendPart& part = parts_[index_];
            if (part.file.empty()) {
                if (!started_) {
                    current_ = part.bytes;
                    started_ = true;
                    continue;
                }
            } else {
                if (!started_) {
                    in_.close();
                    in_.clear();
                    in_.open(app::u8path(part.file), std::ios::binary);
                    if (!in_) throw unreadable(part.file);
                    started_ = file_left_ = true;
                }
                if (file_left_) {
                    buffer_.resize(SEND_PIECE_BYTES);
                    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
                    if (in_.bad()) throw unreadable(part.file);
                    const auto got = static_cast<std::size_t>(in_.gcount());
                    file_left_ = got == buffer_.size();
                    current_ = std::string_view(buffer_.data(), got);
                    continue;
                }
            }
            ++index_;
            started_ = false;
        }
    }

    const std::vector<SendPart>& parts_;
    std::size_t index_ = 0;
    bool started_ = false, file_left_ = false;
    std::ifstream in_;
    std::string buffer_;
    std::string_view current_;
};

}  // namespace

void tcp_send(const std::string& host, int port, const std::vector<std::string_view>& pieces,
              std::chrono::milliseconds timeout, const SendStop& stop) {
    std::vector<SendPart> parts;
    for (auto p : pieces) parts.push_back(SendPart{p, {}});
    tcp_send(host, port, parts, timeout, stop);
}

void tcp_send(const std::string& host, int port, const std::vector<SendPart>& parts,
              std::chrono::milliseconds timeout, const SendStop& stop) {
    // The job's size, and a missing file found before anything reaches the printer.
    std::uint64_t total = 0;
    for (const auto& p : parts) {
        if (p.file.empty()) {
            total += p.bytes.size();
            continue;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(app::u8path(p.file), ec);
        if (ec) throw unreadable(p.file);
        total += size;
    }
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
        error = connect_within(s, a, timeout, stop);
        if (error == 0) {
            socket.s = s;
            break;
        }
        close_socket(s);
        if (error == STOPPED) break;
    }
    if (error == STOPPED) throw stopped_before_sending(host, port, total);
    if (socket.s == NO_SOCKET) throw fail(error == ETIMEDOUT ? "изтече времето" : error_text(error));

    // As much as is at hand goes in one gathering call (Parts::window).
    Parts rest(parts);
    // Non-blocking, in as much as the system takes at a time: the stop test is asked between sends,
    // and `timeout` counts only while the printer takes nothing.
    auto broken = [&](const std::string& reason) {
        return std::runtime_error(fmt::format("Изпращането към {}:{} прекъсна ({})", host, port, reason));
    };
    std::uint64_t handed = 0;
    auto progress_at = Clock::now();
    while (!rest.done()) {
        if (asked_to_stop(stop)) stop_sending(socket.s, host, port, handed, total);
        const int ready = wait_writable(socket.s, STOP_POLL);
        if (ready < 0) throw broken(error_text(last_error()));
        if (ready == 0) {
            if (Clock::now() - progress_at >= timeout) throw broken("изтече времето");
            continue;
        }
        long long sent = send_some(socket.s, rest.window());
        if (sent < 0 && would_block(last_error())) continue;
        if (sent <= 0) {
            int e = last_error();
            throw broken(timed_out(e) ? "изтече времето" : error_text(e));
        }
        handed += static_cast<std::uint64_t>(sent);
        progress_at = Clock::now();
        rest.consume(static_cast<std::size_t>(sent));
    }
    set_blocking(socket.s, true);
    ::shutdown(socket.s, 1);  // SHUT_WR / SD_SEND: the printer sees the end of the job
    if (!drain(socket.s, host, port, timeout, stop)) stop_sending(socket.s, host, port, handed, total);
}

}  // namespace kestrel::printing
