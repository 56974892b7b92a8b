/*
 * Fetches a JSON offer over HTTP and downloads the release it names to disk, hashing it on the
 * way. fetch_offer and download_release block the calling thread; each takes a handle from
 * new_easy and adds its own body callback. The offer is gathered in memory for
 * parse_offer_document, while the release passes through sink_write into a Sink that holds the
 * file, the hash and the counters. A callback ends a transfer by returning 0, and the Sink's flags
 * then tell download_release which error to throw.
 */
#include "maintenance/update_transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/traced_error.h"

namespace kestrel::maintenance {

namespace {

constexpr size_t PIECE = 256 * 1024;
constexpr size_t MAX_OFFER_DOCUMENT = 1 << 20;

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// libcurl copies the strings given here but keeps options.stop as a bare pointer, so that flag
// must outlive the transfer.
Easy new_easy(const std::string& url, const TransferOptions& options) {
    Easy curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw app::TracedError("libcurl не може да започне заявка");
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_seconds);
    // Connecting gets at most 30 seconds of the total: a limit of 120 gives 30, a limit of 10
    // gives 10.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(options.timeout_seconds, 30L));
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Turns a status of 400 or more into a failed transfer, so an error page is not taken for an
    // offer or a release.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    if (options.stop) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.stop);
        curl_easy_setopt(
            c, CURLOPT_XFERINFOFUNCTION,
            +[](void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
            });
    }
    return curl;
}

// The buffer must start zeroed: libcurl may fail without filling it, and an empty first byte
// selects the general text for the code instead.
std::string curl_failure(CURL* curl, CURLcode code, const char* error_buffer) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR) return fmt::format("сървърът отговори с HTTP {}", status);
    return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

// The body of a download on its way to disk, hashed and counted as it arrives.
struct Sink {
    std::FILE* file = nullptr;
    EVP_MD_CTX* sha = nullptr;
    std::vector<char> piece;
    std::uintmax_t received = 0;
    std::optional<std::uintmax_t> announced;
    bool too_long = false;
    bool write_failed = false;

    bool flush() {
        if (piece.empty()) return true;
        if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) return false;
        piece.clear();
        return true;
    }
};

size_t sink_write(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // Counted before the check, so the error can name the size at which the body went too far:
    // with 1000 announced, 900 received and 200 arriving, it stops at 1100 and keeps none of the
    // 200.
    sink->received += n;
    if (sink->announced && sink->received > *sink->announced) {
        sink->too_long = true;
        return 0;
    }
    EVP_DigestUpdate(sink->sha, data, n);
    sink->piece.insert(sink->piece.end(), data, data + n);
    if (sink->piece.size() >= PIECE && !sink->flush()) {
        sink->write_failed = true;
        return 0;
    }
    return n;
}

std::optional<std::uintmax_t> announced_size(const Json& offer) {
    if (!offer.is_object() || !offer.contains("size")) return std::nullopt;
    const Json& size = offer["size"];
    // Tested first because an unsigned number also counts as an integer, and one above the long
    // long range would turn negative in the next test.
    if (size.is_number_unsigned()) return size.get<std::uintmax_t>();
    if (size.is_number_integer() && size.get<long long>() >= 0)
        return static_cast<std::uintmax_t>(size.get<long long>());
    return std::nullopt;  // the verification rejects it with its own text
}

}  // namespace

std::string updater_user_agent(std::string_view running_version) {
    return fmt::format("VelmoKestrelUpdater/{}/{}", APP_CODE(), running_version);
}

std::string offer_url(std::string_view base_url, std::string_view product_key) {
    // Trailing slashes are dropped: a base ending in "/updates//" with the key "demo" gives
    // "/updates/demo/latest.json".
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return fmt::format("{}/{}/latest.json", base, product_key);
}

OfferAnswer parse_offer_document(std::string_view body) {
    Json doc;
    try {
        doc = app::parse_json(body);  // bounded nesting: the offer is copied and written again later
    } catch (const Json::exception&) {
    }
    // A parse error leaves doc null, so broken JSON and a wrong shape end in the same error. A
    // null offer is a valid answer meaning none; a missing one is not.
    if (!doc.is_object() || !doc.contains("offer"))
        throw app::TracedError("отговорът на сървъра за версии не е документ с предложение");
    OfferAnswer answer;
    const Json& offer = doc["offer"];
    if (offer.is_object())
        answer.offer = offer;
    else if (!offer.is_null())
        throw app::TracedError("предложението в отговора на сървъра за версии не е обект");
    // A negative pause becomes 0; a fraction or a string is ignored, which also leaves 0.
    if (doc.contains("check_after") && doc["check_after"].is_number_integer())
        answer.check_after = std::max(0L, doc["check_after"].get<long>());
    return answer;
}

OfferAnswer fetch_offer(std::string_view base_url, const TransferOptions& options) {
    std::string url = offer_url(base_url, APP_CODE());
    Easy curl = new_easy(url, options);
    std::string body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* out = static_cast<std::string*>(user);
            // Checked before appending: 1,048,570 bytes held and 10 arriving exceed 1,048,576, so
            // the transfer fails and no cut document is parsed.
            if (out->size() + size * count > MAX_OFFER_DOCUMENT) return 0;
            out->append(data, size * count);
            return size * count;
        });
    CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK)
        throw app::TracedError(fmt::format("{}: {}", url, curl_failure(curl.get(), code, error_buffer)));
    return parse_offer_document(body);
}

FileDigest download_release(const Json& offer, const std::filesystem::path& target,
                            const TransferOptions& options) {
    std::string url = offer.value("download_url", std::string());
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    Sink sink;
    sink.announced = announced_size(offer);
    // Less than one piece is held before an insert and libcurl hands over at most one more, so the
    // buffer need not grow past this.
    sink.piece.reserve(PIECE * 2);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || !EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr))
        throw app::TracedError("SHA-256 не е наличен");
    sink.sha = sha.get();
    sink.file = app::open_file(target, "wb");  // the wide-character call on Windows: Cyrillic folders
    if (!sink.file)
        throw app::TracedError(fmt::format("{}: {}", app::path_text(target), std::strerror(errno)));

    Easy curl = new_easy(url, options);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, sink_write);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, static_cast<long>(PIECE));
    CURLcode code = curl_easy_perform(curl.get());
    bool written = code == CURLE_OK && sink.flush();
    // Closing writes out what stdio still buffers, so its result counts as part of the write. It
    // comes before any removal, as Windows normally refuses to delete an open file.
    bool closed = std::fclose(sink.file) == 0;
    auto fail = [&](std::string text) {
        std::filesystem::remove(target, ignored);
        throw app::TracedError(std::move(text));
    };
    // Tested before code, because a callback that stops the transfer also leaves a write error
    // there. A body shorter than announced is not caught here; its size goes back in the digest.
    if (sink.too_long) {
        std::filesystem::remove(target, ignored);
        throw ReleaseError(fmt::format("Свалената версия е с друг размер ({} вместо {}) — не е инсталирана",
                                       sink.received, *sink.announced));
    }
    if (sink.write_failed || (code == CURLE_OK && (!written || !closed)))
        fail(fmt::format("{}: запис на диска не успя", app::path_text(target)));
    if (code != CURLE_OK) fail(fmt::format("{}: {}", url, curl_failure(curl.get(), code, error_buffer)));

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), md, &len);
    FileDigest digest;
    digest.size = sink.received;
    // Two digits a byte, so 0x0a becomes "0a" and the 32 bytes of SHA-256 give 64 characters.
    for (unsigned i = 0; i < len; ++i) digest.sha256 += fmt::format("{:02x}", md[i]);
    return digest;
}

}  // namespace kestrel::maintenance
