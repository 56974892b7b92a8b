#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/test_support.h"

namespace kestrel::test {

namespace {

// The longest a waiting thread sleeps before it looks at stop_ again, and so roughly the delay
// that the destructor sees from an idle thread.
constexpr int POLL_MS = 50;
constexpr std::size_t MAX_HEAD = 64 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower() is defined for unsigned char values and EOF, so a negative char has to be cast
    // first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text is copied out before the caller frees it.
    return std::string(data, static_cast<std::size_t>(n));
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, as fits a self-signed one; "hash"
    // takes the key to digest from here.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext() stores a duplicate, so this one still has to be freed.
    X509_EXTENSION_free(ext);
}

}  // namespace

// Returns string literals, so the pointer stays valid. IppResponder builds its status line with
// this too.
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string SeenRequest::header(std::string_view name) const {
    // Both names are lowered, so "content-length" finds "Content-Length". The first match wins,
    // and a missing header looks the same as an empty one.
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return {};
}

TlsIdentity TlsIdentity::self_signed(const std::string& ip) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Valid from an hour ago, which tolerates a slightly different clock, until 30 days (2,592,000
    // seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    // The key must be set before the extensions, because the subject key identifier is a hash of
    // it.
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert, NID_subject_key_identifier, "hash");
    add_extension(cert, NID_subject_alt_name, ("IP:" + ip).c_str());
    // Signing comes last because the signature covers all the fields above. X509_sign() returns
    // the signature's size, hence the test for more than 0.
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

    TlsIdentity identity;
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    identity.cert_pem = bio_text(out);
    BIO_free(out);
    out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.key_pem = bio_text(out);
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

// Declared but not defined in the header, which keeps OpenSSL out of it. The unique_ptr needs the
// full type to delete it, so ~HttpServer() has to be defined below this point.
struct HttpServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

HttpServer::HttpServer(Handler handler, std::optional<TlsIdentity> tls) : handler_(std::move(handler)) {
    // A client that hangs up mid-answer must not end the test program (TLS writes raise SIGPIPE).
    ::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        // The BIO reads straight from the string, without a copy.
        BIO* in = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
        X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        in = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        check(cert && key && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1,
              "server certificate");
        // The context holds its own references to the certificate and key, so these can go.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    auto listening = listen_tcp("127.0.0.1", 0, 64);
    listen_fd_ = listening.fd;
    port_ = listening.port;
    // Started last, since the loop uses tls_ and listen_fd_ at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    stop_ = true;
    // Once the acceptor has ended, no new worker can appear, so the list taken below is complete.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock: a worker takes mutex_ to record its request,
        // and joining it with the lock held could deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
}

std::string HttpServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void HttpServer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The time-out, rather than a blocking accept(), lets the loop notice stop_.
        if (::poll(&p, 1, POLL_MS) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Finished threads stay in the list until the destructor joins them.
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    // Bounds each blocking receive at five seconds, so a client that connects and says nothing
    // cannot hold SSL_accept() forever.
    timeval handshake{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &handshake, sizeof handshake);
    SSL* ssl = nullptr;
    auto finish = [&] {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    };
    if (tls_) {
        ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {  // e.g. a client that does not trust the certificate
            ERR_clear_error();
            // SSL_shutdown() must not be called after a failed handshake, so ssl is freed and
            // cleared before finish() closes the socket.
            SSL_free(ssl);
            ssl = nullptr;
            finish();
            return;
        }
    }
    // Waits for data (or the peer's close) in short steps, so a stopping server does not hang here.
    auto readable = [&]() -> bool {
        while (!stop_) {
            // Bytes already decrypted inside the SSL object are invisible to poll(), so they are
            // checked first.
            if (ssl && SSL_pending(ssl) > 0) return true;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, POLL_MS) > 0) return true;
        }
        return false;
    };
    auto receive = [&](char* buf, int n) -> int {
        return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
    };
    auto send_all = [&](std::string_view data) {
        // A send may take part of the data, so the rest is tried again. Empty data skips the loop,
        // which also avoids an SSL_write() of zero bytes.
        while (!data.empty()) {
            int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                        : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };

    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD) {
        if (!readable()) return finish();
        int n = receive(buf, sizeof buf);
        if (n <= 0) return finish();
        head.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
        std::size_t end = head.find("\r\n", pos);
        // An empty line, where end equals pos, closes the headers.
        if (end == std::string::npos || end == pos) break;
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t v = line.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
        }
        pos = end + 2;
    }
    std::size_t length = 0;
    // A length that is missing or not a number counts as 0, so no body is waited for.
    try {
        length =
            std::stoul(request.header("Content-Length").empty() ? "0" : request.header("Content-Length"));
    } catch (...) {
    }
    // The last read of the head may have brought the start of the body along; the loop below
    // fetches what is still lacking.
    request.body = head.substr(std::min(head.size(), head.find("\r\n\r\n") + 4));
    while (request.body.size() < length) {
        if (!readable()) return finish();
        int n = receive(buf, sizeof buf);
        if (n <= 0) return finish();
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    {
        // Recorded before the handler runs, so a test that has its answer also finds the request
        // in requests(). A request cut short is not recorded.
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
    }

    // Called without the lock, so a handler may use requests(). Handlers of several connections
    // can run at once and must guard what they share.
    Answer answer = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    bool has_length = false;  // a stalled answer names the length of a body that never comes
    for (const auto& [key, value] : answer.headers) {
        out += key + ": " + value + "\r\n";
        has_length = has_length || strcasecmp(key.c_str(), "Content-Length") == 0;
    }
    if (!has_length) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // The head goes out separately from the body so that a stalled answer can stop between the
    // two.
    if (!send_all(out)) return finish();
    if (answer.stall) {
        // Silent until the client gives up (its close makes the socket readable) or the server stops.
        if (readable()) receive(buf, sizeof buf);
        return finish();
    }
    send_all(answer.body);
    finish();
}

}  // namespace kestrel::test
