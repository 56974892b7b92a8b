/*
 * Fetches one document over HTTP into a file and tries again after failures that may pass. The
 * coroutine download() loops over the attempts and runs the blocking http_download() in the worker
 * pool. During a transfer libcurl calls on_body, on_header and on_progress, which share one
 * Transfer; a callback that ends the transfer first sets a flag there, and failure() turns flag
 * and curl code into a text. A TransferFailed marked final ends the loop at once, another one
 * leads to a pause and a new attempt, and a download given up leaves as PrintRequest once the file
 * is removed.
 */
#include "server/download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>

#include "app/fsutil.h"
#include "app/logging.h"
#include "server/pool.h"
#include "server/printer_server.h"

namespace kestrel::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_RETRIES = 2;
constexpr double DEFAULT_TIMEOUT_SECONDS = 30;
constexpr int MAX_PAUSE_STEPS = 30;

// Transfers run on several pool threads, while libcurl's global set-up should run once before any
// handle exists; call_once makes the later callers wait until it is done.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Counts the extra attempts, not the total. Fractions are cut off and the result is held to
// 0..100: 2.9 gives 2, and -1 gives 0, which still leaves the first attempt.
int retry_count(const Config& config) {
    const Json value = config.value("retry_count", Json(DEFAULT_RETRIES));
    if (!value.is_number()) return DEFAULT_RETRIES;
    return std::clamp(static_cast<int>(value.get<double>()), 0, 100);
}

std::chrono::milliseconds download_timeout(const Config& config) {
    const Json value = config.value("download_timeout", Json(DEFAULT_TIMEOUT_SECONDS));
    double seconds = value.is_number() ? value.get<double>() : DEFAULT_TIMEOUT_SECONDS;
    // Written as a negated comparison so that NaN falls back to the default too, along with zero
    // and negative numbers.
    if (!(seconds > 0)) seconds = DEFAULT_TIMEOUT_SECONDS;
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0) * 1000));
}

// A positive number of the configuration, or the fallback.
double positive(const Config& config, const char* key, double fallback) {
    const Json value = config.is_object() ? config.value(key, Json()) : Json();
    return value.is_number() && value.get<double>() > 0 ? value.get<double>() : fallback;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
    std::ofstream body;
    std::uint64_t size = 0, max_bytes = 0;
    // Starts at construction, so the time spent connecting counts as waiting for data too.
    Clock::time_point last_data = Clock::now();
    std::chrono::milliseconds timeout;
    const std::atomic<bool>* stopping = nullptr;
    const std::function<bool()>* canceled = nullptr;
    bool timed_out = false;
    bool stopped = false;
    bool cancelled = false;
    bool too_large = false;
    bool unwritable = false;
};

// Returning less than it was given ends the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Checked before writing, so the file never grows past the ceiling: with max_bytes 10 and 8
    // already written, 2 more bytes pass and 3 are refused whole. The bytes arrive here already
    // decompressed, so this also catches a small compressed answer that expands.
    if (t->size + n > t->max_bytes) {
        t->too_large = true;
        return 0;
    }
    t->body.write(data, static_cast<std::streamsize>(n));
    if (!t->body) {
        t->unwritable = true;
        return 0;
    }
    t->size += n;
    t->last_data = Clock::now();
    return n;
}

// Header lines count as a sign of life, so a server that sends its headers slowly, or a chain of
// redirects, does not run into the wait limit as long as lines keep coming.
size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_data = Clock::now();
    return size * count;
}

// Called by libcurl at least once a second: ends a transfer that waited too long for data, or whose
// server is stopping.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stopping && t->stopping->load()) {
        t->stopped = true;
        return 1;
    }
    if (t->canceled && *t->canceled && (*t->canceled)()) {
        t->cancelled = true;
        return 1;
    }
    if (Clock::now() - t->last_data > t->timeout) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

// A header line the site asked for, or a failure for one that would break the request apart.
std::string header_line(const std::string& key, const std::string& value) {
    bool bad_key = key.empty() || std::any_of(key.begin(), key.end(), [](unsigned char c) {
                       return c <= ' ' || c == ':' || c == 0x7F;
                   });
    // The explicit length 3 keeps the NUL in the search set; without it the view would end before
    // that character.
    bool bad_value = value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    if (bad_key || bad_value) throw TransferFailed(fmt::format("недопустима HTTP заглавка: {}", app::escape_controls(key)));
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    return value.empty() ? key + ";" : key + ": " + value;
}

// Prefers the message libcurl wrote into the error buffer, which tends to be more specific than
// the general text of the code. The stop and time-out flags are looked at before the code, because
// an abort by on_progress would otherwise end up in the default case.
std::string failure_text(CURLcode code, const Transfer& t, const char* detail,
                         std::chrono::milliseconds timeout) {
    std::string why = detail[0] ? detail : curl_easy_strerror(code);
    if (t.stopped) return "прекъснато: програмата спира";
    if (t.timed_out || code == CURLE_OPERATION_TIMEDOUT)
        return fmt::format("няма отговор от сървъра за {:g} с", timeout.count() / 1000.0);
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return fmt::format("невалиден адрес ({})", why);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return fmt::format("няма връзка със сървъра ({})", why);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ISSUER_ERROR:
            return fmt::format("защитената връзка не се установи ({})", why);
        case CURLE_TOO_MANY_REDIRECTS:
            return "твърде много пренасочвания";
        default:
            return fmt::format("грешка при връзката ({})", why);
    }
}

std::string megabytes(std::uint64_t bytes) {
    return fmt::format("{:g} MB", static_cast<double>(bytes) / (1 << 20));
}

// The order of the tests decides the text: the flags of the callbacks come before the curl code,
// which only says that a write failed or a callback aborted. Too large, cancelled and unwritable
// are final, as another attempt would not help; the deadline and what failure_text describes may
// be retried.
TransferFailed failure(CURLcode code, const Transfer& t, const char* detail, const TransferOptions& options,
                       Clock::duration took) {
    // Two ways lead here: on_body counted past the ceiling, or libcurl refused a declared length
    // above it.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return TransferFailed(fmt::format("по-голям е от {} (настройката download_max_mb)",
                                          megabytes(options.limits.max_bytes)),
                              true);
    if (t.cancelled) return TransferFailed("изтеглянето е отказано", true);
    if (t.unwritable) return TransferFailed("файлът не може да се запише в кеша", true);
    // libcurl's own clock starts a little later and ticks coarsely: near the deadline is at it.
    if (!t.timed_out && code == CURLE_OPERATION_TIMEDOUT && took >= options.limits.deadline * 9 / 10)
        return TransferFailed(fmt::format("изтеглянето не завърши за {:g} с (настройката download_deadline)",
                                          options.limits.deadline.count() / 1000.0));
    // A connection that timed out also arrives here: with a deadline of 300 s the branch above
    // needs at least 270 s, so one that gave up after 30 s is reported as no answer from the
    // server.
    return TransferFailed(failure_text(code, t, detail, options.timeout));
}

// One deleter with an overload for each pointer type, so that the handle and the header list are
// both freed when an exception leaves http_download.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The defaults come from DownloadLimits itself: 256 << 20 bytes is turned back into 256 MB for the
// fallback. A setting of 0.5 gives 524288 bytes, and the cap of 1e9 MB keeps the product within 64
// bits.
DownloadLimits download_limits(const Config& config) {
    DownloadLimits limits;
    double mb = positive(config, "download_max_mb", static_cast<double>(limits.max_bytes >> 20));
    limits.max_bytes = static_cast<std::uint64_t>(std::min(mb, 1e9) * (1 << 20));
    double seconds = positive(config, "download_deadline", limits.deadline.count() / 1000.0);
    limits.deadline = std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0) * 1000));
    return limits;
}

// Returns normally for any HTTP status, 404 and 500 included; judging the status is left to
// download(). Throws only when the transfer itself or the writing of the file failed.
HttpAnswer http_download(const std::string& url, const Headers& headers, const TransferOptions& options,
                         const fs::path& body_file) {
    init_curl();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw TransferFailed("грешка при връзката (libcurl не стартира)");
    std::unique_ptr<curl_slist, CurlDeleter> list;
    for (const auto& [key, value] : headers) {
        // On failure libcurl returns null and leaves the old list alone, so it must still be owned
        // at that point.
        curl_slist* grown = curl_slist_append(list.get(), header_line(key, value).c_str());
        if (!grown) throw std::bad_alloc();
        // The returned head is usually the same pointer the list already holds. Giving it up
        // before reset keeps reset from freeing the list that was just extended.
        list.release();
        list.reset(grown);
    }

    Transfer t;
    t.timeout = options.timeout;
    t.stopping = options.stopping;
    t.canceled = &options.canceled;
    t.max_bytes = options.limits.max_bytes;
    // Truncating here is why download() needs no clean-up between attempts: a new attempt discards
    // the partial body of the one before.
    t.body.open(body_file, std::ios::binary | std::ios::trunc);
    if (!t.body) throw TransferFailed("файлът не може да се запише в кеша", true);
    char detail[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    // Only the web's own schemes: a site must not make the program read local files or other services.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have a protocol list of their own, so the restriction is set for both the first
    // address and the ones it leads to.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being asked, in addition to the
    // chain check above.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
#ifdef _WIN32
    // Lets libcurl use the certificate store of Windows, for builds whose TLS library does not
    // read it by itself.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decompress
    curl_easy_setopt(c, CURLOPT_USERAGENT, fmt::format("{}/{}", app::APP_NAME, app::APP_VERSION).c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Bounds the attempt as a whole, however steadily data arrives; silence in between is measured
    // by on_progress against the shorter time-out.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limits.deadline.count()));
    // A declared length above the ceiling is refused before the body comes.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.limits.max_bytes));
    // Without this libcurl may use signals for time-outs, which does not work with transfers on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // The progress callback is off by default; without this line on_progress would not run, and
    // neither stopping, cancelling nor the wait limit would take effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    auto started = Clock::now();
    CURLcode code = curl_easy_perform(c);
    // Closed before the result is judged: buffered bytes are written out only now, so a full disk
    // may show up first at this point, after libcurl has already reported success.
    t.body.close();
    if (code == CURLE_OK && !t.body) t.unwritable = true;
    if (code != CURLE_OK || t.unwritable) throw failure(code, t, detail, options, Clock::now() - started);

    HttpAnswer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    // The pointer is null when the answer had no such header, and otherwise belongs to the curl
    // handle, so the text is copied before the handle is freed.
    if (type) answer.content_type = type;
    answer.size = t.size;
    answer.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return answer;
}

// With a unit of one second, attempts 1, 2 and 3 give 3, 6 and 9 seconds, and from attempt 10 on
// it stays at 30. An attempt number below 1 counts as 1.
std::chrono::milliseconds backoff_pause(int attempt, std::chrono::milliseconds unit) {
    return unit * std::min(MAX_PAUSE_STEPS, 3 * std::max(attempt, 1));
}

// The arguments are taken by value because the coroutine keeps using them after it has been
// suspended, when the caller's own objects may be gone.
net::awaitable<Downloaded> download(DownloadContext ctx, std::string url, Headers headers) {
    auto& log = app::logger("kestrel");
    const int total = 1 + retry_count(ctx.config);
    TransferOptions options{download_timeout(ctx.config), 30,          ctx.stopping, ctx.ca_file,
                            download_limits(ctx.config),  ctx.canceled};
    const fs::path file = ctx.download_file;
    // Removing a partial body is disk work: in the pool, like the download itself.
    auto drop_body = [&file] {
        std::error_code ignored;
        fs::remove(file, ignored);
    };
    // A stopping server or a cancelled job starts no further attempt.
    auto stopping = [&] { return (ctx.stopping && ctx.stopping->load()) || (ctx.canceled && ctx.canceled()); };
    std::string last_error;
    for (int n = 1; n <= total; ++n) {
        if (ctx.update)
            ctx.update(ctx.job_id, Json{{"state", "downloading"},
                                        {"message", n > 1 ? fmt::format("Изтегляне (опит {})", n) : ""}});
        // Captures by reference into the coroutine's frame, which stays alive while co_await waits
        // for the pool to finish.
        auto attempt = [&url, &headers, &options, &file] {
            return http_download(url, headers, options, file);
        };
        std::optional<HttpAnswer> answer;
        // The handler only notes the outcome, since co_await is not allowed inside a catch block;
        // the clean-up in the pool follows after it. Exceptions other than TransferFailed are not
        // caught and leave the coroutine without a retry.
        bool final = false;
        try {
            answer = co_await in_pool(*ctx.pool, attempt);
        } catch (const TransferFailed& e) {
            last_error = e.what();
            final = e.final();
        }
        if (final) {
            co_await in_pool(*ctx.pool, drop_body);
            log.warning("#{} изтеглянето не успя: {}", ctx.job_id, last_error);
            throw PrintRequest(fmt::format("Файлът не се изтегли: {}", last_error));
        }
        if (answer) {
            log.debug("#{} HTTP {} за {:.2f} с, {} байта, {}", ctx.job_id, answer->status, answer->seconds,
                      answer->size, answer->content_type.empty() ? "?" : answer->content_type);
            // The server has rejected the request itself, so repeating it is taken to be pointless
            // and the job fails without using up its attempts.
            if (answer->status >= 400 && answer->status <= 499) {
                co_await in_pool(*ctx.pool, drop_body);
                throw PrintRequest(fmt::format("Файлът не се изтегли: HTTP {}", answer->status));
            }
            // Whatever is below 500 and not 4xx counts as the document. The content type is
            // lower-cased here, which the case-sensitive search for "html" in the conversion
            // relies on.
            if (answer->status < 500)
                co_return Downloaded{file, answer->size, app::lower_ascii(answer->content_type)};
            last_error = fmt::format("HTTP {}", answer->status);
        }
        log.warning("#{} изтеглянето не успя (опит {}/{}): {}", ctx.job_id, n, total, last_error);
        // Asked after a failed attempt, so at least one attempt is always made, and a stop or
        // cancel skips the pause.
        if (stopping()) break;
        // No pause after the last attempt. With the default of 2 retries the total is 3, so there
        // are pauses of 3 and 6 steps and then the failure.
        if (n < total) {
            net::steady_timer pause(co_await net::this_coro::executor);
            pause.expires_after(backoff_pause(n, ctx.backoff_unit));
            co_await pause.async_wait(net::use_awaitable);
        }
    }
    // Reached when the attempts are used up or the loop was left early; last_error then holds the
    // text of the latest failure, either from TransferFailed or "HTTP 503" and the like.
    co_await in_pool(*ctx.pool, drop_body);
    throw PrintRequest(fmt::format("Файлът не се изтегли: {}", last_error));
}

}  // namespace kestrel::server
