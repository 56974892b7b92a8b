// The WebSocket protocol over real connections to a running server: admission, every action's replies,
// job events and scoping. Printers come from a scripted Windows spooler; the label printer's port 9100
// is a loopback sink.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/site_lists.h"
#include "printing/tcp_sink.h"
#include "server/server_thread.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

namespace websocket = boost::beast::websocket;
using printing::SpoolerPrinter;

// A WebSocket client with an optional Origin; reads give up after a time-out.
class Client {
public:
    // A refused site gets through this constructor too: the server completes the handshake first
    // and then closes, so tests build a Client for an origin that is not allowed and learn of the
    // refusal from closed() or from an empty read. A failed connect or handshake throws.
    Client(int port, const std::string& origin, const std::string& target = "/") : ws_(ioc_) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
        ws_.next_layer().connect(ep);
        timeval tv{10, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The decorator edits the upgrade request while handshake() builds it, so it has to be set
        // before that call. An empty origin leaves the header out altogether, which is how a
        // program that is not a browser page appears to the server.
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
        ws_.handshake("localhost", target);
    }
    void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
    // The next message's text, or "" when the connection closed or nothing came in time.
    std::string read() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        // The overload with an error code turns a close into an empty string instead of an
        // exception; read_json() and until_reply() build on that to recognise the end of the
        // connection.
        ws_.read(buffer, ec);
        if (ec) return {};
        return boost::beast::buffers_to_string(buffer.data());
    }
    // A null value means there was no message. Text that is not JSON throws from parse and fails
    // the test.
    Json read_json() {
        std::string text = read();
        return text.empty() ? Json() : Json::parse(text);
    }
    // Messages up to and including the first reply (a message without "event").
    std::vector<Json> until_reply() {
        // Events read before the reply stay in the result in their order of arrival. When the
        // connection ends first, the result holds just those events, or nothing, so the last
        // element is a reply only if it has no "event".
        std::vector<Json> out;
        for (;;) {
            Json m = read_json();
            if (m.is_null()) return out;
            out.push_back(m);
            if (!m.contains("event")) return out;
        }
    }
    // Drops the events that come before the reply. A test that needs them uses send() with
    // until_reply() or reads the messages itself. Null means that nothing at all came back.
    Json request(const Json& message) {
        send(app::dumps(message));
        auto all = until_reply();
        return all.empty() ? Json() : all.back();
    }
    // Reads once, and Beast fills in the reason when that read meets the close frame. It therefore
    // suits connections where the close is the next thing to arrive; after an ordinary message the
    // code would still be unset.
    websocket::close_reason closed() {
        read();
        return ws_.reason();
    }

private:
    // Declared before the stream because ws_ is constructed from it and has to be destroyed first.
    boost::asio::io_context ioc_;
    websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Both sites are on the allowed list that SetUp writes, so tests that use the two of them are
// about which jobs a site sees and not about admission.
constexpr const char* SHOP = "https://shop.example";
constexpr const char* OTHER = "https://other.example";

// Gives each test a running server of its own, with a scripted spooler of two printers, a loopback
// sink behind the label printer and a record of the events the server reports to its owner.
class Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        spooler = std::make_shared<test::FakeSpooler>();
        spooler->add_printer(SpoolerPrinter{"Office", "Офис", "USB001", "Office Driver"});
        spooler->add_printer(SpoolerPrinter{"Zebra", "Етикети", "IP_127.0.0.1", "ZDesigner"});
        // The name matches the port given to "Zebra" above, which ties that printer to an address.
        // The number is the one the sink listens on, so raw output for the label printer lands in
        // the test.
        spooler->set_port("IP_127.0.0.1", printing::TcpPortEntry{"", "127.0.0.1",
                                                                  static_cast<std::uint32_t>(sink.port()), 1});
        spooler->set_default("Office");
        printing::install_spooler(spooler);

        Config c = app::DEFAULT_CONFIG();
        c["host"] = "127.0.0.1";
        // Port 0 lets the system choose a free one; the real number is read from bound_port() once
        // the server listens.
        c["port"] = 0;
        c["access_mode"] = "list";
        c["allowed_origins"] = Json::array({SHOP, OTHER});
        c["printer_engines"] = Json{{"Zebra", "raw9100"}};
        c["retry_delay"] = 0;
        // Called while the server runs on its own thread, hence the lock around events. The lambda
        // uses mutex, cv and events, which are declared after thread and so destroyed before it;
        // TearDown has to stop the thread while they still exist.
        thread = std::make_unique<ServerThread>(c, [this](const std::string& kind, const Json& data) {
            std::lock_guard lock(mutex);
            events.emplace_back(kind, data);
            cv.notify_all();
        });
        // Set before start(), while no loop is running yet. The short interval lets a change to
        // the watched configuration file be noticed within a test's patience.
        thread->server().watch_timing.interval = std::chrono::milliseconds(20);
        thread->start();
        // bound_port() is 0 until the server listens. The loop waits at most 500 times 10 ms,
        // about 5 seconds, and the assertion below then keeps the test body from running against
        // port 0.
        for (int i = 0; i < 500 && !thread->bound_port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = thread->bound_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        // The server stops before its spooler is taken away, so no job still in progress meets an
        // empty one.
        thread->stop();
        printing::install_spooler(nullptr);
    }
    std::string token_target() { return "/?token=" + app::local_token(); }
    // Prints a small label on "Zebra" and returns the reply, skipping the job events before it.
    // Fields in extra replace the defaults of the same name, so {"printer_name": "Office"} sends
    // the same label to the other printer. Without a "wait" field the reply comes with the job's
    // outcome.
    Json raw_print(Client& c, const Json& extra = Json::object()) {
        Json m{{"action", "print"}, {"printer_name", "Zebra"}, {"raw", "^XA^FDтест^FS^XZ"}, {"type", "zpl"}};
        for (auto& [k, v] : extra.items()) m[k] = v;
        return c.request(m);
    }

    test::IsolatedData data;
    // Makes the program take the system for Windows while the fixture lives, whatever the tests
    // run on; the ping reply's "system" shows it.
    test::ScopedOs windows{app::Os::Windows};
    printing::test::TcpSink sink;
    std::shared_ptr<test::FakeSpooler> spooler;
    std::unique_ptr<ServerThread> thread;
    int port = 0;
    // Guards events, which the server's callback fills and the tests read from their own thread.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> events;
};

TEST_F(Protocol, PingAnswersWithRequestIdFirstAndTheFeatures) {
    Client c(port, SHOP);
    c.send(R"({"action": "ping", "request_id": 7})");
    // Compared as text and not as parsed JSON, so the order of the fields and the spacing are part
    // of what is expected.
    EXPECT_EQ(c.read(), R"({"request_id": 7, "status": true, "message": "pong", "app": "Velmo Kestrel", )"
                        R"("system": "Windows", "version": "2.1.0", "features": ["queue", "status", "raw", )"
                        R"("paper", "copies", "pairing", "jobs", "data"]})");
}

TEST_F(Protocol, MalformedAndUnknownRequestsAreAnsweredAndTheConnectionStays) {
    Client c(port, SHOP);
    // Replies are compared as exact text. A request_id is echoed because it is present, even when
    // its value is null; without one the reply has no such field. An action that is not text gets
    // the same answer as an unknown one.
    struct {
        const char* sent;
        const char* reply;
    } cases[] = {
        {"not json", R"({"status": false, "message": "Invalid JSON format"})"},
        {"[1, 2]", R"({"status": false, "message": "Invalid JSON format"})"},
        {R"({"action": "nope"})", R"({"status": false, "message": "Invalid action"})"},
        {R"({"request_id": null})", R"({"request_id": null, "status": false, "message": "Invalid action"})"},
        {R"({"action": 5})", R"({"status": false, "message": "Invalid action"})"},
        {R"({"action": "job_status", "job_id": 999999})", R"({"status": false, "message": "Job not found"})"},
        {R"({"action": "printer_status", "printer_name": "Nobody"})",
         R"({"status": false, "message": "Printer not found"})"},
        {R"({"action": "print", "printer_name": "Nobody", "raw": "x"})",
         R"({"status": false, "message": "Printer not found"})"},
        {R"({"action": "print"})", R"({"status": false, "message": "Missing url, data or raw"})"},
        {R"({"action": "print", "raw": "x", "url": "ftp://a/b"})",
         R"({"status": false, "message": "Missing or invalid url"})"},
    };
    for (auto& k : cases) {
        c.send(k.sent);
        EXPECT_EQ(c.read(), k.reply) << k.sent;
    }
    Json bad = c.request(Json{{"action", "job_status"}, {"job_id", "abc"}});
    EXPECT_EQ(bad["status"], false);
    // rfind with position 0 looks only at the start of the text, so this asks whether the message
    // begins with "Error: " and leaves the rest of the wording open.
    EXPECT_EQ(bad["message"].get<std::string>().rfind("Error: ", 0), 0u) << bad;
    Json jobs = c.request(Json{{"action", "jobs"}, {"limit", Json::array()}});
    EXPECT_EQ(jobs["message"].get<std::string>().rfind("Error: ", 0), 0u) << jobs;
    EXPECT_EQ(c.request(Json{{"action", "ping"}})["message"], "pong");
}

// Copying and writing a value recurse once per level: a request nested 100,000 deep once ended the
// whole process. Such nesting is refused as malformed; ordinary nesting is still echoed.
TEST_F(Protocol, DeeplyNestedRequestsAreRefusedAndTheServerStays) {
    Client c(port, SHOP);
    // Wraps the number 1 in depth pairs of open and close; depth 2 with brackets gives [[1]].
    auto nested = [](size_t depth, const char* open, const char* close) {
        std::string v;
        for (size_t i = 0; i < depth; ++i) v += open;
        v += "1";
        for (size_t i = 0; i < depth; ++i) v += close;
        return v;
    };
    // The request object around request_id is one more level, so the value of depth 65 makes a
    // message 66 deep and the one of depth 60 makes 61. The cases lie on both sides of the limit
    // without fixing its exact place.
    struct {
        std::string request_id;
        bool refused;
    } cases[] = {
        {nested(100'000, "[", "]"), true},
        {nested(100'000, "{\"a\":", "}"), true},
        {nested(65, "[", "]"), true},
        {nested(60, "[", "]"), false},
        {"\"" + std::string(200'000, '[') + "\"", false},  // brackets inside a text are only text
    };
    for (auto& k : cases) {
        c.send(R"({"action": "ping", "request_id": )" + k.request_id + "}");
        Json reply = c.read_json();
        ASSERT_TRUE(reply.is_object()) << k.request_id.substr(0, 40);
        if (k.refused) {
            // The refusal carries no request_id although one was sent, since a message refused as
            // malformed is not read for its fields.
            EXPECT_EQ(reply, (Json{{"status", false}, {"message", "Invalid JSON format"}}));
        } else {
            EXPECT_EQ(reply["message"], "pong");
            EXPECT_EQ(reply["request_id"], Json::parse(k.request_id));
        }
    }
    EXPECT_EQ(c.request(Json{{"action", "ping"}})["message"], "pong");
}

TEST_F(Protocol, PrintersAndStatusInThePublicForm) {
    Client c(port, SHOP);
    Json list = c.request(Json{{"action", "list_printers"}});
    ASSERT_EQ(list["printers"].size(), 2u) << list;
    // The whole list is compared in order, so a field that is added, dropped or moved in the
    // public form fails here.
    std::vector<std::string> keys;
    for (auto& [k, v] : list["printers"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "is_default", "info", "direct_pdf", "ready", "status",
                                              "problems", "warnings", "markers", "queued"}));
    EXPECT_EQ(list["message"], "Printers loaded successfully");
    Json status = c.request(Json{{"action", "printer_status"}});  // no printer named: the default
    EXPECT_EQ(status["printer"]["name"], "Office");
    EXPECT_FALSE(status.contains("message"));
    EXPECT_EQ(c.request(Json{{"action", "printer_status"}, {"printer_id", "printer_1"}})["printer"]["name"], "Zebra");
}

// `queued` counts the jobs the spooler holds (cJobs) and the program's own ones that have not reached it.
TEST_F(Protocol, QueuedCountsTheSpoolersJobsAndTheProgramsOwn) {
    Client c(port, SHOP);
    // Asks the server anew on each call, so every expectation below sees the spooler's state as it
    // was last set.
    auto queued = [&c] {
        return c.request(Json{{"action", "printer_status"}, {"printer_name", "Office"}})["printer"]["queued"];
    };
    // Three jobs in the spooler, one of them paused there: the printer itself reports no problem.
    spooler->set_printer_info("Office", printing::SpoolerPrinterInfo{0, 0, 3, std::nullopt});
    EXPECT_EQ(queued(), 3);

    // Out of paper: a new job waits in the program, not yet in the spooler.
    spooler->set_printer_info("Office", printing::SpoolerPrinterInfo{0x10, 0, 3, std::nullopt});
    Json reply = raw_print(c, Json{{"printer_name", "Office"}, {"wait", false}});
    ASSERT_EQ(reply["status"], true) << reply;
    const std::int64_t id = reply["job_id"];
    bool waiting = false;
    // With "wait" false the reply can come before the job has found the printer not ready. Reading
    // on to the waiting_printer event makes sure the job is settled in the program before it is
    // counted.
    for (int i = 0; i < 40 && !waiting; ++i) {
        Json e = c.read_json();
        if (e.is_null()) break;
        waiting = e["event"] == "job" && e["job"]["id"] == id && e["job"]["state"] == "waiting_printer";
    }
    ASSERT_TRUE(waiting);
    // Three jobs held by the spooler and one held by the program make 4; cancelling the program's
    // own job brings the count back to 3.
    EXPECT_EQ(queued(), 4);

    EXPECT_EQ(c.request(Json{{"action", "cancel"}, {"job_id", id}})["status"], true);
    EXPECT_EQ(queued(), 3);
    spooler->set_printer_info("Office", printing::SpoolerPrinterInfo{0, 0, 0, std::nullopt});
    EXPECT_EQ(queued(), 0);
}

TEST_F(Protocol, RawLabelArrivesExactlyWithJobEventsBeforeTheReply) {
    Client c(port, SHOP);
    c.send(app::dumps(Json{{"action", "print"}, {"request_id", "a"}, {"printer_name", "Zebra"},
                           {"raw", "^XA^FDтест^FS^XZ"}, {"type", "zpl"}}));
    // Keeps the events as well as the reply, which raw_print() would have dropped.
    auto messages = c.until_reply();
    ASSERT_GE(messages.size(), 2u);
    Json reply = messages.back();
    EXPECT_EQ(reply["request_id"], "a");
    EXPECT_EQ(reply["status"], true) << reply;
    EXPECT_EQ(reply["message"], "Print job sent to Zebra");
    EXPECT_EQ(reply["state"], "sent");
    EXPECT_EQ(reply["job"]["final"], true);
    for (size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i]["event"], "job");
    // The event just before the reply already has the final state, so a client that follows events
    // knows the outcome by the time its request is answered.
    EXPECT_EQ(messages[messages.size() - 2]["job"]["state"], "sent");
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_NE(sink.received()[0].find("^XA^FDтест^FS^XZ"), std::string::npos);
}

// The user set the label printer's code page: the site's UTF-8 text reaches port 9100 in cp866 and the
// job's message says why.
TEST_F(Protocol, RawTextGoesOutInTheCodePageTheUserSetForThePrinter) {
    // The new configuration replaces the old one whole, so the fixture's values are repeated here
    // and the encoding is added to them. Its port is 0 again, yet the client still connects to the
    // port bound at the start.
    Config c = app::DEFAULT_CONFIG();
    c["host"] = "127.0.0.1";
    c["port"] = 0;
    c["access_mode"] = "list";
    c["allowed_origins"] = Json::array({SHOP, OTHER});
    c["printer_engines"] = Json{{"Zebra", "raw9100"}};
    c["retry_delay"] = 0;
    c["printer_settings"] = Json{{"Zebra", Json{{"encoding", "cp866"}}}};
    thread->update_config(c);
    Client client(port, SHOP);
    Json reply = raw_print(client);
    ASSERT_EQ(reply["status"], true) << reply;
    ASSERT_TRUE(sink.wait_for(1));
    // One byte for each letter: т is E2, е is A5, с is E1 and т is E2 again, four bytes where
    // UTF-8 takes eight. The printer commands are ASCII and stay the same in both.
    EXPECT_EQ(sink.received()[0], "^XA^FD\xE2\xA5\xE1\xE2^FS^XZ");  // "тест" in cp866
    EXPECT_NE(reply["job"]["message"].get<std::string>().find("кодова таблица cp866 вместо utf-8"),
              std::string::npos)
        << reply;
}

TEST_F(Protocol, WaitFalseAnswersAtOnceAndEventsStillCome) {
    Client c(port, SHOP);
    Json reply = raw_print(c, Json{{"wait", false}});
    EXPECT_EQ(reply["status"], true);
    EXPECT_EQ(reply["message"], "Queued");
    EXPECT_EQ(reply["state"], "queued");
    bool sent = false;
    // Reads a limited number of messages, since the states before "sent" are reported too, and
    // stops early when the connection ends.
    for (int i = 0; i < 20 && !sent; ++i) {
        Json e = c.read_json();
        if (e.is_null()) break;
        sent = e["event"] == "job" && e["job"]["state"] == "sent";
    }
    EXPECT_TRUE(sent);
}

TEST_F(Protocol, SitesSeeOnlyTheirOwnJobsLocalProgramsSeeAll) {
    Client shop(port, SHOP);
    std::int64_t id = raw_print(shop)["job_id"];
    Client other(port, OTHER);
    Json asked{{"action", "job_status"}, {"job_id", id}};
    // The same answer as for a number that does not exist, so a site cannot tell another site's
    // job from no job.
    EXPECT_EQ(other.request(asked)["message"], "Job not found");
    EXPECT_EQ(other.request(Json{{"action", "cancel"}, {"job_id", id}})["message"], "Job not found");
    EXPECT_EQ(shop.request(asked)["job"]["id"], id);
    Client local(port, "", token_target());
    EXPECT_EQ(local.request(asked)["job"]["id"], id);
    EXPECT_EQ(other.request(Json{{"action", "jobs"}})["jobs"].size(), 0u);
    // A job number sent as text is accepted as well. raw_print() waited for the outcome, so the
    // label has already gone out and there is nothing left to cancel.
    EXPECT_EQ(shop.request(Json{{"action", "cancel"}, {"job_id", std::to_string(id)}})["message"],
              "Too late to cancel");
}

TEST_F(Protocol, JobsListIsLimitedAndLeavesOutRefusals) {
    for (int i = 0; i < 3; ++i) {
        Client refused(port, "https://evil.example");
        refused.closed();
    }
    Client c(port, "", token_target());
    for (int i = 0; i < 3; ++i) raw_print(c);
    // A null limit here means the field is not sent. Zero does not mean an empty list: it gives
    // all three jobs, as does 500, which is more than there are. The text "1" is read as the
    // number 1.
    struct {
        Json limit;
        size_t expected;
    } cases[] = {{Json(), 3}, {0, 3}, {2, 2}, {"1", 1}, {500, 3}};
    for (auto& k : cases) {
        Json m{{"action", "jobs"}};
        if (!k.limit.is_null()) m["limit"] = k.limit;
        Json reply = c.request(m);
        EXPECT_EQ(reply["jobs"].size(), k.expected) << k.limit;
        for (auto& j : reply["jobs"]) EXPECT_NE(j["state"], "denied");
    }
    auto all = c.request(Json{{"action", "jobs"}})["jobs"];
    EXPECT_LT(all[0]["id"].get<int>(), all[2]["id"].get<int>());  // oldest first
}

TEST_F(Protocol, RefusedConnectionsCloseWith1008AndLeaveOneDeniedRecord) {
    test::LogCapture log;
    struct {
        std::string origin, target;
    } cases[] = {{"https://evil.example", "/"}, {"null", "/"}, {"", "/"}, {"", "/?token=wrong"}};
    // The text "null" is what browsers send for a page without an origin of its own, and it is
    // refused like an unlisted site. No Origin at all is refused too unless the right token comes
    // with it.
    for (auto& k : cases) {
        Client c(port, k.origin, k.target);
        auto why = c.closed();
        EXPECT_EQ(why.code, 1008) << k.origin << k.target;
        EXPECT_EQ(std::string(why.reason.data(), why.reason.size()), "Origin not allowed");
    }
    auto jobs = thread->server().store->recent(10);
    // The last two cases both have an empty origin, yet a missing token and a wrong one are
    // expected to leave a row each, which makes four.
    ASSERT_EQ(jobs.size(), 4u);
    for (auto& j : jobs) {
        EXPECT_EQ(j.action, "connect");
        EXPECT_EQ(j.state, "denied");
        EXPECT_EQ(j.message, "Сайтът няма достъп (Настройки → Достъп на сайтове)");
    }
    EXPECT_EQ(jobs[0].origin, "https://evil.example");
    EXPECT_EQ(jobs[2].origin, "");
    EXPECT_TRUE(log.has("Отказана връзка от https://evil.example"));
}

// 2,000 refused connections once wrote 2,000 rows, each with a synchronous commit, an event and a
// notification. One row per origin and interval (the counting is RefusalLog's, tested on its own).
TEST_F(Protocol, RefusalsOfOneOriginAreCoalesced) {
    auto denied_events = [this] {
        std::lock_guard lock(mutex);
        return std::count_if(events.begin(), events.end(),
                             [](auto& e) { return e.first == "job" && e.second["state"] == "denied"; });
    };
    // Waits for the close before returning, so each refusal is finished when the next connection
    // starts and the rows can be counted directly after the last.
    auto refuse = [this](const std::string& origin, const std::string& target = "/") {
        Client c(port, origin, target);
        EXPECT_EQ(c.closed().code, 1008);
    };
    for (int i = 0; i < 30; ++i) refuse("https://evil.example");
    for (int i = 0; i < 5; ++i) refuse("https://EVIL.example/");  // the same origin, normalised
    refuse("https://other-evil.example");
    for (int i = 0; i < 3; ++i) refuse("", "/?token=wrong");
    auto rows = thread->server().store->recent(100);
    // 30 and 5 connections from one origin, 1 from another and 3 with a wrong token are 39
    // refusals in three rows. The events counted below are three as well, so a repeated refusal is
    // not announced either.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].origin, "https://evil.example");
    EXPECT_EQ(rows[1].origin, "https://other-evil.example");
    EXPECT_EQ(rows[2].origin, "");
    EXPECT_EQ(denied_events(), 3);
}

// A download's title once came from the last "/" of the whole URL, query included ("…?next=/home" gave
// "home"); it is the last segment of the path.
TEST_F(Protocol, TitleOfADownloadIsTheLastSegmentOfItsPath) {
    Client c(port, SHOP);
    // The query or fragment is cut off first and the last segment taken after that:
    // /docs/invoice.pdf?next=/home becomes /docs/invoice.pdf and then invoice.pdf. In the last
    // case the path is just "/", which has no segment to use, so the program's default title
    // stands in.
    struct {
        const char* url;
        const char* title;
    } cases[] = {
        {"http://127.0.0.1:9/docs/invoice.pdf?next=/home", "invoice.pdf"},
        {"http://127.0.0.1:9/docs/label.pdf#page=/2", "label.pdf"},
        {"http://127.0.0.1:9/a/b/report", "report"},
        {"http://127.0.0.1:9/?go=/x", "Kestrel"},
    };
    for (auto& k : cases) {
        // With "wait" false the reply does not depend on the download, and the title is already in
        // the stored job.
        Json reply = c.request(Json{{"action", "print"}, {"printer_name", "Office"}, {"url", k.url}, {"wait", false}});
        ASSERT_EQ(reply["status"], true) << reply;
        auto job = thread->server().store->get(reply["job_id"].get<std::int64_t>());
        ASSERT_TRUE(job);
        EXPECT_EQ(job->title, k.title) << k.url;
    }
}

// The debug log keeps every message, but not the secrets a site sends along: header values (Authorization)
// and the queries of signed links.
TEST_F(Protocol, DebugLogMasksHeaderValuesAndQueries) {
    test::LogCapture log;
    Client c(port, SHOP);
    // The action is unknown on purpose: the message is logged even though the request is refused.
    c.request(Json{{"action", "nope"},
                   {"url", "https://files.example/invoice.pdf?signature=SECRET1&next=/home"},
                   {"headers", {{"Authorization", "Bearer SECRET2"}, {"Cookie", "id=SECRET3"}}}});
    // Without this flag the test would also pass if the message were not logged at all.
    bool logged = false;
    for (auto& m : log.messages()) {
        EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
        if (m.rfind("← https://shop.example: ", 0) == 0) {
            logged = true;
            EXPECT_NE(m.find(R"("url": "https://files.example/invoice.pdf?…")"), std::string::npos) << m;
            EXPECT_NE(m.find(R"("headers": {"Authorization": "***", "Cookie": "***"})"), std::string::npos) << m;
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(Protocol, RequestsOfOneConnectionAreAnsweredInOrder) {
    Client c(port, SHOP);
    Json first{{"action", "print"}, {"request_id", 1}, {"printer_name", "Zebra"}, {"raw", "^XA^XZ"}};
    Json second{{"action", "ping"}, {"request_id", 2}};
    // Both requests are sent before any reply is read. The ping could be answered at once, but its
    // reply has to wait until the print before it has its own.
    c.send(app::dumps(first));
    c.send(app::dumps(second));
    std::vector<Json> replies;
    for (int i = 0; i < 30 && replies.size() < 2; ++i) {
        Json m = c.read_json();
        if (m.is_null()) break;
        if (!m.contains("event")) replies.push_back(m);
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["request_id"], 1);
    EXPECT_EQ(replies[1]["request_id"], 2);
}

TEST_F(Protocol, OddFieldTypesGetAnswersAndLeaveConsistentJobs) {
    Client c(port, SHOP);
    // The printer name "Zebra" from raw_print() is still in this request; a printer_id that
    // matches nothing is refused even so.
    Json reply = raw_print(c, Json{{"copies", "abc"}, {"printer_id", 5}, {"title", Json::array({1})},
                                   {"margins_mm", "x"}, {"unknown", true}, {"engine", "nope"}});
    ASSERT_TRUE(reply.contains("status")) << reply;
    // printer_id 5 names no printer: refused without falling back to the default.
    EXPECT_EQ(reply["message"], "Printer not found");
    reply = raw_print(c, Json{{"copies", 500}, {"orientation", "landscape"}, {"wait", "printed"}});
    EXPECT_EQ(reply["status"], true) << reply;
    auto job = thread->server().store->get(reply["job_id"].get<std::int64_t>());
    ASSERT_TRUE(job);
    // The 500 copies asked for are cut to 99 and the job is still accepted; "landscape" is stored
    // under the program's own word for it.
    EXPECT_EQ(job->copies, 99);
    EXPECT_EQ(job->orientation, "horizontal");
    EXPECT_EQ(job->state, "sent");
}

// A print repeated with its key (a dropped connection, a second tab, a double click) answers with the job
// the first one made and prints nothing more; keys are per site.
TEST_F(Protocol, KeyedPrintPrintsOnceAndAnswersEveryRepeatWithTheSameJob) {
    std::int64_t first = 0;
    {
        Client c(port, SHOP);
        Json reply = raw_print(c, Json{{"key", "invoice-1001"}, {"wait", false}});
        ASSERT_EQ(reply["status"], true) << reply;
        first = reply["job_id"];
        // Still in flight: the repeat waits for the same job's outcome, in its own mode.
        Json again = raw_print(c, Json{{"key", "invoice-1001"}});
        EXPECT_EQ(again["job_id"], first) << again;
        EXPECT_EQ(again["status"], true) << again;
        EXPECT_EQ(again["state"], "sent");
        EXPECT_EQ(again["job"]["id"], first);
    }
    Client later(port, SHOP);  // a new connection, as after a reconnect
    Json repeat = raw_print(later, Json{{"key", "invoice-1001"}, {"wait", "printed"}});
    EXPECT_EQ(repeat["job_id"], first) << repeat;
    EXPECT_EQ(repeat["message"], "Print job sent to Zebra");
    // The repeat asks not to wait, but the job it refers to is finished, so the state is "sent"
    // and not the "queued" that a new job would give.
    Json queued = raw_print(later, Json{{"key", "invoice-1001"}, {"wait", "none"}});
    EXPECT_EQ(queued["job_id"], first);
    EXPECT_EQ(queued["state"], "sent");

    Client other(port, OTHER);
    EXPECT_NE(raw_print(other, Json{{"key", "invoice-1001"}})["job_id"], first)
        << "another site's key is its own";
    ASSERT_TRUE(sink.wait_for(2));
    // wait_for(2) returns as soon as two labels are in. The pause gives a wrongly repeated third
    // one time to arrive before the exact count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.received().size(), 2u) << "one copy per site";
    EXPECT_EQ(thread->server().store->recent(10).size(), 2u);
}

TEST_F(Protocol, KeysMustBeTextOfAtMost128Characters) {
    Client c(port, SHOP);
    std::string cyrillic;
    // 128 of these letters are 256 bytes in UTF-8, so the first case passes only if the limit
    // counts characters; one letter more makes 129 and is refused. An empty or null key counts as
    // no key, while a number or a list is an error.
    for (int i = 0; i < 128; ++i) cyrillic += "ж";
    struct {
        Json key;
        bool accepted;
    } cases[] = {{cyrillic, true}, {cyrillic + "ж", false}, {42, false}, {Json::array({"a"}), false},
                 {"", true},       {Json(), true}};
    for (auto& k : cases) {
        Json reply = raw_print(c, Json{{"key", k.key}});
        EXPECT_EQ(reply["status"], k.accepted) << k.key.dump() << reply;
        if (!k.accepted) EXPECT_EQ(reply["message"], "Invalid key");
    }
}

TEST_F(Protocol, SubscribedConnectionsSeeTheirSitesJobsAndPrinterChanges) {
    Client watcher(port, SHOP);
    Json on = watcher.request(Json{{"action", "subscribe"}, {"jobs", true}, {"printers", true}});
    EXPECT_EQ(on, (Json{{"status", true}, {"message", "Subscribed"}, {"jobs", true}, {"printers", true}}));
    Client local(port, "", token_target());
    EXPECT_EQ(local.request(Json{{"action", "subscribe"}, {"jobs", true}})["printers"], false);

    // Printed before the shop's own job, so if its events did reach the watcher they would be
    // among those collected below.
    Client other(port, OTHER);
    raw_print(other);  // another site's job: no event for the shop's watcher
    // A second connection of the same site does the printing, so what the watcher receives comes
    // from its subscription and not from a request of its own.
    Client tab(port, SHOP);
    std::int64_t id = raw_print(tab)["job_id"];

    // Collects what a connection receives up to the "sent" event of the shop's job, or until 40
    // messages or the end of the connection.
    auto events_until_sent = [id](Client& c) {
        std::vector<Json> seen;
        for (int i = 0; i < 40; ++i) {
            Json e = c.read_json();
            if (e.is_null()) break;
            seen.push_back(e);
            if (e["event"] == "job" && e["job"]["id"] == id && e["job"]["state"] == "sent") break;
        }
        return seen;
    };
    auto seen = events_until_sent(watcher);
    ASSERT_FALSE(seen.empty());
    for (auto& e : seen) {
        EXPECT_EQ(e["event"], "job") << e;
        EXPECT_EQ(e["job"]["id"], id) << "only the shop's own jobs: " << e;
        EXPECT_EQ(e["site"], true);
    }
    EXPECT_EQ(seen.back()["job"]["state"], "sent");
    auto local_seen = events_until_sent(local);  // a local program sees every job, the other site's too
    ASSERT_FALSE(local_seen.empty());
    EXPECT_EQ(local_seen.back()["job"]["id"], id);

    // The printer runs out of paper: the watcher hears it once the status is read again.
    spooler->set_printer_info("Office", printing::SpoolerPrinterInfo{0x10, 0, 0, std::nullopt});
    // This request makes the server read the printer's status again, and the change it finds is
    // what the watcher is told.
    tab.request(Json{{"action", "printer_status"}, {"printer_name", "Office"}});
    Json printer_event;
    for (int i = 0; i < 20 && printer_event.is_null(); ++i) {
        Json e = watcher.read_json();
        if (e.is_null()) break;
        if (e["event"] == "printer") printer_event = e;
    }
    ASSERT_FALSE(printer_event.is_null());
    EXPECT_EQ(printer_event["printer"]["name"], "Office");
    EXPECT_EQ(printer_event["printer"]["ready"], false) << printer_event;
    EXPECT_FALSE(printer_event["printer"]["problems"].empty());

    // "printers" is not mentioned and stays on: a later subscribe changes only the fields it
    // names.
    Json off = watcher.request(Json{{"action", "subscribe"}, {"jobs", false}});
    EXPECT_EQ(off["jobs"], false);
    EXPECT_EQ(off["printers"], true);
}

// What `velmo-kestrel --allow-site` writes reaches the running server through the watched file.
TEST_F(Protocol, ASiteAllowedInTheFileIsAdmittedWithoutARestart) {
    const std::string site = "https://new.example";
    {
        Client refused(port, site);
        EXPECT_EQ(refused.closed().code, 1008);
    }
    app::save_config(app::with_site_allowed(app::load_config(), site));
    Json pong;
    // Admission is decided when a connection opens, so each attempt needs a new one. A refused
    // client gets a null answer, and the loop tries for about 5 seconds, 50 times 100 ms.
    for (int i = 0; i < 50 && pong.is_null(); ++i) {
        Client c(port, site);
        pong = c.request(Json{{"action", "ping"}});
        if (pong.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(pong["message"], "pong") << "still refused after the file changed";
}

// The test page the server itself serves is admitted without a list entry (console mode has nobody to
// ask); the same host on another port or scheme is any other site.
TEST_F(Protocol, TheServersOwnPagesAreAdmittedUnlisted) {
    const std::string p = std::to_string(port);
    // The origins are built at run time because the port is chosen by the system. The last one
    // names no port, which for http means 80.
    struct {
        std::string origin;
        bool admitted;
    } cases[] = {{"http://127.0.0.1:" + p, true},
                 {"http://localhost:" + p, true},
                 {"http://[::1]:" + p, true},
                 {"http://127.0.0.1:" + std::to_string(port + 1), false},
                 {"https://localhost:" + p, false},
                 {"http://localhost", false}};
    for (auto& k : cases) {
        Client c(port, k.origin);
        EXPECT_EQ(!c.request(Json{{"action", "ping"}}).is_null(), k.admitted) << k.origin;
    }
}

TEST_F(Protocol, ARefusedUnlistedSiteIsToldHowToBeAdmitted) {
    test::LogCapture log;
    Client c(port, "https://new.example");
    // Waits for the refusal to reach the client before the log is searched.
    c.closed();
    EXPECT_TRUE(log.has("Отказана връзка от https://new.example"));
    EXPECT_TRUE(
        log.has("Сайтът https://new.example не е допуснат. За да го допуснете: velmo-kestrel --allow-site "
                "https://new.example (или добавете го в „allowed_origins“ в " +
                app::path_text(app::config_path()) + "; работещата програма го прилага сама)"));
}

// The desktop replaces the configuration from its own thread while sites print: each replacement is
// posted to the loop, requests keep their answers, and the printers end with the last one's engines.
TEST_F(Protocol, ConfigurationReplacedFromAnotherThreadWhileRequestsRun) {
    Config base = app::DEFAULT_CONFIG();
    base["host"] = "127.0.0.1";
    base["port"] = 0;
    base["access_mode"] = "list";
    base["allowed_origins"] = Json::array({SHOP, OTHER});
    base["retry_delay"] = 0;
    // "Zebra" keeps its raw engine in each variant, so the prints succeed whichever one is in
    // force. "Office" gets ipp for odd n and builtin for even n, and the retry count runs through
    // 0, 1 and 2.
    auto variant = [&base](int n) {
        Config c = base;
        c["printer_engines"] = Json{{"Zebra", "raw9100"}, {"Office", n % 2 ? "ipp" : "builtin"}};
        c["retry_count"] = n % 3;
        return c;
    };
    constexpr int REPLACEMENTS = 200;
    std::atomic<bool> printing{true};
    std::thread desktop([&] {
        for (int n = 0; n < REPLACEMENTS; ++n) thread->update_config(variant(n));
        while (printing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Config last = variant(REPLACEMENTS);
        // No variant gives "Office" this engine, so seeing it in an event proves that the final
        // configuration arrived and not one of the 200 before it.
        last["printer_engines"]["Office"] = "raw9100";  // the last word, unlike any before it
        thread->update_config(last);
    });
    Client c(port, SHOP);
    for (int i = 0; i < 20; ++i) {
        Json reply = raw_print(c);
        EXPECT_EQ(reply["status"], true) << reply;
        EXPECT_EQ(c.request(Json{{"action", "list_printers"}})["printers"].size(), 2u);
    }
    // Releases the other thread to send its final configuration, after the prints are done; the
    // join makes sure it has been handed over before the wait below.
    printing = false;
    desktop.join();

    // Taken before last_engines() is used, because that lambda reads events without locking. The
    // wait gives the lock up while it sleeps, so the server's callback can add events.
    std::unique_lock lock(mutex);
    auto last_engines = [this] {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == "printers") return it->second;
        return Json();
    };
    // The condition is tested before sleeping, so an event that came before this point counts as
    // well. "Office" is the first printer in the list.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
        Json list = last_engines();
        return list.is_array() && list.size() == 2 && list[0]["engine"] == "raw9100";
    })) << last_engines();
    EXPECT_EQ(last_engines()[1]["engine"], "raw9100");
}

// Before the thread starts there is no loop: the configuration is taken as it is and the loop starts
// with it.
TEST(ServerConfiguration, ReplacedBeforeStartIsTheOneTheLoopUses) {
    test::IsolatedData data;
    Config c = app::DEFAULT_CONFIG();
    c["host"] = "127.0.0.1";
    c["port"] = 0;
    ServerThread thread(c);
    c["print_engine"] = "ipp";
    thread.update_config(c);
    // Visible at once, without a loop to apply it.
    EXPECT_EQ(thread.server().config()["print_engine"], "ipp");
    thread.start();
    for (int i = 0; i < 500 && !thread.bound_port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(thread.bound_port(), 0);
    thread.stop();
    // Asked after stop(), when no loop is using the configuration. "Any" has no engine of its own,
    // so the general print_engine decides.
    EXPECT_EQ(thread.server().engine_for("Any"), "ipp");
}

}  // namespace
}  // namespace kestrel::server
