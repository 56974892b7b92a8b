/*
 * Starts the two servers as child processes, talks to them over loopback sockets and prints the
 * paired results. A server object picks a free port, forks, and leaves its constructor once the
 * port accepts a connection; its destructor stops the child and deletes its folder. The bare
 * server is this same executable started again with a flag, so a benchmark's main must check for
 * that flag before doing anything else. The clients block, so no event loop has to run beside
 * them.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bare_server.h"
#include "server/http.h"

namespace kestrel::bench {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// ---- figures -------------------------------------------------------------------------------------

namespace {
// Three significant figures or more, never an exponent.
std::string show(double v) {
    // The magnitude picks the decimals, so negative differences are rounded like positive ones:
    // -12.34 shows as -12.3, and 0.5 as 0.500.
    double a = std::fabs(v);
    return fmt::format(fmt::runtime(a >= 100  ? "{:.0f}"
                                    : a >= 10 ? "{:.1f}"
                                    : a >= 1  ? "{:.2f}"
                                              : "{:.3f}"),
                       v);
}
}  // namespace

// Values are paired by index, and a surplus in the longer list is left unpaired. The ratio is the
// median of the per-run ratios, not the ratio of the medians shown: kestrel 10, 12, 30 against
// bare 5, 10, 10 gives 2.0, 1.2 and 3.0, hence 2.00x, though the medians are 12 and 10.
void report(const Figure& f, const std::string& note) {
    if (f.difference) {
        std::vector<double> diffs;
        for (size_t i = 0; i < f.kestrel.size() && i < f.bare.size(); ++i)
            diffs.push_back(f.kestrel[i] - f.bare[i]);
        std::printf("  %-34s kestrel %9s %-6s bare %9s %-6s difference %s %s (median of %zu)%s%s\n",
                    f.name.c_str(), show(median(f.kestrel)).c_str(), f.unit.c_str(),
                    show(median(f.bare)).c_str(), f.unit.c_str(), show(median(diffs)).c_str(), f.unit.c_str(),
                    diffs.size(), note.empty() ? "" : " ", note.c_str());
        std::fflush(stdout);
        return;
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < f.kestrel.size() && i < f.bare.size(); ++i) {
        double k = f.kestrel[i], b = f.bare[i];
        // Both forms make a higher cost a higher ratio: 50 req/s against 100 gives 100 / 50 =
        // 2.00x. A zero divisor yields infinity instead of a division by zero.
        double r = f.higher_is_better ? (k > 0 ? b / k : INFINITY) : (b > 0 ? k / b : INFINITY);
        ratios.push_back(r);
    }
    // With no runs both iterators equal end(), which is why the print below checks for an empty
    // list before it dereferences them.
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("  %-34s kestrel %9s %-6s bare %9s %-6s ratio %.2fx (median of %zu; per-run %.2f-%.2f)%s%s\n",
                f.name.c_str(), show(median(f.kestrel)).c_str(), f.unit.c_str(), show(median(f.bare)).c_str(),
                f.unit.c_str(), median(ratios), ratios.size(), ratios.empty() ? 0.0 : *lo,
                ratios.empty() ? 0.0 : *hi, note.empty() ? "" : " ", note.c_str());
    std::fflush(stdout);
}

// A flag in last place without a value is ignored; the word after a flag is its value whatever it
// looks like, and a repeated flag keeps the last one.
Flags::Flags(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        std::string flag = argv[i];
        if (flag.rfind("--", 0) == 0) values_[flag.substr(2)] = argv[++i];
    }
}

int Flags::get(const std::string& name, int fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::atoi(it->second.c_str());
}

void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- server processes ----------------------------------------------------------------------------

namespace {

int free_port() {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

bool can_connect(int port) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    return !ec;
}

fs::path make_folder() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string self_executable() {
    return fs::read_symlink("/proc/self/exe").string();
}

}  // namespace

std::string kestrel_executable() {
    if (const char* program = std::getenv("KESTREL_BENCH_PROGRAM")) return program;
    return KESTREL_EXECUTABLE;
}

// Returns only when the server accepts connections, so callers can connect at once. A child that
// exits early or takes over 30 seconds has its captured output printed, and the whole benchmark
// exits with status 1. The probe that succeeds is a real connection, opened and closed before the
// first client's.
ServerProcess::ServerProcess(Kind kind, std::vector<std::string> argv, std::map<std::string, std::string> env,
                             int port, fs::path folder)
    : kind_(kind), port_(port), folder_(std::move(folder)) {
    std::string out = (folder_ / "output.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        // execv needs the null at the end, and the pointers stay valid because argv lives on in
        // the child's copy of this frame. It returns only on failure, and _exit then skips the
        // exit handlers and unflushed output that the fork copied from the parent.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!can_connect(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_ || Clock::now() > deadline) {
            std::ifstream in(out);
            std::stringstream text;
            text << in.rdbuf();
            std::fprintf(stderr, "%s server did not start on port %d:\n%s\n", label(), port_,
                         text.str().c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::unique_ptr<ServerProcess> ServerProcess::kestrel() { return kestrel(R"({"access_mode": "all"})"); }

std::unique_ptr<ServerProcess> ServerProcess::kestrel(const std::string& config) {
    fs::path folder = make_folder();
    fs::create_directories(folder / "velmo-kestrel");
    std::ofstream(folder / "velmo-kestrel" / "config.json") << config;
    int port = free_port();
    std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", folder.string()},
                                           {"KESTREL_HOST", "127.0.0.1"},
                                           {"KESTREL_PORT", std::to_string(port)},
                                           {"QT_QPA_PLATFORM", "offscreen"}};
    return std::unique_ptr<ServerProcess>(
        new ServerProcess(Kind::Kestrel, {kestrel_executable(), "--console"}, env, port, folder));
}

std::unique_ptr<ServerProcess> ServerProcess::bare() {
    int port = free_port();
    return std::unique_ptr<ServerProcess>(new ServerProcess(
        Kind::Bare, {self_executable(), "--serve-bare", std::to_string(port)}, {}, port, make_folder()));
}

ServerProcess::~ServerProcess() {
    // A failed fork leaves -1, and kill(-1) would signal every process this user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Deleted only after the child has been reaped, as its output file lies there; the error_code
    // form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

// The colon is part of the match, so a longer field name with the same beginning is passed over.
// "VmRSS:   5120 kB" gives 5120; -1 means that no such line could be read.
long ServerProcess::status_kib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

void ServerProcess::reset_peak() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
}

void serve_bare_if_asked(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "--serve-bare") return;
    run_bare_server(static_cast<unsigned short>(std::atoi(argv[2])), server::status_json());
    std::exit(0);
}

// ---- printers -----------------------------------------------------------------------------------

Queue::Queue(int port) : name_("kestrel-bench-" + std::to_string(::getpid())) {
    const std::string command =
        fmt::format("lpadmin -p {} -E -v socket://127.0.0.1:{} -o printer-is-shared=false >/dev/null 2>&1", name_, port);
    ok_ = std::system(command.c_str()) == 0;
}

Queue::~Queue() { std::system(fmt::format("lpadmin -x {} >/dev/null 2>&1", name_).c_str()); }

// ---- clients -------------------------------------------------------------------------------------

HttpClient::HttpClient(int port) : port_(port) {}

void HttpClient::connect() {
    socket_.emplace(ioc_);
    socket_->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    socket_->set_option(tcp::no_delay(true));
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // response.
    buffer_.clear();
}

// The connection is made on demand, so timing the first call includes the connect. A failed write
// or read is retried once on a new connection, and a second failure throws; a failed connect
// throws at once.
int HttpClient::get(const std::string& target, bool keep_alive) {
    for (int attempt = 0;; ++attempt) {
        if (!socket_) connect();
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + ORIGIN + "\r\n" +
                              (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
        boost::system::error_code ec;
        net::write(*socket_, net::buffer(request), ec);
        http::response<http::string_body> response;
        if (!ec) http::read(*socket_, buffer_, response, ec);
        if (ec) {
            // A kept-alive connection the server had just closed: once more on a new one.
            socket_.reset();
            if (attempt > 0) throw boost::system::system_error(ec);
            continue;
        }
        if (!keep_alive || !response.keep_alive()) socket_.reset();
        return response.result_int();
    }
}

WsClient::WsClient(int port, bool no_delay, bool quick_ack) : ws_(ioc_), quick_ack_(quick_ack) {
    ws_.next_layer().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.next_layer().set_option(tcp::no_delay(no_delay));
    // The decorator must be set before the handshake, as it edits the upgrade request.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(http::field::origin, ORIGIN); }));
    ws_.handshake("127.0.0.1", "/");
}

WsClient::~WsClient() {
    boost::system::error_code ec;
    if (ws_.is_open()) ws_.next_layer().close(ec);
}

void WsClient::send(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
}

// Takes whichever message arrives next as the answer, so one still unread from an earlier send
// would be returned in its place.
std::string WsClient::round_trip(const std::string& text) {
    send(text);
    buffer_.clear();
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
    auto set_timeout = [this](std::chrono::milliseconds t) {
        timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    };
    set_timeout(timeout);
    if (quick_ack_) {
        // The kernel may fall back to delayed acknowledgements by itself, so the option is set
        // again before each read.
        int on = 1;
        ::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    buffer_.clear();
    boost::system::error_code ec;
    ws_.read(buffer_, ec);
    set_timeout(std::chrono::milliseconds(0));
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer_.data());
}

void WsClient::control_ping() {
    // A client frame is masked (RFC 6455 5.3); four payload bytes.
    static thread_local std::mt19937 rng(std::random_device{}());
    // 0x89 is the final-fragment bit with opcode 9, a ping; 0x84 is the mask bit with length 4.
    // Two header bytes, four key bytes and four of payload make ten.
    unsigned char frame[10] = {0x89, 0x80 | 4};
    for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<unsigned char>(rng());
    const char payload[4] = {'p', 'i', 'n', 'g'};
    for (int i = 0; i < 4; ++i) frame[6 + i] = static_cast<unsigned char>(payload[i]) ^ frame[2 + i];
    // This is the TCP socket beneath the Beast stream, so the exchange must start on a frame
    // boundary with nothing held in Beast's own buffer, or the bytes read below would not be a
    // frame header.
    auto& socket = ws_.next_layer();
    net::write(socket, net::buffer(frame));
    for (;;) {
        unsigned char head[2];
        net::read(socket, net::buffer(head));
        // Seven bits hold the whole length because control frames carry at most 125 bytes, and
        // server frames have no mask key to skip. The body is read although unused, so that the
        // next header starts in the right place.
        std::string body(head[1] & 0x7F, '\0');
        if (!body.empty()) net::read(socket, net::buffer(body));
        int opcode = head[0] & 0x0F;
        if (opcode == 0xA) return;    // our pong
        if (opcode == 0x9) continue;  // the server's own keep-alive ping
        throw std::runtime_error(fmt::format("unexpected frame {:#x} while waiting for a pong", opcode));
    }
}

void WsClient::close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
}

std::string ping_request(std::int64_t id) {
    return fmt::format(R"({{"action": "ping", "request_id": {}}})", id);
}

// The measured span includes building the request and copying the reply into a string, the same
// for both servers.
double time_ping(WsClient& client, std::int64_t id) {
    auto t0 = Clock::now();
    if (client.round_trip(ping_request(id)).empty()) throw std::runtime_error("empty reply to ping");
    return seconds_since(t0);
}

double time_control_ping(WsClient& client) {
    auto t0 = Clock::now();
    client.control_ping();
    return seconds_since(t0);
}

}  // namespace kestrel::bench
