#pragma once
// A scripted IPP printer on a loopback port, for the answers real printers do not give on demand: paper
// out, a stopped printer, refusals, answers of the wrong type, answers cut short. Answers are built with
// the program's own encoder (IppAnswer). Every request is recorded with its body.
//
// One connection at a time, each answered and closed ("Connection: close"). A connection that opens
// with a TLS handshake is recorded as such and closed at once, as a plain-HTTP printer would.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printing/ipp.h"

namespace kestrel::test {

// An IPP response: version 1.1, the status, request id 1, the operation group with charset and
// language, then whatever groups and attributes the test adds, then the end tag.
class IppAnswer {
  public:
    explicit IppAnswer(std::uint16_t status = 0x0000);
    IppAnswer& group(std::uint8_t tag);  // 0x02 job, 0x04 printer, 0x05 unsupported
    IppAnswer& attr(std::uint8_t tag, const std::string& name, printing::IppValue value);
    IppAnswer& raw(const std::string& bytes);  // bytes as they are, for malformed answers
    // The whole answer (with the end tag).
    std::string bytes() const;

  private:
    std::string bytes_;
};

class IppResponder {
  public:
    struct Request {
        bool tls = false;  // the client started a TLS handshake; nothing else was read
        std::string method, path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        // The request decoded by the program's decoder (`status` holds the operation id).
        printing::IppResponse ipp() const { return printing::_parse(body); }
        std::uint16_t operation() const;
    };
    struct Reply {
        int status = 200;
        std::string content_type = "application/ipp";
        std::string body;
        bool close_silently = false;  // close the connection without answering
        bool stall = false;           // answer nothing and hold the connection until the client leaves
        std::vector<std::pair<std::string, std::string>> headers;  // extra headers, such as Location
    };
    using Handler = std::function<Reply(const Request&)>;

    // Listens on address:port (port 0: any free one); throws std::runtime_error when it cannot.
    explicit IppResponder(Handler handler, const std::string& address = "127.0.0.1", int port = 0);
    // Each request takes the next reply; the last one repeats.
    explicit IppResponder(std::vector<Reply> script, const std::string& address = "127.0.0.1", int port = 0);
    ~IppResponder();
    IppResponder(const IppResponder&) = delete;
    IppResponder& operator=(const IppResponder&) = delete;

    int port() const { return port_; }
    // "{scheme}://{address}:{port}{path}".
    std::string uri(const std::string& path = "/ipp/print", const std::string& scheme = "ipp") const;
    std::vector<Request> requests() const;
    // Requests that reached HTTP (TLS attempts left out).
    std::vector<Request> http_requests() const;

    static Reply ipp(const IppAnswer& answer) { return http(200, "application/ipp", answer.bytes()); }
    static Reply http(int status, std::string content_type, std::string body) {
        Reply r;
        r.status = status;
        r.content_type = std::move(content_type);
        r.body = std::move(body);
        return r;
    }
    static Reply closed() {
        Reply r;
        r.close_silently = true;
        return r;
    }
    static Reply stalled() {
        Reply r;
        r.stall = true;
        return r;
    }
    static Reply redirect(std::string location) {
        Reply r = http(301, "text/html", "");
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }

  private:
    void serve();
    void answer(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::string address_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace kestrel::test
