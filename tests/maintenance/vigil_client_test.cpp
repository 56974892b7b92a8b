#include "maintenance/vigil_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <new>
#include <regex>

#include "app/logging.h"
#include "app/traced_error.h"
#include "maintenance/vigil_fixture.h"

namespace kestrel::test {
namespace {

using velmo_vigil::MASK;

// Errors raised at one fixed place, so their fingerprints differ only by type and message.
const int FAIL_HERE_LINE = __LINE__ + 2;
[[noreturn]] void fail_here(const std::string& text) {
    throw app::TracedError(text);
}

std::exception_ptr error_from_one_place(const std::string& text) {
    try {
        fail_here(text);
    } catch (...) {
        return std::current_exception();
    }
}

std::exception_ptr error_from_another_place(const std::string& text) {
    try {
        throw app::TracedError(text);
    } catch (...) {
        return std::current_exception();
    }
}

template <class E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

std::string cyrillic(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "ж";
    return out;
}

// --- texts and secrets --------------------------------------------------------------------------------

TEST(VigilCut, KeepsTheLimitAndMarksTheCut) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"кратко", "кратко"},
        {cyrillic(2000), cyrillic(2000)},
        {cyrillic(2001), cyrillic(2000) + "… [отрязано]"},
        {std::string(2500, 'a'), std::string(2000, 'a') + "… [отрязано]"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmo_vigil::cut(c.text), c.expected) << c.text.size();
    EXPECT_EQ(velmo_vigil::cut("abcdef", 3), "abc… [отрязано]");
}

TEST(VigilSecrets, KeysByNameOrByPart) {
    struct Case {
        const char* key;
        bool secret;
    } cases[] = {
        {"password", true},      {" Password ", true},  {"ПАРОЛА", true},        {"егн", true},
        {"pin", true},           {"session_id", true},  {"X-Api-Key", true},     {"my secret", true},
        {"Refresh-Token", true}, {"user_cookie", true}, {"customer iban", true}, {"Authorization", true},
        {"user", false},         {"printer", false},    {"spinner", false},      {"passage", false},
        {"card_holder", false},  {"origin", false},
    };
    for (const auto& c : cases) EXPECT_EQ(velmo_vigil::is_secret_key(c.key), c.secret) << c.key;
}

TEST(VigilSecrets, WholeTextsThatLookSecret) {
    struct Case {
        std::string text;
        bool secret;
    } cases[] = {
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl", true},
        {"eyJhbGciOiJI.short.x", false},
        {"Bearer abcdefghijklmnop", true},
        {"bearer  0123456789abcdef-more", true},
        {"BASIC dXNlcjpwYXNzd29yZA==", true},
        {"Bearer short", false},
        {"BG80BNBG96611020345678", true},
        {"bg80bnbg96611020345678", false},
        {std::string(40, 'a'), true},
        {std::string(32, 'F'), true},
        {std::string(31, 'a'), false},
        {"4111 1111 1111 1111", true},
        {"4111-1111-1111-1111", true},
        {"4111111111111", true},
        {"411111111111", false},
        {"41111111111111111111", false},
        {"7501010010", true},
        {"  8506151239  ", true},
        {"7501010011", false},
        {"поръчка 7501010010", false},
        {"Job 12 failed", false},
    };
    for (const auto& c : cases) EXPECT_EQ(velmo_vigil::is_secret_text(c.text), c.secret) << c.text;
}

TEST(VigilSecrets, EgnCheckDigit) {
    EXPECT_TRUE(velmo_vigil::is_egn("7501010010"));
    EXPECT_TRUE(velmo_vigil::is_egn("0001010003"));
    EXPECT_FALSE(velmo_vigil::is_egn("0001010004"));
    EXPECT_FALSE(velmo_vigil::is_egn("750101001"));
    EXPECT_FALSE(velmo_vigil::is_egn("75010100a0"));
}

TEST(VigilScrub, MasksSecretsAtAnyDepthUntilTooDeep) {
    Json six = "4111 1111 1111 1111";
    for (int i = 0; i < 6; ++i) six = Json{{"k" + std::to_string(i), six}};
    Json seven = Json{{"k6", six}};
    EXPECT_EQ(velmo_vigil::scrub(six)["k5"]["k4"]["k3"]["k2"]["k1"]["k0"], MASK);
    EXPECT_EQ(velmo_vigil::scrub(seven)["k6"]["k5"]["k4"]["k3"]["k2"]["k1"]["k0"], "[прекалено дълбоко]");

    Json value = {
        {"password", "hunter2"}, {"user", "ivan"}, {"list", {"plain", "7501010010", 5, true, nullptr}}};
    Json scrubbed = velmo_vigil::scrub(value);
    EXPECT_EQ(scrubbed["password"], MASK);
    EXPECT_EQ(scrubbed["user"], "ivan");
    EXPECT_EQ(scrubbed["list"], Json({"plain", MASK, 5, true, nullptr}));
    EXPECT_EQ(velmo_vigil::scrub(Json::binary({1, 2}, 7)), "[binary]");
    EXPECT_EQ(velmo_vigil::scrub(std::string(2001, 'x')), std::string(2000, 'x') + "… [отрязано]");
}

TEST(VigilScrub, KeepsTheFirstHundredEntries) {
    Json record = Json::object(), list = Json::array();
    for (int i = 0; i < 150; ++i) {
        record[fmt::format("f{:03}", i)] = i;
        list.push_back(i);
    }
    Json r = velmo_vigil::scrub(record);
    ASSERT_EQ(r.size(), 101u);
    EXPECT_EQ(r["f099"], 99);
    EXPECT_FALSE(r.contains("f100"));
    EXPECT_EQ(r["…"], "[още полета]");
    Json l = velmo_vigil::scrub(list);
    ASSERT_EQ(l.size(), 100u);
    EXPECT_EQ(l.back(), 99);
}

// --- building a report -------------------------------------------------------------------------------

class VigilReportTest : public VigilClientTest {};

TEST_F(VigilReportTest, KeysInOrderWithoutEmptyOnes) {
    configure();
    Json extras = {{"note", ""},
                   {"job", 42},
                   {"message", "an extra cannot replace the message"},
                   {"empty", Json::array()}};
    Json r = velmo_vigil::build_report(error_from_one_place("Печатът на #12 не успя"), extras);
    const std::vector<std::string> order = {"fingerprint",     "occurred_at", "count",       "type",
                                            "message",         "file",        "line",        "severity",
                                            "runtime",         "environment", "app_version", "hostname",
                                            "runtime_version", "framework",   "sdk",         "trace",
                                            "previous",        "command",     "job"};
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected;
    for (const auto& k : order)
        if (r.contains(k)) expected.push_back(k);
    EXPECT_EQ(keys, expected);
    for (const char* k :
         {"fingerprint", "occurred_at", "type", "file", "severity", "hostname", "framework", "trace"})
        EXPECT_TRUE(r.contains(k)) << k;
    EXPECT_FALSE(r.contains("note"));
    EXPECT_FALSE(r.contains("empty"));
    EXPECT_FALSE(r.contains("previous"));

    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(r["type"], "kestrel::app::TracedError");
    EXPECT_EQ(r["message"], "Печатът на #12 не успя");
    EXPECT_EQ(r["line"], FAIL_HERE_LINE);
    EXPECT_TRUE(r["file"].get<std::string>().ends_with("vigil_client_test.cpp"));
    EXPECT_EQ(r["severity"], "error");
    EXPECT_EQ(r["runtime"], "console");
    EXPECT_EQ(r["environment"], "production");
    EXPECT_EQ(r["app_version"], "2.1.0");
    EXPECT_EQ(r["framework"], "kestrel");
    EXPECT_EQ(r["sdk"], "velmo-vigil-client/1.0");
    EXPECT_EQ(r["job"], 42);
    EXPECT_TRUE(std::regex_match(r["occurred_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(r["fingerprint"].get<std::string>(), std::regex("[0-9a-f]{40}")));
    EXPECT_TRUE(r["trace"].get<std::string>().ends_with("kestrel::app::TracedError: Печатът на #12 не успя"));
}

TEST_F(VigilReportTest, PlacesAreRelativeToTheWorkingFolder) {
    configure();
    fs::path old = fs::current_path();
    fs::current_path(KESTREL_SOURCE_TREE);
    Json r = velmo_vigil::build_report(error_from_one_place("x"));
    fs::current_path(old);
    EXPECT_EQ(r["file"], "tests/maintenance/vigil_client_test.cpp");
    EXPECT_EQ(r["trace"].get<std::string>().find(std::string(KESTREL_SOURCE_TREE) + "/"), std::string::npos);
    EXPECT_NE(r["trace"].get<std::string>().find("tests/maintenance/vigil_client_test.cpp:"),
              std::string::npos);
}

TEST_F(VigilReportTest, HttpRuntimeLongMessagesAndUntracedErrors) {
    configure();
    Json r = velmo_vigil::build_report(thrown(std::runtime_error(std::string(3000, 'm'))),
                                       {{"url", "https://shop/x"}});
    EXPECT_EQ(r["runtime"], "http");
    EXPECT_EQ(r["message"], std::string(2000, 'm') + "… [отрязано]");
    EXPECT_EQ(r["type"], "std::runtime_error");
    EXPECT_FALSE(r.contains("file"));  // an error of the library types carries no place
    EXPECT_EQ(r["line"], 0);
    EXPECT_EQ(r["fingerprint"], velmo_vigil::fingerprint("std::runtime_error", std::nullopt, std::nullopt,
                                                         std::string(2000, 'm') + "… [отрязано]"));

    Json empty = velmo_vigil::build_report(thrown(std::runtime_error("")));
    EXPECT_EQ(empty["message"], "std::runtime_error");
}

TEST_F(VigilReportTest, SeverityByKind) {
    configure();
    struct DatabaseError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    struct SqliteError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    struct OrderValidationError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    struct Case {
        std::exception_ptr error;
        const char* severity;
    } cases[] = {
        {thrown(std::bad_alloc()), "critical"},
        {thrown(DatabaseError("locked")), "critical"},
        {thrown(SqliteError("disk I/O error")), "critical"},
        {thrown(std::invalid_argument("bad")), "warning"},
        {thrown(std::out_of_range("key")), "warning"},
        {thrown(OrderValidationError("no")), "warning"},
        {thrown(std::runtime_error("x")), "error"},
        {thrown(42), "error"},
    };
    for (const auto& c : cases) {
        Json r = velmo_vigil::build_report(c.error);
        EXPECT_EQ(r["severity"], c.severity) << r["type"];
    }
}

TEST_F(VigilReportTest, FingerprintIgnoresNumbersAndBlanks) {
    configure();
    auto fp = [](const std::exception_ptr& e) { return velmo_vigil::build_report(e)["fingerprint"]; };
    EXPECT_EQ(fp(error_from_one_place("job 12 failed")), fp(error_from_one_place("job 13 failed")));
    EXPECT_EQ(fp(error_from_one_place("job  12\tfailed")), fp(error_from_one_place("job 7 failed")));
    EXPECT_NE(fp(error_from_one_place("job 12 failed")), fp(error_from_another_place("job 12 failed")));
    EXPECT_NE(fp(error_from_one_place("job 12 failed")), fp(error_from_one_place("job 12 stopped")));
}

TEST_F(VigilReportTest, ChainOfEarlierErrorsStopsAtFive) {
    configure();
    std::exception_ptr chain;
    try {
        try {
            throw std::runtime_error("first");
        } catch (...) {
            std::throw_with_nested(app::TracedError("second"));
        }
    } catch (...) {
        chain = std::current_exception();
    }
    for (int i = 3; i <= 8; ++i) {
        try {
            std::rethrow_exception(chain);
        } catch (...) {
            try {
                throw app::TracedError("error " + std::to_string(i));
            } catch (...) {
                chain = std::current_exception();
            }
        }
    }
    Json r = velmo_vigil::build_report(chain);
    EXPECT_EQ(r["message"], "error 8");
    ASSERT_EQ(r["previous"].size(), 5u);
    EXPECT_EQ(r["previous"][0]["message"], "error 7");
    EXPECT_EQ(r["previous"][4]["message"], "error 3");
    EXPECT_EQ(r["previous"][0]["type"], "kestrel::app::TracedError");
    EXPECT_TRUE(r["previous"][0]["file"].get<std::string>().ends_with("vigil_client_test.cpp"));

    Json two = velmo_vigil::build_report([] {
        try {
            try {
                throw std::runtime_error(std::string(900, 'c'));
            } catch (...) {
                std::throw_with_nested(app::TracedError("outer"));
            }
        } catch (...) {
            return std::current_exception();
        }
    }());
    ASSERT_EQ(two["previous"].size(), 1u);
    EXPECT_EQ(two["previous"][0]["type"], "std::runtime_error");
    EXPECT_EQ(two["previous"][0]["message"], std::string(500, 'c'));
    EXPECT_EQ(two["previous"][0]["line"], 0);
}

// --- the spool ---------------------------------------------------------------------------------------

TEST_F(VigilClientTest, InactiveClientKeepsNothing) {
    struct Case {
        const char* what;
        Json change;
        bool active;
    } cases[] = {
        {"no token", {{"token", ""}}, false},
        {"switched off", {{"enabled", false}}, false},
        {"development", {{"environment", "development"}}, false},
        {"staging", {{"environment", "staging"}}, true},
        {"every environment", {{"environment", "development"}, {"environments", Json::array()}}, true},
    };
    for (const auto& c : cases) {
        velmo_vigil::reset();
        velmo_vigil::setup(options());
        velmo_vigil::setup(c.change);
        fs::remove(spool);
        EXPECT_EQ(velmo_vigil::active(), c.active) << c.what;
        EXPECT_EQ(velmo_vigil::report(error_from_one_place("x")), c.active) << c.what;
        EXPECT_EQ(fs::exists(spool), c.active) << c.what;
    }
    EXPECT_FALSE(velmo_vigil::report(nullptr));
}

TEST_F(VigilClientTest, ReportAppendsOneLinePerError) {
    configure();
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("Грешка с кирилица"), {{"job", 1}}));
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("second")));
    auto lines = spool_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Грешка с кирилица"), std::string::npos);  // written as itself, not escaped
    EXPECT_EQ(Json::parse(lines[1])["message"], "second");
}

TEST_F(VigilClientTest, FullSpoolDropsNewReports) {
    configure();
    fs::create_directories(spool.parent_path());
    struct Case {
        std::uintmax_t size;
        bool written;
    } cases[] = {{3'000'000, false}, {velmo_vigil::SPOOL_MAX_BYTES - 10, false}, {1000, true}};
    for (const auto& c : cases) {
        {
            std::ofstream out(spool, std::ios::binary | std::ios::trunc);
            out << std::string(c.size - 1, 'x') << '\n';
        }
        EXPECT_EQ(velmo_vigil::report(error_from_one_place("x")), c.written) << c.size;
        if (!c.written) {
            EXPECT_EQ(fs::file_size(spool), c.size);  // the spool never grows past its cap
        }
    }
}

TEST_F(VigilClientTest, SecretsNeverReachTheSpool) {
    configure();
    const std::vector<std::string> secrets = {
        "hunter2-password",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl",
        "Bearer abcdefghijklmnopqrstuvwx",
        "Basic dXNlcjpwYXNzd29yZDEyMzQ=",
        "BG80BNBG96611020345678",
        "0123456789abcdef0123456789abcdef01234567",
        "5500-0000-0000-0004",
        "7501010010",
    };
    Json extras = {
        {"password", secrets[0]},
        {"request",
         {{"headers", {{"X-Auth-Token", "plain-looking-value"}, {"Authorization", secrets[2]}}},
          {"body", {{"jwt", secrets[1]}, {"basic", secrets[3]}}}}},
        {"customer", {{"bank", secrets[4]}, {"egn_number", secrets[7]}, {"cards", {secrets[6]}}}},
        {"digest", secrets[5]},
        {"token", "plain-looking-token"},
    };
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("x"), extras));
    std::string text = read_text(spool);
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
    EXPECT_EQ(text.find("plain-looking"), std::string::npos);
    Json r = Json::parse(spool_lines()[0]);
    EXPECT_EQ(r["password"], MASK);
    EXPECT_EQ(r["token"], MASK);
    EXPECT_EQ(r["request"]["headers"]["X-Auth-Token"], MASK);
    EXPECT_EQ(r["customer"]["egn_number"], MASK);
}

// --- flushing ----------------------------------------------------------------------------------------

TEST_F(VigilClientTest, DuplicatesArriveAsOneReportWithCount) {
    configure();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(velmo_vigil::report(error_from_one_place("офлайн")));
    // The last copy's time must win: make it stand out.
    auto lines = spool_lines();
    Json last = Json::parse(lines.back());
    last["occurred_at"] = "2031-01-02T03:04:05+02:00";
    lines.back() = last.dump();
    {
        std::ofstream out(spool, std::ios::binary | std::ios::trunc);
        for (const auto& l : lines) out << l << '\n';
    }
    EXPECT_EQ(velmo_vigil::flush(), 1);
    auto reports = receiver.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["count"], 10);
    EXPECT_EQ(reports[0]["occurred_at"], "2031-01-02T03:04:05+02:00");
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_EQ(velmo_vigil::flush(), 0);  // nothing left
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST_F(VigilClientTest, BatchRequestAsTheServiceExpectsIt) {
    configure();
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("a")));
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("b")));
    ASSERT_EQ(velmo_vigil::flush(), 2);
    ASSERT_EQ(receiver.requests().size(), 1u);
    const SeenRequest request = receiver.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/vigil/ingest");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Vigil-Token"), TEST_TOKEN);
    EXPECT_EQ(request.header("User-Agent"), "velmo-vigil-client/1.0 (kestrel)");
    Json batch = Json::parse(request.body);
    std::vector<std::string> keys;
    for (auto it = batch.begin(); it != batch.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "sdk", "reports"}));
    EXPECT_EQ(batch["v"], 1);
    EXPECT_EQ(batch["sdk"], "velmo-vigil-client/1.0");
    EXPECT_EQ(batch["reports"][0]["message"], "a");
    EXPECT_EQ(batch["reports"][1]["message"], "b");
}

struct StatusCase {
    int status;
    bool done;  // delivered or given up: the spool is emptied
};

class VigilFlushStatus : public VigilClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(VigilFlushStatus, KeepsOrDropsTheBatch) {
    configure();
    receiver.status = GetParam().status;
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("a")));
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("b")));
    std::string before = read_text(spool);
    EXPECT_EQ(velmo_vigil::flush(), GetParam().done ? 2 : 0);
    EXPECT_EQ(receiver.requests().size(), 1u);
    if (GetParam().done) {
        EXPECT_FALSE(fs::exists(spool));
    } else {
        EXPECT_EQ(read_text(spool), before);
    }
    // The taken file never stays behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(spool.parent_path())) ++files;
    EXPECT_EQ(files, GetParam().done ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, VigilFlushStatus,
                         ::testing::Values(StatusCase{200, true}, StatusCase{202, true},
                                           StatusCase{400, true}, StatusCase{401, true},
                                           StatusCase{413, true}, StatusCase{422, true},
                                           StatusCase{500, false}, StatusCase{503, false},
                                           StatusCase{404, false}, StatusCase{302, false},
                                           StatusCase{429, false}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(VigilClientTest, FailedSendKeepsReportsWrittenMeanwhile) {
    configure();
    receiver.status = 500;
    receiver.during_request = [](const SeenRequest&) {
        velmo_vigil::report(error_from_one_place("meanwhile"));
    };
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("before")));
    EXPECT_EQ(velmo_vigil::flush(), 0);
    auto lines = spool_lines();
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> messages;
    for (const auto& l : lines) messages.insert(Json::parse(l)["message"]);
    EXPECT_EQ(messages, (std::set<std::string>{"before", "meanwhile"}));

    receiver.status = 200;
    receiver.during_request = nullptr;
    EXPECT_EQ(velmo_vigil::flush(), 2);
    EXPECT_FALSE(fs::exists(spool));
}

TEST_F(VigilClientTest, UnreachableServiceKeepsTheSpool) {
    Json o = options();
    o["url"] = "http://127.0.0.1:" + std::to_string(free_port()) + "/api/vigil/ingest";
    velmo_vigil::setup(o);
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("offline")));
    std::string before = read_text(spool);
    EXPECT_EQ(velmo_vigil::flush(), 0);
    EXPECT_EQ(read_text(spool), before);
}

TEST_F(VigilClientTest, ReportsPastTheFiftiethStayForTheNextFlush) {
    configure();
    auto name = [](int i) {
        return std::string("ошибка ") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26);
    };
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(velmo_vigil::report(error_from_one_place(name(i))));
    // A late copy of the first report still joins it.
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place(name(0))));
    EXPECT_EQ(velmo_vigil::flush(), 50);
    EXPECT_EQ(spool_lines().size(), 70u);
    EXPECT_EQ(velmo_vigil::flush(), 50);
    EXPECT_EQ(velmo_vigil::flush(), 20);
    EXPECT_EQ(velmo_vigil::flush(), 0);
    auto reports = receiver.reports();
    ASSERT_EQ(reports.size(), 120u);
    EXPECT_EQ(reports[0]["count"], 2);
    std::set<std::string> messages;
    for (const auto& r : reports) messages.insert(r["message"]);
    EXPECT_EQ(messages.size(), 120u);
}

TEST_F(VigilClientTest, LinesThatAreNotReportsAreSkipped) {
    configure();
    fs::create_directories(spool.parent_path());
    write_text(spool, "not json\n[1, 2]\n{\"x\": 1}\n{\"message\": \"kept\"}\n{\"message\": \"kept\"}\n");
    EXPECT_EQ(velmo_vigil::flush(), 1);
    ASSERT_EQ(receiver.reports().size(), 1u);
    EXPECT_EQ(receiver.reports()[0]["count"], 2);

    write_text(spool, "garbage only\n");
    EXPECT_EQ(velmo_vigil::flush(), 0);
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST_F(VigilClientTest, WorkerSendsOnItsOwn) {
    velmo_vigil::Tuning tuning;
    tuning.flush_interval = std::chrono::milliseconds(50);
    velmo_vigil::set_tuning(tuning);
    configure();
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("by the worker")));
    ASSERT_TRUE(receiver.wait_for_requests(1));
    EXPECT_EQ(receiver.reports()[0]["message"], "by the worker");
}

TEST_F(VigilClientTest, FlushSoonReportsTheCountFromTheWorker) {
    configure();
    ASSERT_TRUE(velmo_vigil::report(error_from_one_place("soon")));
    std::promise<std::pair<int, std::string>> sent;
    velmo_vigil::flush_soon([&](int n) { sent.set_value(std::make_pair(n, app::thread_name())); });
    auto future = sent.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [count, thread] = future.get();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(thread, "velmo-vigil");
}

}  // namespace
}  // namespace kestrel::test
