#pragma once
// Shared pieces of the server benchmarks: figures (medians, percentiles, cost ratios), the two server
// processes a benchmark compares (the real program in console mode and the bare Beast server of
// bare_server.h, each a child process so its memory can be read on its own), readings of /proc and small
// blocking HTTP and WebSocket clients.
//
// Every ratio reads the same way: what Kestrel costs (time or memory) over what the bare server costs for
// the same work, measured in the same run. 1.00x = as cheap as the bare server.
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "print_sink.h"

namespace kestrel::bench {

namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---- figures -------------------------------------------------------------------------------------
// (median, percentile and seconds_since are in figures.h)

// One figure over repeated runs: Kestrel's value and the bare server's value of each run.
struct Figure {
    Figure(std::string name_, std::string unit_) : name(std::move(name_)), unit(std::move(unit_)) {}
    std::string name;
    std::string unit;  // of the absolute values, e.g. "µs", "req/s", "KiB"
    std::vector<double> kestrel, bare;
    // Values where more is better (requests per second): the cost ratio is then bare / kestrel.
    bool higher_is_better = false;
    // Values that may be near zero (memory left over): reported as kestrel - bare instead of a ratio.
    bool difference = false;
    void add(double k, double b) {
        kestrel.push_back(k);
        bare.push_back(b);
    }
};
// "  name  kestrel X unit  bare Y unit  ratio Z.ZZx (median of N; per-run ratios a-b) note"
void report(const Figure& figure, const std::string& note = "");

// Command-line flags of the form --name value; the value given or the default.
class Flags {
  public:
    Flags(int argc, char** argv);
    int get(const std::string& name, int fallback) const;

  private:
    std::map<std::string, std::string> values_;
};

// Lifts the soft limit of open files to the hard one (children inherit it): a thousand connections need
// two thousand descriptors between the client and the server.
void raise_file_limit();

// ---- server processes ----------------------------------------------------------------------------

// A child process serving on 127.0.0.1:port, ended (SIGTERM, then SIGKILL) with the object.
class ServerProcess {
  public:
    enum class Kind { Kestrel, Bare };
    // The real program, `velmo-kestrel --console`, with a private data folder (access for every site)
    // and its output in that folder.
    static std::unique_ptr<ServerProcess> kestrel();
    // The same with that configuration file text.
    static std::unique_ptr<ServerProcess> kestrel(const std::string& config);
    // This benchmark's own executable run as the bare server (see serve_bare_if_asked).
    static std::unique_ptr<ServerProcess> bare();
    ~ServerProcess();

    Kind kind() const { return kind_; }
    const char* label() const { return kind_ == Kind::Kestrel ? "kestrel" : "bare"; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // A field of /proc/<pid>/status in KiB (VmRSS, VmHWM, ...).
    long status_kib(const std::string& field) const;
    // Resets VmHWM to the current resident size, so the next peak is this step's own.
    void reset_peak() const;

  private:
    ServerProcess(Kind kind, std::vector<std::string> argv, std::map<std::string, std::string> env, int port,
                  fs::path folder);
    Kind kind_;
    pid_t pid_ = -1;
    int port_ = 0;
    fs::path folder_;
};

// The entry benchmarks call first: when run as `<bench> --serve-bare PORT`, serves as the bare server
// until killed and never returns.
void serve_bare_if_asked(int argc, char** argv);

// Where the program under test is (the release build's velmo-kestrel).
std::string kestrel_executable();

// ---- printers -----------------------------------------------------------------------------------

// A CUPS queue (lpadmin) for the sink, removed with the object; ok() false when it could not be made.
class Queue {
  public:
    explicit Queue(int port);
    ~Queue();
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    bool ok_ = false;
};

// ---- clients -------------------------------------------------------------------------------------

// A site's page: the Origin every benchmark connection sends (the private data folder admits all sites).
inline constexpr const char* ORIGIN = "http://bench.localhost";

// A blocking HTTP/1.1 client on one connection; reconnects when the server closes a kept-alive one.
class HttpClient {
  public:
    explicit HttpClient(int port);
    // GET target; the status code. keep_alive false asks the server to close after the answer.
    int get(const std::string& target, bool keep_alive = true);

  private:
    void connect();
    int port_;
    net::io_context ioc_;
    std::optional<tcp::socket> socket_;
    boost::beast::flat_buffer buffer_;
};

// A blocking WebSocket client (Origin ORIGIN, path "/").
class WsClient {
  public:
    // no_delay false leaves Nagle's algorithm on, as a browser's socket may have it; quick_ack makes
    // each receive acknowledge at once instead of after the usual delay (Linux TCP_QUICKACK).
    explicit WsClient(int port, bool no_delay = true, bool quick_ack = false);
    ~WsClient();
    // Sends a text message and reads the next one.
    std::string round_trip(const std::string& text);
    void send(const std::string& text);
    // The next text message, or nullopt when none comes within the time.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // A control-frame ping answered by the server's pong (RFC 6455 5.5.2): the frame layer's own round
    // trip, answered by the server's read loop. Only while no data messages are in flight.
    void control_ping();
    void close();

  private:
    net::io_context ioc_;
    boost::beast::websocket::stream<tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    bool quick_ack_ = false;
};

// {"action": "ping", "request_id": id}: the program answers it with its pong, the echo server with the
// request itself.
std::string ping_request(std::int64_t id);
// One timed {"action": "ping"} round trip on the connection; seconds.
double time_ping(WsClient& client, std::int64_t id);
// One timed control-frame ping round trip; seconds.
double time_control_ping(WsClient& client);

}  // namespace kestrel::bench
