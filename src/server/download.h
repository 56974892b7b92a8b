#pragma once
// Downloading a job's document: HTTP GET through libcurl in the worker pool, with retries and the job's
// progress on the way.
//
// Redirects are followed (http and https only), TLS certificates are checked against the system's trust
// store, compressed answers are decompressed. The network time-out bounds the connection and every wait
// for data. A 4xx answer fails at once; connection failures, time-outs, certificate errors and 5xx
// answers are retried after a pause of 3, 6, 9 ... steps, at most 30. Failures reach the caller as
// PrintRequest with the text the job shows.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/appconfig.h"

namespace kestrel::server {

namespace net = boost::asio;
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
    net::thread_pool* pool = nullptr;
    // Changes the job on the loop (the server's update); may be empty.
    JobUpdate update;
    // One step of the pause between attempts (a second; tests shorten it).
    std::chrono::milliseconds backoff_unit{1000};
    // Set when the server stops: a transfer in progress ends early and no further attempt starts.
    const std::atomic<bool>* stopping = nullptr;
    // Set when the job is cancelled: likewise, so a cancelled download frees its worker at once.
    std::shared_ptr<const std::atomic<bool>> canceled;
    // Trusted certificates in PEM instead of the system's store (tests); empty for the system's.
    std::string ca_file;
};

struct Downloaded {
    std::string body;
    std::string content_type;  // the Content-Type header lower-cased; empty when absent
};

// One GET that went through, whatever its status.
struct HttpAnswer {
    long status = 0;
    std::string body;
    std::string content_type;  // as sent
    double seconds = 0;
};

// A transfer that did not complete (connection, time-out, certificate, redirects, address); the text
// says why.
class TransferFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct TransferOptions {
    std::chrono::milliseconds timeout{30'000};  // connecting, and each wait for data
    long max_redirects = 30;
    const std::atomic<bool>* stopping = nullptr;
    const std::atomic<bool>* canceled = nullptr;
    std::string ca_file;
};

// One blocking GET (worker pool). Throws TransferFailed.
HttpAnswer http_download(const std::string& url, const Headers& headers, const TransferOptions& options);

// The pause after failed attempt n (1-based): min(30, 3 n) steps.
std::chrono::milliseconds backoff_pause(int attempt, std::chrono::milliseconds unit);

// Downloads the URL for the job: sets the job to `downloading` before every attempt ("Изтегляне (опит
// {n})" from the second on), retries as described above. A coroutine on the server loop; the transfer
// runs in ctx.pool. Throws PrintRequest "Файлът не се изтегли: HTTP {status}" for a 4xx answer and
// "Файлът не се изтегли: {last error}" when every attempt failed.
net::awaitable<Downloaded> download(DownloadContext ctx, std::string url, Headers headers);

}  // namespace kestrel::server
