#pragma once
// A small HTTP/1.1 server on a loopback port for tests of the program's HTTP clients, plain or TLS with a
// self-signed certificate made on the spot. Every request gets its answer from the test's handler; one
// connection per request ("Connection: close"). Requests are served on threads of the server, which the
// destructor stops and joins (a stalled answer ends then, or when the client goes away). Creating one
// ignores SIGPIPE for the rest of the test program.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel::test {

struct SeenRequest {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // Content-Length bytes after the head
    // The value of the first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added unless named
    std::string body;
    // Send the status line and headers, then nothing more until the client or the server goes away.
    bool stall = false;
};

// The reason phrase the test servers send with a status ("Status" for one they do not name).
const char* reason_phrase(int status);

// A certificate and key in PEM, the certificate self-signed for 127.0.0.1 (and usable as its own CA).
struct TlsIdentity {
    std::string cert_pem, key_pem;
    static TlsIdentity self_signed(const std::string& ip = "127.0.0.1");
};

class HttpServer {
  public:
    using Handler = std::function<Answer(const SeenRequest&)>;
    explicit HttpServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}{path}" (https with TLS).
    std::string url(std::string_view path) const;
    // Every request received so far.
    std::vector<SeenRequest> requests() const;

  private:
    struct Tls;
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    std::unique_ptr<Tls> tls_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace kestrel::test
