/*
 * Runs downloads against a small HTTP or HTTPS server inside the test and checks the body, the job
 * updates, the log lines and the exact error texts. A fixture test takes settings from context(),
 * adjusts them and hands them to run(), which drives the coroutine on a fresh loop in the test's
 * own thread, or to failure(), which turns a thrown PrintRequest into its text. The update
 * callback fills updates_ during the transfer, so messages() is read after the run. What the
 * server answers comes from a handler per test, and server.requests() tells how many requests
 * really went out.
 */
#include "server/download.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <regex>
#include <thread>

#include "app/logging.h"
#include "server/printer_server.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;
using test::HttpServer;
using test::LogCapture;
using test::SeenRequest;

// The captured log lines as "LEVEL message".
std::vector<std::string> leveled_lines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& record : log.records())
        lines.push_back(std::string(app::level_name(record.level)) + " " + record.message);
    return lines;
}

// Runs downloads on a loop of its own with a worker pool, the way the print server does, and records
// the job changes they make.
class DownloadTest : public ::testing::Test {
  protected:
    // `retries` counts the tries after the first, so the default 2 allows three attempts. Job id 7
    // is what messages() expects and what the log lines show as #7. The update callback captures
    // the fixture, so the context must not outlive it.
    DownloadContext context(int retries = 2, double timeout_seconds = 5) {
        DownloadContext ctx;
        ctx.job_id = 7;
        ctx.config = Json{{"retry_count", retries}, {"download_timeout", timeout_seconds}};
        ctx.pool = &pool_;
        ctx.update = [this](std::int64_t id, const Json& fields) { updates_.push_back({id, fields}); };
        // With this unit backoff_pause gives 3 ms and then 6 ms, where a unit of one second would
        // make the retry tests wait for 9 seconds.
        ctx.backoff_unit = 1ms;
        ctx.download_file = dir_.path() / "7.download";
        return ctx;
    }

    // A download's body read back from its file.
    struct Got {
        std::string body;
        std::string content_type;
    };
    Got run(DownloadContext ctx, const std::string& url, Headers headers = {}) {
        net::io_context io;
        // use_future carries the coroutine's exception as well as its result. io.run() returns
        // once the work is done, and done.get() then rethrows what the download threw, which is
        // how failure() gets to see a PrintRequest.
        auto done = net::co_spawn(io, download(std::move(ctx), url, std::move(headers)), net::use_future);
        io.run();
        Downloaded got = done.get();
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
        // function that returns one.
        EXPECT_EQ(got.size, fs::file_size(got.file));
        return {test::read_text(got.file), got.content_type};
    }

    // The text of the PrintRequest the download fails with ("" when it does not fail that way).
    std::string failure(DownloadContext ctx, const std::string& url, Headers headers = {}) {
        try {
            // An exception of another type passes through and fails the test, so only a download
            // that succeeds reaches the empty return below.
            run(std::move(ctx), url, std::move(headers));
        } catch (const PrintRequest& e) {
            return e.what();
        }
        return "";
    }

    // Also checks that the updates belong to job 7 and say "downloading". An update without a
    // message shows up as "?", so it can't be mistaken for the empty message of a first attempt.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& [id, fields] : updates_) {
            EXPECT_EQ(id, 7);
            EXPECT_EQ(fields.value("state", ""), "downloading");
            out.push_back(fields.value("message", "?"));
        }
        return out;
    }

    // Members are destroyed from the last to the first, so the pool is gone before the folder that
    // holds the download file.
    test::TempDir dir_;
    WorkerPool pool_;
    std::vector<std::pair<std::int64_t, Json>> updates_;
    LogCapture log_;
};

// An empty type leaves the Content-Type header out altogether, instead of sending it with no
// value.
Answer ok(std::string body, std::string type = "text/plain") {
    Answer a;
    a.body = std::move(body);
    if (!type.empty()) a.headers.emplace_back("Content-Type", type);
    return a;
}

// An answer whose headers come and whose body never does.
Answer stalled(const SeenRequest&) {
    Answer a = ok("never sent");
    a.stall = true;
    return a;
}

Answer status(int code) {
    Answer a;
    a.status = code;
    a.body = "status " + std::to_string(code);
    return a;
}

// The pause is three units per failed attempt, held at 30: attempt 10 gives 30, and attempt 11
// would give 33 but stays at 30.
TEST(BackoffPause, GrowsByThreeStepsUpToThirty) {
    const int expected[] = {3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 30, 30};
    for (int n = 1; n <= 12; ++n) EXPECT_EQ(backoff_pause(n, 1s), std::chrono::seconds(expected[n - 1])) << n;
    // The unit scales the result: 2 × 3 × 1 ms.
    EXPECT_EQ(backoff_pause(2, 1ms), 6ms);
}

// The whole header value is lowered, the charset parameter too. A first attempt that succeeds
// makes one update, with an empty message.
TEST_F(DownloadTest, ReturnsBodyAndLowerCasedContentType) {
    HttpServer server(
        [](const SeenRequest&) { return ok("%PDF-1.4 body", "Application/PDF; Charset=UTF-8"); });
    Got got = run(context(), server.url("/doc.pdf"));
    EXPECT_EQ(got.body, "%PDF-1.4 body");
    EXPECT_EQ(got.content_type, "application/pdf; charset=utf-8");
    EXPECT_EQ(messages(), std::vector<std::string>{""});
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/doc.pdf");
}

TEST_F(DownloadTest, LogsTheAnswerWithQuestionMarkForMissingType) {
    HttpServer server([](const SeenRequest&) { return ok("hello", ""); });
    Got got = run(context(), server.url("/x"));
    EXPECT_EQ(got.content_type, "");
    // The time differs from run to run, so it is matched as digits with two decimals. "hello"
    // gives the 5 bytes, and the missing type is "?" in the log though the result holds an empty
    // string.
    std::regex line(R"(DEBUG #7 HTTP 200 за \d+\.\d\d с, 5 байта, \?)");
    auto lines = leveled_lines(log_);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto& l) { return std::regex_match(l, line); }))
        << ::testing::PrintToString(lines);
}

TEST_F(DownloadTest, SendsTheSitesHeaders) {
    HttpServer server([](const SeenRequest&) { return ok("x"); });
    // A value outside ASCII must arrive byte for byte, and a header with an empty value must still
    // be sent, not dropped.
    run(context(), server.url("/x"), {{"Authorization", "Bearer Токен"}, {"X-Empty", ""}});
    ASSERT_EQ(server.requests().size(), 1u);
    const SeenRequest seen = server.requests()[0];
    EXPECT_EQ(seen.header("Authorization"), "Bearer Токен");
    bool has_empty = std::any_of(seen.headers.begin(), seen.headers.end(),
                                 [](auto& h) { return h.first == "X-Empty" && h.second.empty(); });
    EXPECT_TRUE(has_empty);
}

TEST_F(DownloadTest, HeaderThatWouldSplitTheRequestFailsWithoutSending) {
    HttpServer server([](const SeenRequest&) { return ok("x"); });
    // The line break in the value would start a second header, X-Injected. The refusal comes
    // before any connection is used, and its text names the header but does not repeat the value.
    std::string text = failure(context(0), server.url("/x"), {{"X-A", "1\r\nX-Injected: yes"}});
    EXPECT_EQ(text, "Файлът не се изтегли: недопустима HTTP заглавка: X-A");
    EXPECT_TRUE(server.requests().empty());
}

// A header name with a line break once went raw into the job's message and the log, where a page could
// forge lines of its own.
TEST_F(DownloadTest, RefusedHeaderNameIsQuotedWithItsControlsVisible) {
    HttpServer server([](const SeenRequest&) { return ok("x"); });
    std::string text = failure(context(0), server.url("/x"), {{"X-A\r\n[2026-01-01 00:00:00] INFO    forged\x1b[2J", "1"}});
    // The doubled backslashes here are single ones in the text: the message holds the visible
    // characters \r, \n and \x1b in place of the control bytes.
    EXPECT_EQ(text, "Файлът не се изтегли: недопустима HTTP заглавка: X-A\\r\\n[2026-01-01 00:00:00] INFO    forged\\x1b[2J");
    EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

// A 404 would not change on a second try, so one request goes out although two retries are
// allowed.
TEST_F(DownloadTest, ClientErrorFailsAtOnceWithoutRetry) {
    HttpServer server([](const SeenRequest&) { return status(404); });
    EXPECT_EQ(failure(context(2), server.url("/missing")), "Файлът не се изтегли: HTTP 404");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(messages(), std::vector<std::string>{""});
}

TEST_F(DownloadTest, ServerErrorsAreRetriedWithProgressMessages) {
    // Atomic because the handler runs on the server's thread while run() keeps the test's thread
    // busy. Calls 1 and 2 get a 503 and call 3 gets the body.
    std::atomic<int> calls{0};
    HttpServer server([&](const SeenRequest&) { return ++calls <= 2 ? status(503) : ok("third time"); });
    Got got = run(context(2), server.url("/busy"));
    EXPECT_EQ(got.body, "third time");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"", "Изтегляне (опит 2)", "Изтегляне (опит 3)"}));
    auto lines = leveled_lines(log_);
    for (int n : {1, 2}) {
        // The total after the slash is the retries plus the first try, 2 + 1 = 3.
        std::string warning = "WARNING #7 изтеглянето не успя (опит " + std::to_string(n) + "/3): HTTP 503";
        EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << warning;
    }
}

// One retry makes two attempts, and the job then reports the HTTP status, not the number of tries.
TEST_F(DownloadTest, EveryAttemptFailingGivesTheLastError) {
    HttpServer server([](const SeenRequest&) { return status(500); });
    EXPECT_EQ(failure(context(1), server.url("/down")), "Файлът не се изтегли: HTTP 500");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"", "Изтегляне (опит 2)"}));
}

TEST_F(DownloadTest, FollowsRedirects) {
    HttpServer server([](const SeenRequest& r) {
        if (r.target == "/old") {
            Answer a = status(302);
            // A relative Location has to be resolved against the address that was asked for.
            a.headers.emplace_back("Location", "/new");
            return a;
        }
        return ok("moved here");
    });
    EXPECT_EQ(run(context(), server.url("/old")).body, "moved here");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(DownloadTest, EndlessRedirectsFail) {
    HttpServer server([](const SeenRequest&) {
        Answer a = status(302);
        // The address redirects to itself, so only the download's own limit on redirects can end
        // this.
        a.headers.emplace_back("Location", "/again");
        return a;
    });
    EXPECT_EQ(failure(context(0), server.url("/again")), "Файлът не се изтегли: твърде много пренасочвания");
}

TEST_F(DownloadTest, DecompressesGzipAnswers) {
    // The fixture is sent as stored, still packed, and the body that comes back must equal the 20
    // unpacked lines built below.
    auto packed = test::read_text(fs::path(KESTREL_TEST_FIXTURES) / "content" / "greeting.txt.gz");
    HttpServer server([&](const SeenRequest&) {
        Answer a = ok(packed);
        a.headers.emplace_back("Content-Encoding", "gzip");
        return a;
    });
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "Здравей, свят! Hello, world!\n";
    EXPECT_EQ(run(context(), server.url("/greeting")).body, expected);
    // The request itself must offer gzip, or a real server would have no ground to pack its
    // answer.
    EXPECT_NE(server.requests()[0].header("Accept-Encoding").find("gzip"), std::string::npos);
}

// The headers arrive and the body does not, so the 0.5 s limit must also cover the wait for the
// body. The limit appears in the message as it was set.
TEST_F(DownloadTest, StalledAnswerHitsTheTimeOut) {
    HttpServer server(stalled);
    EXPECT_EQ(failure(context(0, 0.5), server.url("/slow")),
              "Файлът не се изтегли: няма отговор от сървъра за 0.5 с");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, StoppingServerEndsTheTransferAndTheRetries) {
    HttpServer server(stalled);
    std::atomic<bool> stopping{false};
    // The time-out is 60 s, so within the test's normal run only the flag can end the transfer.
    DownloadContext ctx = context(2, 60);
    ctx.stopping = &stopping;
    // Waits until the server has seen the request, so the flag is raised in the middle of a
    // transfer and not before it starts.
    std::thread stopper([&] {
        while (server.requests().empty()) std::this_thread::sleep_for(10ms);
        stopping = true;
    });
    EXPECT_EQ(failure(ctx, server.url("/slow")), "Файлът не се изтегли: прекъснато: програмата спира");
    // The thread uses `server` and `stopping` by reference, and destroying it unjoined would end
    // the program.
    stopper.join();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, AnswerOverTheSizeCeilingFailsAtOnceAndLeavesNoFile) {
    // Declared too large, and too large only once unpacked: both refused, neither tried again.
    QByteArray deflated = qCompress(QByteArray(3 << 20, '\0'));
    // What remains is a zlib stream, which is what the "deflate" coding carries. Three MiB of
    // zeros pack into a few kilobytes, so the packed size alone stays far below the 1 MB ceiling.
    std::string packed(deflated.constData() + 4, deflated.size() - 4);  // qCompress puts the length first
    HttpServer server([&](const SeenRequest& r) {
        if (r.target == "/declared") return ok(std::string(2 << 20, 'x'));
        Answer a = ok(packed);
        a.headers.emplace_back("Content-Encoding", "deflate");
        return a;
    });
    for (const char* target : {"/declared", "/packed"}) {
        DownloadContext ctx = context(2);
        ctx.config["download_max_mb"] = 1;
        EXPECT_EQ(failure(ctx, server.url(target)),
                  "Файлът не се изтегли: по-голям е от 1 MB (настройката download_max_mb)")
            << target;
        // The part already written must be removed when the download is refused.
        EXPECT_FALSE(fs::exists(ctx.download_file)) << target;
    }
    // One request per target, although context(2) allows two retries.
    EXPECT_EQ(server.requests().size(), 2u);
    // Within the ceiling it comes whole.
    DownloadContext ctx = context();
    ctx.config["download_max_mb"] = 4;
    // The same 3 MiB answer fits under a ceiling of 4.
    EXPECT_EQ(run(ctx, server.url("/packed")).body.size(), 3u << 20);
}

TEST_F(DownloadTest, AttemptOverTheDeadlineEnds) {
    HttpServer server(stalled);
    DownloadContext ctx = context(0, 60);
    // The deadline limits the attempt as a whole, while the time-out limits the wait for an
    // answer. The time-out stays at 60 s so that it cannot fire first, and the message names the
    // setting that did.
    ctx.config["download_deadline"] = 0.3;
    EXPECT_EQ(failure(ctx, server.url("/slow")),
              "Файлът не се изтегли: изтеглянето не завърши за 0.3 с (настройката download_deadline)");
}

TEST_F(DownloadTest, CancelledJobEndsTheTransferWithoutRetries) {
    HttpServer server(stalled);
    DownloadContext ctx = context(2, 60);
    // Turns true once the server has recorded the request, so the job is cancelled during the
    // transfer. The two allowed retries must then not be used.
    ctx.canceled = [&server] { return !server.requests().empty(); };
    EXPECT_EQ(failure(ctx, server.url("/slow")), "Файлът не се изтегли: изтеглянето е отказано");
    EXPECT_EQ(server.requests().size(), 1u);
}

// Only the start of the message is compared, because the detail in the brackets differs by cause.
// `name` becomes part of the test's name, so it may hold only letters and digits.
struct FailureCase {
    const char* name;
    const char* url;
    const char* starts_with;
};

// WithParamInterface adds GetParam() without a second ::testing::Test base, which TestWithParam
// would bring in beside the one from DownloadTest.
class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, IsRetriedThenReported) {
    std::string url = GetParam().url;
    // The six characters of "{port}" give way to a free port found at run time, so that nothing
    // listens there and the connection is refused.
    if (url.find("{port}") != std::string::npos)
        url.replace(url.find("{port}"), 6, std::to_string(test::free_port()));
    std::string text = failure(context(1), url);
    // rfind with position 0 can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(text.rfind(GetParam().starts_with, 0), 0u) << text;
    // Unlike a 404, these failures use their retry, even an address that can never work.
    EXPECT_EQ(messages(), (std::vector<std::string>{"", "Изтегляне (опит 2)"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"Refused", "http://127.0.0.1:{port}/x",
                    "Файлът не се изтегли: няма връзка със сървъра ("},
        FailureCase{"LocalFile", "file:///etc/hostname", "Файлът не се изтегли: невалиден адрес ("},
        FailureCase{"OtherScheme", "ftp://127.0.0.1:{port}/x", "Файлът не се изтегли: невалиден адрес ("},
        FailureCase{"Empty", "", "Файлът не се изтегли: невалиден адрес ("},
        FailureCase{"NotAnAddress", "http://[::1", "Файлът не се изтегли: невалиден адрес ("}),
    [](const auto& info) { return std::string(info.param.name); });

// A page must not reach a local file by way of a redirect, so the scheme is checked again after
// each hop and gives the same error as a file address given directly.
TEST_F(DownloadTest, RedirectToALocalFileIsRefused) {
    HttpServer server([](const SeenRequest&) {
        Answer a = status(302);
        a.headers.emplace_back("Location", "file:///etc/hostname");
        return a;
    });
    std::string text = failure(context(0), server.url("/trap"));
    EXPECT_EQ(text.rfind("Файлът не се изтегли: невалиден адрес (", 0), 0u) << text;
}

class HttpsDownloadTest : public DownloadTest {
  protected:
    // Declared before server_, which is built from it.
    test::TlsIdentity identity_ = test::TlsIdentity::self_signed();
    // Hides the folder of the same name in DownloadTest. context() still puts the download in that
    // one, and the certificates written by these tests go here.
    test::TempDir dir_;
    HttpServer server_{[](const SeenRequest&) { return ok("secret document"); }, identity_};
};

// A self-signed certificate is its own issuer, so its PEM text can serve as the CA file.
TEST_F(HttpsDownloadTest, TrustedCertificateDownloads) {
    fs::path ca = dir_.path() / "ca.pem";
    test::write_text(ca, identity_.cert_pem);
    DownloadContext ctx = context(0);
    ctx.ca_file = ca.string();
    EXPECT_EQ(run(ctx, server_.url("/doc")).body, "secret document");
}

// No ca_file is set, so nothing vouches for the certificate. The failure counts as one worth
// retrying: two attempts, two updates.
TEST_F(HttpsDownloadTest, UntrustedCertificateFails) {
    std::string text = failure(context(1), server_.url("/doc"));
    EXPECT_EQ(text.rfind("Файлът не се изтегли: защитената връзка не се установи (", 0), 0u) << text;
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(HttpsDownloadTest, CertificateOfAnotherHostFails) {
    test::TlsIdentity other = test::TlsIdentity::self_signed("127.0.0.2");
    HttpServer server([](const SeenRequest&) { return ok("x"); }, other);
    fs::path ca = dir_.path() / "other.pem";
    test::write_text(ca, other.cert_pem);
    DownloadContext ctx = context(0);
    // This certificate is trusted, so only the check of the host name is left to refuse it.
    ctx.ca_file = ca.string();
    std::string text = failure(ctx, server.url("/doc"));
    EXPECT_EQ(text.rfind("Файлът не се изтегли: защитената връзка не се установи (", 0), 0u) << text;
}

}  // namespace
}  // namespace kestrel::server
