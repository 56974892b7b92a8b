#pragma once
// Downloading a job's document: HTTP GET through libcurl in the worker pool, with retries and the job's
// progress on the way.
//
// Redirects are followed (http and https only), TLS certificates are checked against the system's trust
// store, compressed answers are decompressed. The network time-out bounds the connection and every wait
// for data. A 4xx answer fails at once; connection failures, time-outs, certificate errors and 5xx
// answers are retried after a pause of 3, 6, 9 ... steps, at most 30. The body goes to a file as it
// arrives; an answer larger than the size ceiling (counted after decompression) ends at once, and an
// attempt that takes longer than the deadline as a whole ends as a time-out. Failures reach the caller
// as PrintRequest with the text the job shows.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/appconfig.h"
#include "server/download_turns.h"
#include "server/worker_pool.h"

namespace kestrel::server {

namespace net = boost::asio;
namespace fs = std::filesystem;
using app::Config;
using app::Json;

// Changes a job: the job id and the fields to write (for example {"state": "downloading"}).
using JobUpdate = std::function<void(std::int64_t job_id, const Json& fields)>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// What downloading a job's document needs from the print server.
struct DownloadContext {
    std::int64_t job_id = 0;
    // Read: retry_count (extra attempts, default 2) and download_timeout (seconds, default 30).
    Config config = Json::object();
    WorkerPool* pool = nullptr;
    // Changes the job on the loop (the server's update); may be empty.
    JobUpdate update;
    // One step of the pause between attempts (a second; tests shorten it).
    std::chrono::milliseconds backoff_unit{1000};
    // Set when the server stops: a transfer in progress ends early and no further attempt starts.
    const std::atomic<bool>* stopping = nullptr;
    // Trusted certificates in PEM instead of the system's store (tests); empty for the system's.
    std::string ca_file;
    // True once the job was cancelled; asked from pool threads, so it must be safe from any thread. A
    // transfer or a conversion in progress then ends at once. May be empty.
    std::function<bool()> canceled;
    // The file the download is written to while it arrives (the cache's "{id}.download").
    std::filesystem::path download_file;
    // The site's turns in the download lane (the server's, on the loop) and the site the job is for
    // (its origin); without turns every attempt starts at once.
    DownloadTurns* turns = nullptr;
    std::string site;
};

// The ceilings of one download, from the configuration: `download_max_mb` (the size after
// decompression, default 256) and `download_deadline` (seconds for one attempt as a whole, default 300).
struct DownloadLimits {
    std::uint64_t max_bytes = 256ull << 20;
    std::chrono::milliseconds deadline{300'000};
};
DownloadLimits download_limits(const Config& config);

struct Downloaded {
    std::filesystem::path file;  // the body, in DownloadContext::download_file
    std::uint64_t size = 0;
    std::string content_type;  // the Content-Type header lower-cased; empty when absent
};

// One GET that went through, whatever its status.
struct HttpAnswer {
    long status = 0;
    std::uint64_t size = 0;    // bytes written to the body file
    std::string content_type;  // as sent
    double seconds = 0;
};

// A transfer that did not complete (connection, time-out, certificate, redirects, address); the text
// says why. `final` failures (too large, cancelled) are not worth another attempt.
class TransferFailed : public std::runtime_error {
  public:
    explicit TransferFailed(const std::string& text, bool final = false)
        : std::runtime_error(text), final_(final) {}
    bool final() const { return final_; }

  private:
    bool final_;
};

struct TransferOptions {
    std::chrono::milliseconds timeout{30'000};  // connecting, and each wait for data
    long max_redirects = 30;
    const std::atomic<bool>* stopping = nullptr;
    std::string ca_file;
    DownloadLimits limits;
    std::function<bool()> canceled;
    // Spent on the attempt's deadline already (waiting for its turn).
    std::chrono::milliseconds waited{0};
};

// One blocking GET (worker pool), the body written to `body_file` as it arrives (the file is replaced).
// Throws TransferFailed, final for an answer larger than limits.max_bytes after decompression and for a
// cancelled one.
HttpAnswer http_download(const std::string& url, const Headers& headers, const TransferOptions& options,
                         const std::filesystem::path& body_file);

// The pause after failed attempt n (1-based): min(30, 3 n) steps.
std::chrono::milliseconds backoff_pause(int attempt, std::chrono::milliseconds unit);

// Downloads the URL for the job: each attempt takes the site's turn first (a first attempt that has to
// wait for it says so in the message, "Чака ред за изтегляне", the job still `queued`), then sets the job
// to `downloading` ("Изтегляне (опит {n})" from the second on); retries as described above. The deadline
// of an attempt counts from the start of its wait for a turn; a cancel ends the wait at once. A coroutine on
// the server loop; the transfer runs in ctx.pool. Throws PrintRequest "Файлът не се изтегли: HTTP {status}"
// for a 4xx answer and "Файлът не се изтегли: {last error}" when every attempt failed.
net::awaitable<Downloaded> download(DownloadContext ctx, std::string url, Headers headers);

}  // namespace kestrel::server
