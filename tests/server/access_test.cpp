/*
 * Tests how the print server decides who may connect: the effective access mode, the local token,
 * the origin lists and the pairing that asks the user. The fixture owns a server and an
 * io_context, changes configuration keys between steps and drives the authorize coroutine in the
 * test's own thread. Fake connections record what the client was sent, while the event list and
 * the captured log show what the desktop saw. A pairing test starts authorize, looks at the
 * waiting state, then gives a decision or lets the wait run out, and runs the loop to its end
 * before reading the result. Secret comparison, query parsing, refusal counting and pairing codes
 * are tested without a server.
 */
#include "server/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <map>
#include <set>

#include "app/appconfig.h"
#include "app/logging.h"
#include "server/printer_server.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

using app::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Headers = std::map<std::string, std::string>;

// A client as the server sees it: the opening request's headers and target, and what it was sent.
class FakeConnection : public Connection {
  public:
    explicit FakeConnection(std::map<std::string, std::string> headers = {}, std::string target = "/")
        : headers_(std::move(headers)), target_(std::move(target)) {}
    // Messages are kept parsed, so that tests can pick out one field or compare whole objects.
    void send(std::string text) override { sent.push_back(Json::parse(text)); }
    // HTTP header names ignore case, hence the tolower comparison; std::equal with both ends given
    // also makes names of different length unequal. A missing header and one with an empty value
    // both come back as "", so a caller cannot tell them apart.
    std::string header(std::string_view name) const override {
        for (const auto& [key, value] : headers_)
            if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                return value;
        return "";
    }
    std::string target() const override { return target_; }
    std::string peer() const override { return "127.0.0.1:5000"; }
    bool is_open() const override { return open; }

    // In sending order: front() is the first message, back() the latest.
    std::vector<Json> sent;
    // Set to false before authorize starts to play a client that has gone away. send() still
    // records then.
    bool open = true;

  private:
    std::map<std::string, std::string> headers_;
    std::string target_;
};

// A print server driven by a loop in the test's own thread, recording the desktop events.
class AccessTest : public ::testing::Test {
  protected:
    AccessTest() {
        server_ = std::make_unique<PrinterServer>(app::DEFAULT_CONFIG(),
                                                  [this](const std::string& kind, const Json& data) {
                                                      events.push_back({kind, data});
                                                  });
        // A desktop is present by default. Without one, "ask" takes effect as "list" and no
        // pairing would begin.
        server_->site->interactive = true;
    }
    PrinterServer& server() { return *server_; }
    // Changes one key in a copy and replaces the whole configuration, so the other keys keep their
    // values from earlier calls.
    void set(const std::string& key, Json value) {
        Config config = server_->config();
        config[key] = std::move(value);
        server_->replace_config(std::move(config));
    }

    // Starts authorize for the connection; the result lands in the returned slot when it ends.
    std::shared_ptr<std::optional<bool>> start(FakeConnection& connection, const std::string& origin) {
        // Shared with the completion handler, which may run long after this method has returned.
        // The optional stays empty while authorize waits, which tells "still waiting" from
        // "refused".
        auto result = std::make_shared<std::optional<bool>>();
        // Held by the fixture, so a coroutine that still refers to its origin after a wait finds
        // it there once start has returned. The unique_ptr keeps the string at one address when
        // the vector grows.
        origins_.push_back(std::make_unique<std::string>(origin));
        net::co_spawn(io, server().authorize(connection, *origins_.back()),
                      [result](std::exception_ptr error, bool admitted) {
                          // Comes out of io.poll() or io.run() and so fails the test, instead of
                          // looking like a wait that never ended.
                          if (error) std::rethrow_exception(error);
                          *result = admitted;
                      });
        // A loop that ran out of work is stopped and would do nothing without restart. poll runs
        // just the handlers that are ready, so authorize gets as far as its first real wait and
        // the pairing is still open when start returns.
        io.restart();
        io.poll();
        return result;
    }
    // For connections that end without a decision from the test: a rule that applies at once, a
    // closed client or a wait that times out. With a long pairing_wait and no answer, finish would
    // block for that whole time.
    bool admit(FakeConnection& connection, const std::string& origin) {
        auto result = start(connection, origin);
        finish();
        EXPECT_TRUE(result->has_value());
        return result->value_or(false);
    }
    // run returns when no work is left, so a waiting authorize must have been resolved, or have a
    // short pairing_wait, before this is called.
    void finish() {
        io.restart();
        io.run();
    }
    std::vector<Json> events_of(const std::string& kind) const {
        std::vector<Json> out;
        for (const auto& [k, data] : events)
            if (k == kind) out.push_back(data);
        return out;
    }
    bool logged(const std::string& line) const { return log_.has(line); }

    // Declared first, so it is set up before the server, which looks for its local_token file in
    // this directory, and torn down after it.
    test::IsolatedData data_;
    test::LogCapture log_;
    // The server's callback appends here, so it is declared before server_ and outlives it.
    std::vector<std::pair<std::string, Json>> events;
    std::unique_ptr<PrinterServer> server_;
    // Declared before io, so the origins are still there when the loop destroys unfinished
    // coroutines.
    std::vector<std::unique_ptr<std::string>> origins_;
    net::io_context io;  // first to go: unfinished waits end before the server they use
};

// ---- access mode ---------------------------------------------------------------------------------

struct ModeCase {
    // Json and not a string, so that null and numbers can be configured as well.
    Json configured;
    bool interactive;
    std::string effective;
};

class AccessModeTest : public AccessTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AccessModeTest, EffectiveMode) {
    set("access_mode", GetParam().configured);
    server().site->interactive = GetParam().interactive;
    EXPECT_EQ(server().access_mode(), GetParam().effective);
}

// With no desktop to show a question, the default mode falls back to "list". The match is by exact
// text: "ALL" is not "all" but an unknown mode, so it gives "ask" instead of admitting every site.
INSTANTIATE_TEST_SUITE_P(Modes, AccessModeTest,
                         ::testing::Values(ModeCase{"ask", true, "ask"}, ModeCase{"ask", false, "list"},
                                           ModeCase{"", true, "ask"}, ModeCase{"", false, "list"},
                                           ModeCase{nullptr, false, "list"}, ModeCase{"list", true, "list"},
                                           ModeCase{"all", false, "all"},
                                           // an unknown mode is the default: it asks only with a desktop
                                           ModeCase{"sometimes", false, "list"}, ModeCase{"ALL", true, "ask"},
                                           // a value that is not text counts as unset
                                           ModeCase{5, false, "list"}));

// ---- local token ---------------------------------------------------------------------------------

// A token of the administrator's own with characters that need escaping in a URL.
const std::string TOKEN = "my token+with/odd=chars&more-0123456789";

struct TokenCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    std::map<std::string, std::string> headers;
    std::string target;
    bool ok;
};

class LocalTokenTest : public AccessTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(LocalTokenTest, PresentedToken) {
    // Written after the constructor has built the server, so the test relies on the token being
    // read when it is checked and not when the server is made.
    test::write_text(data_.data() / "local_token", TOKEN);
    FakeConnection connection(GetParam().headers, GetParam().target);
    EXPECT_EQ(server().local_token_ok(connection), GetParam().ok);
}

// TOKEN escaped by hand: the blank is %20, + is %2B, / is %2F, = is %3D and & is %26. The plus has
// to be escaped because a bare + in a query is read as a blank.
const std::string ENCODED = "my%20token%2Bwith%2Fodd%3Dchars%26more-0123456789";

// Blanks after a bearer token are dropped, but in X-Kestrel-Token they count. The raw token in a
// query fails twice over: its + turns into a blank and its & ends the value, which leaves "my
// token with/odd=chars".
INSTANTIATE_TEST_SUITE_P(
    Sources, LocalTokenTest,
    ::testing::Values(
        TokenCase{"header", {{"X-Kestrel-Token", TOKEN}}, "/", true},
        TokenCase{"header_any_case", {{"x-kestrel-token", TOKEN}}, "/", true},
        TokenCase{"header_not_trimmed", {{"X-Kestrel-Token", TOKEN + " "}}, "/", false},
        TokenCase{"header_wrong", {{"X-Kestrel-Token", "nope"}}, "/", false},
        TokenCase{"bearer_trailing_blanks", {{"Authorization", "Bearer " + TOKEN + "   "}}, "/", true},
        TokenCase{"bearer_capitals", {{"Authorization", "BEARER " + TOKEN}}, "/", true},
        TokenCase{"basic_scheme", {{"Authorization", "Basic " + TOKEN}}, "/", false},
        TokenCase{"query", {}, "/?token=" + ENCODED, true},
        TokenCase{
            "query_plus_is_blank", {}, "/?x=1&token=my+token%2Bwith%2Fodd%3Dchars%26more-0123456789", true},
        TokenCase{"query_first_value", {}, "/?token=" + ENCODED + "&token=other", true},
        TokenCase{"query_raw_unescaped", {}, "/?token=" + TOKEN, false},
        TokenCase{"query_empty", {}, "/?token=", false}, TokenCase{"nothing", {}, "/", false},
        TokenCase{"prefix_of_token", {{"X-Kestrel-Token", TOKEN.substr(0, 20)}}, "/", false},
        // only the first non-empty source counts
        TokenCase{"wrong_header_right_query", {{"X-Kestrel-Token", "nope"}}, "/?token=" + ENCODED, false},
        TokenCase{
            "wrong_bearer_right_query", {{"Authorization", "Bearer nope"}}, "/?token=" + ENCODED, false},
        TokenCase{"empty_header_right_bearer",
                  {{"X-Kestrel-Token", ""}, {"Authorization", "Bearer " + TOKEN}},
                  "/",
                  true},
        TokenCase{"blank_bearer_right_query", {{"Authorization", "Bearer    "}}, "/?token=" + ENCODED, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A check with no token file creates one, and the guess that caused it is still refused. The
// second half puts the file's text into a query unescaped, so it holds only while generated tokens
// avoid characters such as + and & that decoding would change.
TEST_F(AccessTest, TokenCheckCreatesMissingTokenFile) {
    auto file = data_.data() / "local_token";
    ASSERT_FALSE(fs::exists(file));
    FakeConnection connection(Headers{{"X-Kestrel-Token", "guess-guess-guess-guess-guess-guess"}});
    EXPECT_FALSE(server().local_token_ok(connection));
    ASSERT_TRUE(fs::exists(file));
    FakeConnection right({}, "/?token=" + test::read_text(file));
    EXPECT_TRUE(server().local_token_ok(right));
}

TEST(SameSecret, ComparesWholeBytes) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
    EXPECT_FALSE(same_secret("", "a"));
    EXPECT_TRUE(same_secret(std::string("a\0b", 3), std::string("a\0b", 3)));
    // These differ only after a zero byte. The explicit length of 3 keeps that byte in the string;
    // a comparison that stopped at it would see "a" twice and call them equal.
    EXPECT_FALSE(same_secret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(QueryValue, DecodesTheFirstValue) {
    EXPECT_EQ(query_value("/?token=a%2Fb", "token"), "a/b");
    EXPECT_EQ(query_value("/path?a=1&token=x+y&token=z", "token"), "x y");
    // Names are decoded before they are matched: %65 is "e".
    EXPECT_EQ(query_value("/?tok%65n=v", "token"), "v");
    // A name without "=" and a name that is absent both give the empty string.
    EXPECT_EQ(query_value("/?token", "token"), "");
    EXPECT_EQ(query_value("/?tokens=v", "token"), "");
    EXPECT_EQ(query_value("/token=v", "token"), "");
    // A % without two hex digits after it stays as written. Here & ends the value right after it,
    // and in the next case "zz" is not hex and "4" is one digit short.
    EXPECT_EQ(query_value("/?token=100%&x", "token"), "100%");
    EXPECT_EQ(query_value("/?token=%zz%4", "token"), "%zz%4");
    EXPECT_EQ(query_value("/?token=v#frag", "token"), "v");
}

// ---- admission rules -----------------------------------------------------------------------------

struct RuleCase {
    const char* name;
    std::string mode;
    bool interactive;
    std::vector<std::string> allowed, blocked;
    std::string origin;
    bool with_token;
    bool admitted;
};

class AdmissionTest : public AccessTest, public ::testing::WithParamInterface<RuleCase> {};

// Each case must be decided by a rule alone, so besides the result the test makes sure that no
// message, event or pending pairing was left.
TEST_P(AdmissionTest, FirstMatchingRuleWins) {
    const auto& c = GetParam();
    set("access_mode", c.mode);
    set("allowed_origins", c.allowed);
    set("blocked_origins", c.blocked);
    server().site->interactive = c.interactive;
    std::map<std::string, std::string> headers;
    if (c.with_token) headers["X-Kestrel-Token"] = app::local_token();
    FakeConnection connection(headers);
    EXPECT_EQ(admit(connection, c.origin), c.admitted);
    // None of these rules asks the user.
    EXPECT_TRUE(connection.sent.empty());
    EXPECT_TRUE(events_of("pairing").empty());
    EXPECT_TRUE(server().site->pairing.empty());
}

// Already in normalised form, lower case and without a slash at the end: pairings are stored and
// reported under this text.
const std::string SHOP = "https://shop.example";

// The order shows where a case meets two rules: blocked wins over allowed and over the mode "all",
// and "null" is refused even when it is listed and comes with the right token. A token admits a
// connection without an origin, but does nothing for SHOP in mode "list". Blanks, letter case and
// a final slash are removed before origins are compared.
INSTANTIATE_TEST_SUITE_P(
    Rules, AdmissionTest,
    ::testing::Values(
        RuleCase{"no_origin_token", "list", true, {}, {}, "", true, true},
        RuleCase{"no_origin_no_token", "all", true, {}, {}, "", false, false},
        RuleCase{"origin_with_token_unlisted", "list", true, {}, {}, SHOP, true, false},
        RuleCase{"null_in_mode_all", "all", true, {}, {}, "null", false, false},
        RuleCase{"null_written_oddly", "all", true, {}, {}, " NULL/", false, false},
        RuleCase{"null_even_when_listed", "all", true, {"null"}, {}, "null", true, false},
        RuleCase{"allowed_and_blocked", "list", true, {SHOP}, {SHOP}, SHOP, false, false},
        RuleCase{"blocked_in_mode_all", "all", true, {}, {SHOP}, SHOP, false, false},
        RuleCase{"all_admits_unlisted", "all", false, {}, {"https://other.example"}, SHOP, false, true},
        RuleCase{
            "allowed_compared_normalised", "list", true, {SHOP}, {}, "HTTPS://Shop.Example/ ", false, true},
        RuleCase{"allowed_in_mode_ask", "ask", true, {SHOP}, {}, SHOP, false, true},
        RuleCase{"list_refuses_unlisted", "list", true, {}, {}, SHOP, false, false},
        RuleCase{"console_ask_refuses_unlisted", "ask", false, {}, {}, SHOP, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty origin stands for a program that sent no Origin header. "null" is what browsers send
// for pages such as local files. Each has its own log line.
TEST_F(AccessTest, RefusalsWithoutOriginAndWithNullAreLogged) {
    FakeConnection program(Headers{{"X-Kestrel-Token", "wrong"}});
    EXPECT_FALSE(admit(program, ""));
    EXPECT_TRUE(logged("Връзка без Origin и без верен ключ — отказана"));
    FakeConnection file_page;
    EXPECT_FALSE(admit(file_page, "null"));
    EXPECT_TRUE(logged("Връзка с Origin „null“ — отказана"));
}

// ---- pairing -------------------------------------------------------------------------------------

TEST_F(AccessTest, TabsOfOneSiteShareOnePairing) {
    FakeConnection first, second;
    auto a = start(first, SHOP);
    // Written differently but normalised to the same origin, so this tab joins the waiting pairing
    // instead of opening a second one.
    auto b = start(second, "https://SHOP.example/");
    ASSERT_FALSE(a->has_value());
    ASSERT_FALSE(b->has_value());

    auto pairings = events_of("pairing");
    ASSERT_EQ(pairings.size(), 1u);
    const Json& desktop = pairings[0];
    // The id and code differ from run to run, so they are copied from the event itself. What the
    // comparison pins is the normalised origin and that there are no other keys.
    EXPECT_EQ(desktop, (Json{{"id", desktop["id"]}, {"origin", SHOP}, {"code", desktop["code"]}}));
    EXPECT_TRUE(logged("Сайтът " + SHOP + " иска достъп (код " + desktop["code"].get<std::string>() + ")"));
    const Json pending = {{"event", "pairing"},
                          {"state", "pending"},
                          {"code", desktop["code"]},
                          {"message", "Потвърдете достъпа в Velmo Kestrel"}};
    ASSERT_EQ(first.sent.size(), 1u);
    EXPECT_EQ(first.sent[0].dump(), pending.dump());  // same keys in the same order
    ASSERT_EQ(second.sent.size(), 1u);
    EXPECT_EQ(second.sent[0], pending);

    // The decision is matched by normalised origin too, and one answer releases both waiting tabs.
    server().resolve_pairing("https://shop.example/", "once");
    finish();
    EXPECT_EQ(*a, true);
    EXPECT_EQ(*b, true);
    EXPECT_EQ(first.sent.back(), (Json{{"event", "pairing"}, {"state", "approved"}}));
    EXPECT_EQ(second.sent.back(), (Json{{"event", "pairing"}, {"state", "approved"}}));
    EXPECT_TRUE(server().site->pairing.empty());
    // This event tells the desktop that a dialog ended without its answer, as after a time-out.
    // Here the user decided, so none is raised.
    EXPECT_TRUE(events_of("pairing_closed").empty());

    // `once` asks again next time, with a new pairing.
    FakeConnection third;
    auto c = start(third, SHOP);
    EXPECT_FALSE(c->has_value());
    EXPECT_EQ(events_of("pairing").size(), 2u);
    server().resolve_pairing(SHOP, "deny");
    finish();
    EXPECT_EQ(*c, false);
}

struct DecisionCase {
    std::string decision;
    bool admitted;
    std::string outcome;
};

class DecisionTest : public AccessTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, AdmitsAndLogsTheOutcome) {
    FakeConnection connection;
    auto result = start(connection, SHOP);
    // start has already polled the loop, so the pairing exists by now; a decision given earlier
    // would find nothing to resolve.
    server().resolve_pairing(SHOP, GetParam().decision);
    finish();
    EXPECT_EQ(*result, GetParam().admitted);
    EXPECT_EQ(connection.sent.back()["state"], GetParam().admitted ? "approved" : "denied");
    EXPECT_TRUE(logged("Сайтът " + SHOP + ": " + GetParam().outcome));
    EXPECT_TRUE(events_of("pairing_closed").empty());
}

// A decision the server does not know, such as "later", refuses the site and is logged by its own
// text.
INSTANTIATE_TEST_SUITE_P(Decisions, DecisionTest,
                         ::testing::Values(DecisionCase{"always", true, "разрешен"},
                                           DecisionCase{"once", true, "разрешен веднъж"},
                                           DecisionCase{"deny", false, "отказан"},
                                           DecisionCase{"block", false, "блокиран"},
                                           DecisionCase{"later", false, "later"}));

TEST_F(AccessTest, NobodyAnswersThenANewCode) {
    // Short, so that admit ends through the time-out.
    server().site->pairing_wait = 20ms;
    FakeConnection connection;
    EXPECT_FALSE(admit(connection, SHOP));
    EXPECT_EQ(connection.sent.back(), (Json{{"event", "pairing"}, {"state", "denied"}}));
    EXPECT_EQ(events_of("pairing_closed"), (std::vector<Json>{{{"origin", SHOP}}}));
    EXPECT_TRUE(logged("Сайтът " + SHOP + ": няма отговор"));
    EXPECT_TRUE(server().site->pairing.empty());

    // A decision after the time-out finds nothing.
    server().resolve_pairing(SHOP, "once");
    EXPECT_TRUE(server().site->pairing.empty());

    FakeConnection next;
    auto result = start(next, SHOP);
    auto pairings = events_of("pairing");
    ASSERT_EQ(pairings.size(), 2u);
    // Only the ids must differ. Two four-digit codes can be equal by chance, so the codes are not
    // compared with each other.
    EXPECT_NE(pairings[0]["id"], pairings[1]["id"]);
    EXPECT_EQ(next.sent[0]["code"], pairings[1]["code"]);
    server().resolve_pairing(SHOP, "always");
    finish();
    EXPECT_EQ(*result, true);
}

TEST_F(AccessTest, LateWaiterOfAnOldPairingLeavesTheNewDialogOpen) {
    // Each connection waits by the value set when it started, so changing it between starts gives
    // 10 ms, 400 ms and one hour.
    server().site->pairing_wait = 10ms;
    FakeConnection early, late, newer;
    auto a = start(early, SHOP);
    server().site->pairing_wait = 400ms;
    auto b = start(late, SHOP);  // joins the first pairing, waits longer
    while (!a->has_value()) io.run_one();
    // The loop was run one handler at a time and left as soon as early had its result. Its
    // time-out removed the pairing and closed the dialog, while late still waits on the old one.
    ASSERT_EQ(events_of("pairing_closed").size(), 1u);

    server().site->pairing_wait = std::chrono::hours(1);
    auto c = start(newer, SHOP);  // the first pairing is gone: a new code and dialog
    ASSERT_EQ(events_of("pairing").size(), 2u);
    while (!b->has_value()) io.run_one();
    // By now the map holds newer's pairing under the same origin. late may clean up only the
    // pairing it joined; removing by origin alone would take away the dialog that newer still
    // needs.
    EXPECT_EQ(*b, false);
    EXPECT_EQ(events_of("pairing_closed").size(), 1u);
    ASSERT_EQ(server().site->pairing.count(SHOP), 1u);

    server().resolve_pairing(SHOP, "once");
    finish();
    EXPECT_EQ(*c, true);
}

TEST_F(AccessTest, ClosedConnectionIsRefusedAndThePairingStays) {
    FakeConnection gone, other;
    gone.open = false;
    EXPECT_FALSE(admit(gone, SHOP));
    EXPECT_EQ(gone.sent.size(), 1u);  // only `pending`, sent before the close was known
    ASSERT_EQ(server().site->pairing.count(SHOP), 1u);

    auto result = start(other, SHOP);
    // No second event: other joins the pairing that gone left behind and is shown the same code.
    EXPECT_EQ(events_of("pairing").size(), 1u);
    EXPECT_EQ(other.sent[0]["code"], gone.sent[0]["code"]);
    server().resolve_pairing(SHOP, "once");
    finish();
    EXPECT_EQ(*result, true);
}

// An unknown mode ("ALL", "Ask") once paired even without a desktop, where nobody can answer, so every
// unlisted site waited for the whole pairing time. It is the default mode now, with a warning.
TEST_F(AccessTest, UnknownModeIsTheDefaultModeWithAWarning) {
    for (const char* mode : {"sometimes", "ALL", "Ask"}) {
        set("access_mode", mode);
        server().site->interactive = false;
        // Also ends the unanswered pairing in the second half of this pass, so the next mode
        // starts with none open.
        server().site->pairing_wait = 10ms;
        FakeConnection quiet;
        EXPECT_FALSE(admit(quiet, SHOP)) << mode;
        EXPECT_TRUE(quiet.sent.empty()) << mode << ": no pairing without a desktop";
        EXPECT_TRUE(log_.has(std::string("Непознат режим на достъп „") + mode + "“ — ползва се „ask“")) << mode;

        server().site->interactive = true;
        FakeConnection asked;
        EXPECT_FALSE(admit(asked, SHOP)) << mode;
        ASSERT_FALSE(asked.sent.empty()) << mode;
        EXPECT_EQ(asked.sent.front()["state"], "pending") << mode;
    }
}

// One refusal written per key and interval; the rest are counted and handed out, with the row they
// belong to, when the next interval's refusal is written.
TEST(RefusalLog, WritesOncePerIntervalAndCountsTheRest) {
    RefusalLog refusals;
    refusals.interval = std::chrono::seconds(60);
    // Times are passed in and not read from a clock, so the steps below can span minutes without
    // waiting.
    const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
    struct Step {
        const char* key;
        int at_seconds;
        bool write;
        // The row and count expected from d.previous. Rows begin at 1, so 0 can stand for "nothing
        // handed out".
        std::int64_t previous_row = 0, more = 0;  // 0: no previous count handed out
    } steps[] = {
        {"a", 0, true},  {"a", 1, false}, {"a", 59, false}, {"b", 59, true},
        {"a", 61, true, 1, 2},  // a new interval: row 1 stands for two more
        {"a", 62, false}, {"b", 200, true},  // b's interval ended with nothing counted
        {"a", 500, true, 3, 1},
    };
    // Rows go to written refusals in turn: a@0 gets 1, b@59 gets 2, a@61 gets 3, b@200 gets 4,
    // a@500 gets 5. So a@61 hands out row 1 with the two refusals counted at 1 and 59 s, and a@500
    // hands out row 3 with the one at 62 s.
    std::int64_t next_row = 1;
    for (auto& s : steps) {
        auto now = t0 + std::chrono::seconds(s.at_seconds);
        auto d = refusals.refused(s.key, now);
        EXPECT_EQ(d.write, s.write) << s.key << "@" << s.at_seconds;
        EXPECT_EQ(d.previous ? d.previous->job_id : 0, s.previous_row) << s.key << "@" << s.at_seconds;
        EXPECT_EQ(d.previous ? d.previous->more : 0, s.more) << s.key << "@" << s.at_seconds;
        // Ties the row to the key, so that refusals counted later in the interval can be handed
        // out with it.
        if (d.write) refusals.wrote(s.key, next_row++);
    }
}

TEST(PairingCode, FourDigitsWithLeadingZerosAndEveryRange) {
    std::set<int> thousands;
    int leading_zero = 0;
    // With evenly spread codes, the chance that a given first digit never turns up in 20000 draws
    // is 0.9 to the power 20000, so the checks below do not fail by luck.
    for (int i = 0; i < 20000; ++i) {
        std::string code = pairing_code();
        ASSERT_EQ(code.size(), 4u) << code;
        ASSERT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit)) << code;
        thousands.insert(code[0] - '0');
        leading_zero += code[0] == '0';
    }
    EXPECT_EQ(thousands.size(), 10u);  // 0xxx to 9xxx all occur
    EXPECT_GT(leading_zero, 0);
}

}  // namespace
}  // namespace kestrel::server
