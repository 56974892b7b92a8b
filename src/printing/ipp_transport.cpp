// IPP over HTTP (RFC 8010 section 4): each request is one POST of Content-Type application/ipp on its own
// libcurl easy handle. The time-out is applied to connecting and, separately, to each wait for data.
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "app/logging.h"
#include "printing/ipp.h"

namespace kestrel::printing {

namespace {

using Clock = std::chrono::steady_clock;

app::Logger& log() {
    return app::logger("kestrel.ipp");
}

// libcurl's global setup has to finish before an easy handle is made. call_once runs it a single
// time and makes other threads that arrive meanwhile wait until it is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
    CURL* handle;
    // The comma expression runs global_init() before curl_easy_init(), even though both sit in the
    // initializer. When the constructor throws, the destructor does not run, and the null handle
    // leaves nothing to release.
    Easy() : handle((global_init(), curl_easy_init())) {
        if (!handle) throw IppError("libcurl не може да започне заявка");
    }
    ~Easy() { curl_easy_cleanup(handle); }
    // A copy would clean up the same handle twice.
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
};

struct Headers {
    curl_slist* list = nullptr;
    ~Headers() { curl_slist_free_all(list); }
    // libcurl copies the line and returns the head of the list; the first call, on a null list,
    // creates it.
    void add(const char* line) { list = curl_slist_append(list, line); }
};

// The request body as two pieces (the IPP head and the document), sent without joining them.
struct Upload {
    std::string_view head;
    const IppDocument& document;
    // One position over both pieces. With a 200-byte head, offset 350 means byte 150 of the
    // document.
    std::uint64_t offset = 0;
    bool file_failed = false;  // the document's file ended early or could not be read
    std::uint64_t size() const { return head.size() + document.size(); }
};

// Up to `room` bytes of the document's file from `at`; 0 when nothing could be read.
std::size_t read_file_piece(const IppDocument& document, std::uint64_t at, char* out, std::size_t room) {
    std::istream& in = *document.file;
    // A read that reached the end of the file leaves its state bits set, and seekg would then
    // fail. Seeking on each call also means that a rewind by seek_body needs no work on the stream
    // itself.
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    // Never reads past the recorded file_size, so a file that has grown since then does not send
    // more than was announced.
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(room, document.file_size - at));
    in.read(out, want);
    return in.gcount() > 0 ? static_cast<std::size_t>(in.gcount()) : 0;
}

// libcurl's read callback: fills the buffer from the head first, then from the document's bytes or
// file, and may cross from one to the other in a single call. With a 300-byte head and a 512-byte
// buffer, the first round copies 300 bytes and the next up to 212 of the document. Once offset
// reaches size() it returns 0, which libcurl takes as the end of the body.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    std::size_t room = size * count, written = 0;
    while (room > 0 && up->offset < up->size()) {
        std::size_t n = 0;
        if (up->offset < up->head.size()) {
            n = std::min<std::size_t>(room, up->head.size() - up->offset);
            std::memcpy(buffer + written, up->head.data() + up->offset, n);
        } else if (!up->document.file) {
            std::string_view rest = up->document.bytes.substr(up->offset - up->head.size());
            n = std::min(room, rest.size());
            std::memcpy(buffer + written, rest.data(), n);
        } else {
            n = read_file_piece(up->document, up->offset - up->head.size(), buffer + written, room);
            if (n == 0) {
                // The flag tells _post that the file and not the connection failed. Aborting
                // matters because returning 0 would look like a normal end of the body.
                up->file_failed = true;
                return CURL_READFUNC_ABORT;
            }
        }
        written += n;
        room -= n;
        up->offset += n;
    }
    return written;
}

// A redirect makes libcurl send the body again from the start.
int seek_body(void* user, curl_off_t offset, int origin) {
    auto* up = static_cast<Upload*>(user);
    // An offset equal to the size is accepted: it is the end of the body, where read_body returns
    // 0.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > up->size())
        return CURL_SEEKFUNC_FAIL;
    up->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

struct Answer {
    std::string body;
    bool too_big = false;
};

std::size_t write_answer(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    std::size_t n = size * count;
    // Checked before appending, so the body never grows past the limit; an answer of exactly
    // MAX_ANSWER_BYTES still passes.
    if (answer->body.size() + n > MAX_ANSWER_BYTES) {
        answer->too_big = true;
        return 0;  // stops the transfer
    }
    answer->body.append(data, n);
    return n;
}

// Ends the transfer when no byte has moved for the time-out; a new connection counts as movement, so
// connecting keeps its own time-out (CURLOPT_CONNECTTIMEOUT_MS).
struct IdleWatch {
    CURL* handle;
    std::chrono::milliseconds timeout;
    // Starts at construction, so _post makes a new watch for each URL; a shared one would carry
    // over the idle time of the previous attempt.
    Clock::time_point last = Clock::now();
    curl_off_t moved = 0;
    curl_off_t connected_at = 0;
    bool fired = false;
};

// libcurl calls this during the transfer, also while nothing moves, which is what lets a silent
// peer be noticed. A non-zero result makes curl_easy_perform fail.
int watch_idle(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<IdleWatch*>(user);
    auto now = Clock::now();
    curl_off_t connect_time = 0;
    curl_easy_getinfo(w->handle, CURLINFO_CONNECT_TIME_T, &connect_time);
    // Compared with != and not with >, so counters that start again from zero also count as
    // movement.
    if (connect_time != w->connected_at || dlnow + ulnow != w->moved) {
        w->connected_at = connect_time;
        w->moved = dlnow + ulnow;
        w->last = now;
        return 0;
    }
    // Until a connection is made connect_time is 0 and the watch stays quiet. With a 15 s time-out
    // and the last byte at 10 s, the first call after 25 s ends the transfer.
    if (connect_time > 0 && now - w->last > w->timeout) {
        w->fired = true;
        return 1;
    }
    return 0;
}

// A short name of the kind of transport failure.
std::string failure_name(CURLcode code, const IdleWatch& idle, const Answer& answer) {
    // The two flags come before the code: a transfer stopped by our own callbacks ends with a
    // general abort or write error, which would hide the real reason.
    if (idle.fired) return "изтече времето";
    if (answer.too_big) return "отговорът е твърде голям";
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "грешен адрес";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "непознат хост";
        case CURLE_COULDNT_CONNECT:
            return "няма връзка";
        // No limit is set on the whole transfer, so this code comes from the connecting time-out;
        // silence later on is reported through idle.fired.
        case CURLE_OPERATION_TIMEDOUT:
            return "изтече времето";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_USE_SSL_FAILED:
            return "грешка в TLS";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
            return "връзката прекъсна";
        case CURLE_TOO_MANY_REDIRECTS:
            return "твърде много пренасочвания";
        default:
            return curl_easy_strerror(code);
    }
}

// Settings every printer connection shares: no proxy (printers and CUPS are local peers), only HTTP and
// HTTPS, printers' own certificates accepted without verification.
void common_options(CURL* h, const std::string& url, std::chrono::milliseconds timeout) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
}

}  // namespace

std::vector<std::string> _http_urls(std::string_view uri) {
    auto at = uri.find("://");
    std::string_view rest = at == std::string_view::npos ? uri : uri.substr(at + 3);
    std::string http = "http://" + std::string(rest), https = "https://" + std::string(rest);
    if (uri.substr(0, 7) == "ipps://") return {https, http};
    return {http, https};
}

// Tries the URLs in order and returns the first HTTP 200 answer of type application/ipp, whatever
// IPP status it holds; the caller must look at response.status. Other outcomes are collected and
// thrown together once both URLs have failed. Exceptions from inside the loop, such as an
// unreadable file, leave at once without trying the second URL.
IppResponse _post(std::string_view uri, std::string_view head, const IppDocument& document,
                  std::chrono::milliseconds timeout) {
    // Bytes 2 and 3 of an IPP request hold the operation, high byte first: 0x00 0x0B gives 0x000b.
    // It is used only in the log, so a shorter head simply shows 0.
    std::uint16_t operation = head.size() >= 4
                                  ? static_cast<std::uint16_t>((static_cast<unsigned char>(head[2]) << 8) |
                                                               static_cast<unsigned char>(head[3]))
                                  : 0;
    std::vector<std::string> records;
    for (const auto& url : _http_urls(uri)) {
        // Made anew for each URL, so the second attempt sends the body from its first byte.
        Upload upload{head, document};
        log().debug("IPP 0x{:04x} → {} ({} байта)", operation, url, upload.size());

        Easy easy;
        CURL* h = easy.handle;
        // libcurl keeps only a pointer to this list, so it has to live until the transfer is over.
        Headers headers;
        headers.add("Content-Type: application/ipp");
        headers.add("Expect:");  // send the body at once instead of waiting for 100 Continue
        Answer answer;
        IdleWatch idle{h, timeout};
        common_options(h, url, timeout);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // A known size makes libcurl send Content-Length instead of a chunked body.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_answer);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        // Progress reports are off by default, and watch_idle would never be called without this.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_idle);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &idle);
        // Only the final answer of a redirect chain is judged; the POST stays a POST.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        // By default libcurl turns a POST into a GET after a 301, 302 or 303, which would drop the
        // IPP request.
        curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

        CURLcode code = curl_easy_perform(h);
        // Looked at before the code, which would show only an abort. The message counts document
        // bytes alone: offset 700 with a 200-byte head is reported as 500, and std::min keeps the
        // subtraction from wrapping when the offset is still inside the head.
        if (upload.file_failed)
            throw IppError(fmt::format(
                "{}: файлът на задачата не може да се дочете (прочетени {} от {} байта)", url,
                upload.offset - std::min<std::uint64_t>(upload.offset, head.size()), document.size()));
        std::string record;
        if (code != CURLE_OK) {
            record = fmt::format("{}: {}", url, failure_name(code, idle, answer));
        } else {
            long status = 0;
            char* type = nullptr;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
            // Only the start is compared, so parameters after the type do not matter. The type is
            // null when the answer has no Content-Type.
            if (status == 200 && type && std::string_view(type).substr(0, 15) == "application/ipp") {
                IppResponse response = _parse(answer.body);
                log().debug("IPP ← статус 0x{:04x}, {}", response.status,
                            _describe_attributes(response.attributes));
                return response;
            }
            record = fmt::format("{}: HTTP {}", url, status);
        }
        log().debug("IPP ✕ {}", record);
        records.push_back(std::move(record));
    }
    std::string text;
    for (auto& r : records) text += (text.empty() ? "" : "; ") + r;
    throw IppError(text);
}

// CONNECT_ONLY stops once the connection stands, and no HTTP request is sent. An unknown host, a
// refusal and a time-out all give false; IppError is thrown only when no handle can be made.
bool port_open(const std::string& host, int port, std::chrono::milliseconds timeout) {
    Easy easy;
    std::string url = fmt::format("http://{}:{}/", host, port);
    common_options(easy.handle, url, timeout);
    curl_easy_setopt(easy.handle, CURLOPT_CONNECT_ONLY, 1L);
    return curl_easy_perform(easy.handle) == CURLE_OK;  // the handle's cleanup closes the connection
}

}  // namespace kestrel::printing
