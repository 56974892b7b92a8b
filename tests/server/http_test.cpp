/*
 * Starts a ServerThread and talks to it through plain sockets and a WebSocket client, checking the
 * HTTP answers, the page files, the size limits and what starting and stopping report. The
 * server's thread delivers its events to Events, and the test's thread waits for them there. A
 * port is read only after the first `state` event, since port 0 leaves the choice to the system.
 * The last test covers _short, which needs no server.
 */
#include "server/http.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/limits.h"
#include "server/server_thread.h"
#include "server/short_text.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

namespace websocket = boost::beast::websocket;
using test::connect_to;
using test::http_get;
using test::http_raw;
using test::IsolatedData;
using test::write_text;

// Server events as the desktop would receive them, from any thread.
class Events {
public:
    // The callback holds a pointer to this object, so an Events must outlive the server thread it
    // was given to.
    EventCallback callback() {
        return [this](const std::string& kind, const Json& data) {
            std::lock_guard lock(mutex_);
            list_.emplace_back(kind, data);
            cv_.notify_all();
        };
    }
    // The first `state` event, waiting for it.
    std::optional<Json> state(int timeout_ms = 5000, size_t nth = 0) {
        // Events stay in the list, so one that came before the call is found at once. `nth` counts
        // from zero: state() gives the first `state` event and state(5000, 1) the second. The
        // count starts again at each wake-up because the whole list is searched anew. On a
        // time-out the result is empty.
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            size_t seen = 0;
            for (auto& [k, d] : list_)
                if (k == "state" && seen++ == nth) {
                    found = d;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> list_;
};

Config config_for(const std::string& host, int port) {
    Config c = app::DEFAULT_CONFIG();
    c["host"] = host;
    c["port"] = port;
    return c;
}

class RunningServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free one, so tests can run side by side.
        thread = std::make_unique<ServerThread>(config_for("127.0.0.1", 0), events.callback());
        thread->start();
        auto st = events.state();
        // A failed ASSERT in SetUp skips the test's body, so no test goes on to use port 0.
        ASSERT_TRUE(st && (*st)["state"] == "running") << (st ? st->dump() : "no state event");
        port = thread->bound_port();
    }
    // Runs after the test that stops the server itself too, so stop() must bear a second call.
    void TearDown() override { thread->stop(); }

    // Destroyed in reverse order: the thread goes first, then the events its callback writes to,
    // and the data folders last.
    IsolatedData data;
    Events events;
    std::unique_ptr<ServerThread> thread;
    int port = 0;
};

// The name is compared with its exact case, although HTTP ignores case. A missing header gives an
// empty string.
std::string header(const test::HttpReply& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

TEST_F(RunningServer, StatusAnswersByteForByteWithTheFiveHeadersInOrder) {
    auto r = http_get(port, "/status?x=1");
    // The spaces after the colons and commas are part of the expected bytes, and Content-Length is
    // counted from this text. The query in the address must make no difference.
    std::string body = R"({"app": "Velmo Kestrel", "version": "2.1.0", "running": true})";
    EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\n"
                     "Content-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n"
                     "Cache-Control: no-cache\r\n"
                     "Access-Control-Allow-Origin: *\r\n"
                     "Access-Control-Allow-Private-Network: true\r\n"
                     "Connection: close\r\n"
                     "\r\n" + body);
}

TEST_F(RunningServer, PageFilesComeFromTheBaseFolderThenTheProgramFolder) {
    struct {
        const char* target;
        const char* content_type;
    } pages[] = {{"/", "text/html; charset=utf-8"},
                 {"/test", "text/html; charset=utf-8"},
                 {"/velmo-print.js", "application/javascript; charset=utf-8"}};
    // No page has been written yet, so the three known addresses answer 404 as well.
    for (auto& p : pages) EXPECT_EQ(http_get(port, p.target).status, 404) << p.target;

    write_text(data.app_dir() / "test.html", "<p>beside the program</p>");
    write_text(data.app_dir() / "velmo-print.js", "// beside");
    // Only the program's folder has the file so far, so it is the one served.
    EXPECT_EQ(http_get(port, "/test").body, "<p>beside the program</p>");

    // Now both folders have the files and the base folder wins. The server is not restarted in
    // between, so it must look for the files at each request.
    write_text(data.base_dir() / "test.html", "<p>базова папка</p>");
    write_text(data.base_dir() / "velmo-print.js", "// base");
    for (auto& p : pages) {
        auto r = http_get(port, p.target);
        EXPECT_EQ(r.status, 200) << p.target;
        EXPECT_EQ(header(r, "Content-Type"), p.content_type);
        EXPECT_EQ(header(r, "Access-Control-Allow-Private-Network"), "true");
    }
    EXPECT_EQ(http_get(port, "/?x").body, "<p>базова папка</p>");
    EXPECT_EQ(http_get(port, "/velmo-print.js").body, "// base");
}

TEST_F(RunningServer, EverythingElseIsNotFound) {
    // Paths are matched whole: "/status/" is not "/status", and a page cannot be reached by its
    // file name. The path with ".." must not lead out to a real file.
    for (const char* target : {"/favicon.ico", "/status/", "/test.html", "/../etc/passwd", "/?token=x"}) {
        auto r = http_get(port, target);
        if (std::string(target) == "/?token=x") continue;  // "/" is the test page (404 here: no file)
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "Not found") << target;
    }
}

TEST_F(RunningServer, MalformedRequestsGetAnAnswerAndDoNotStopTheServer) {
    EXPECT_EQ(http_raw("127.0.0.1", port, "NOT HTTP AT ALL\r\n\r\n").status, 400);
    // 64 KiB in one header is more than the server accepts, and it must answer 400, not just drop
    // the connection.
    std::string huge = "GET /status HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(http_raw("127.0.0.1", port, huge).status, 400);
    // The path exists but the method is not allowed, hence 405 and not 404.
    EXPECT_EQ(http_raw("127.0.0.1", port, "POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 405);
    // Asked last, to show that the server survived the three requests above.
    EXPECT_EQ(http_get(port, "/status").status, 200);
}

TEST_F(RunningServer, IdleAndHalfFinishedClientsDoNotBlockOthers) {
    std::vector<int> idle;
    // Ten clients connect and stay silent, and ten send the first 8 bytes of a request and no
    // more.
    for (int i = 0; i < 20; ++i) {
        int fd = connect_to("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        if (i % 2) ::send(fd, "GET /sta", 8, 0);  // stops mid-request
        idle.push_back(fd);
    }
    // The answer must come while the 20 connections are still open, so they are closed only
    // afterwards.
    EXPECT_EQ(http_get(port, "/status").status, 200);
    for (int fd : idle) ::close(fd);
}

class WsClient {
public:
    // The calls block, and a refused connection or upgrade throws, so a constructed client is one
    // that was accepted.
    explicit WsClient(int port, const std::string& target = "/") : ws_(ioc_) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
        ws_.next_layer().connect(ep);
        ws_.handshake("localhost", target);
    }
    websocket::stream<boost::asio::ip::tcp::socket>& ws() { return ws_; }
    // Reads until the server closes; the close code it sent.
    int read_until_close() {
        // Messages that come before the close are read and ignored. The read fails once the close
        // frame has arrived, and reason() then holds its code. A connection cut without a close
        // frame leaves the code at 0.
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (!ec) ws_.read(buffer, ec);
        return ws_.reason().code;
    }

private:
    // Must come before ws_, which is built on it and has to be destroyed first.
    boost::asio::io_context ioc_;
    websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// The upgrade is accepted with and without a token in the address.
TEST_F(RunningServer, WebSocketUpgradesOnAnyPath) {
    for (const char* target : {"/", "/?token=abc", "/some/where"}) {
        WsClient client(port, target);
        EXPECT_TRUE(client.ws().is_open()) << target;
    }
    EXPECT_EQ(http_get(port, "/?token=abc").status, 404);  // the same path without Upgrade
}

TEST_F(RunningServer, MessageOverTheLimitClosesWith1009) {
    WsClient client(port, "/?token=" + app::local_token());
    // One byte over the limit, the smallest message that must be refused. 1009 is the WebSocket
    // code for a message too big.
    client.ws().write(boost::asio::buffer(std::string(limits::MAX_MESSAGE_BYTES + 1, 'x')));
    EXPECT_EQ(client.read_until_close(), 1009);
}

TEST_F(RunningServer, StopClosesWebSocketsWith1001AndReportsStopped) {
    WsClient client(port, "/?token=" + app::local_token());
    auto started = std::chrono::steady_clock::now();
    // Stopped from a second thread so that this one is free to read the close frame and answer it
    // in the meantime.
    std::thread stopper([&] { thread->stop(); });
    EXPECT_EQ(client.read_until_close(), 1001);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Index 1, since the "running" event awaited in SetUp is still in the list as index 0.
    auto st = events.state(5000, 1);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (Json{{"state", "stopped"}, {"message", "Спрян"}}));
    EXPECT_FALSE(thread->started_at());
    // Once stopped, the thread has no loop to run work on, so call() and soon() must refuse it
    // instead of leaving the caller to wait.
    EXPECT_FALSE(thread->call([]() -> net::awaitable<void> { co_return; }()));
    EXPECT_FALSE(thread->soon([] {}));
}

TEST(ServerStart, RunningStateCarriesTheAddress) {
    IsolatedData data;
    Events events;
    int port = test::free_port();
    ServerThread thread(config_for("127.0.0.1", port), events.callback());
    thread.start();
    auto st = events.state();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (Json{{"state", "running"}, {"message", "ws://127.0.0.1:" + std::to_string(port)}}));
    EXPECT_TRUE(thread.started_at());
    bool ran = false;
    // The flag is a parameter, not a capture: captures live in the lambda object, which is gone at
    // the end of this statement, while the coroutine may still be running.
    auto done = thread.call([](bool& flag) -> net::awaitable<void> {
        flag = true;
        co_return;
    }(ran));
    ASSERT_TRUE(done);
    // `ran` is written on the server's thread, so it may be read only after this wait.
    done->wait();
    EXPECT_TRUE(ran);
    thread.stop();
}

TEST(ServerStart, StoppingDropsBlockingWorkThatNeverStarted) {
    IsolatedData data;
    Events events;
    auto thread = std::make_unique<ServerThread>(config_for("127.0.0.1", 0), events.callback());
    thread->start();
    ASSERT_TRUE(events.state());
    auto& server = thread->server();
    // Every worker of a lane busy, then one more call that waits in the lane's queue holding `left`.
    std::atomic<bool> release{false};
    auto blocker = [&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // One blocker for each worker of the lane, so that the next call has to queue.
    for (std::size_t i = 0; i < limits::PRINTER_THREADS; ++i)
        thread->call([](PrinterServer& s, decltype(blocker) b) -> net::awaitable<void> {
            co_await s.in_pool(Lane::printer, b);
        }(server, blocker));
    // After the move below only the waiting call owns this value, so `watched` expires exactly
    // when that call has been destroyed.
    auto left = std::make_shared<int>(0);
    std::weak_ptr<int> watched = left;
    thread->call([](PrinterServer& s, std::shared_ptr<int> held) -> net::awaitable<void> {
        auto queued = [held] {};
        co_await s.in_pool(Lane::printer, queued);
    }(server, std::move(left)));
    // stop() may wait for the busy workers, which end only when `release` is set further down, so
    // it cannot run on this thread.
    std::thread stopper([&] { thread->stop(); });
    ASSERT_TRUE(events.state(5000, 1));  // "stopped": the pool stops right after
    // Leaves the pool time to drop its queue while the workers are still held. Released earlier, a
    // worker could take the waiting call and run it, and the test would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
    stopper.join();
    thread.reset();
    // Neither the queue nor a suspended coroutine may still hold the value.
    EXPECT_TRUE(watched.expired());
}

TEST(ServerStart, BusyPortGivesTheFriendlyMessageOtherFailuresTheSystemText) {
    IsolatedData data;
    Events first_events, second_events, third_events;
    ServerThread first(config_for("127.0.0.1", 0), first_events.callback());
    first.start();
    ASSERT_TRUE(first_events.state());
    int port = first.bound_port();

    // `first` still runs and holds this port, so binding it again must fail.
    ServerThread second(config_for("127.0.0.1", port), second_events.callback());
    second.start();
    auto st = second_events.state();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (Json{{"state", "error"},
                         {"message", "Порт " + std::to_string(port) + " е зает — друга програма го ползва"}}));
    EXPECT_TRUE(second.join(std::chrono::seconds(5)));  // the thread ends without `stopped`
    // Looks for a second event for 100 ms and expects none: a server that never ran must not
    // report that it stopped.
    EXPECT_FALSE(second_events.state(100, 1));

    // An address this machine does not have (a documentation network): refused by bind itself, with no
    // name to look up.
    ServerThread third(config_for("192.0.2.1", port), third_events.callback());
    third.start();
    st = third_events.state();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["state"], "error");
    // The busy-port text starts with this word, so its absence shows that another cause is not
    // reported as a port in use.
    EXPECT_EQ((*st)["message"].get<std::string>().find("Порт"), std::string::npos);
    EXPECT_FALSE((*st)["message"].get<std::string>().empty());
    // Its thread must be gone before its event log is: a detached thread would outlive the test.
    EXPECT_TRUE(third.join(std::chrono::seconds(5)));
    first.stop();
}

TEST(ShortText, CutsLongValuesAndCountsTheRest) {
    EXPECT_EQ(_short("abc"), "abc");
    // Ten characters less the four kept leave 6.
    EXPECT_EQ(_short(std::string(10, 'x'), 4), "xxxx… (+6 знака)");
    // Lengths are counted in characters, not bytes: the word has 6 letters in 12 bytes of UTF-8,
    // so 3 are kept and 3 counted. Cutting by bytes could split a letter.
    EXPECT_EQ(_short("ябълка", 3), "ябъ… (+3 знака)");
    EXPECT_EQ(_short(Json{{"a", 1}}), "{\"a\": 1}");
}

}  // namespace
}  // namespace kestrel::server
