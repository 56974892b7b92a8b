// Soak: 20 connections (sites and local programs) send a mixed stream of requests for a while —
// pings, printer lists and statuses, job queries, labels and documents to print, refused prints,
// malformed JSON, binary garbage. Every request gets its one reply, in order; no job is lost or left in
// an active state; the server's memory stays flat; it stops cleanly (with LeakSanitizer: nothing leaked).
//
// KESTREL_SOAK_SECONDS sets how long the stream runs (default 60).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "app/fsutil.h"
#include "drill_support.h"
#include "printing/tcp_sink.h"
#include "support/http_server.h"

namespace kestrel::drills {
namespace {

constexpr int CONNECTIONS = 20;

int soak_seconds() {
    auto value = app::env("KESTREL_SOAK_SECONDS");
    return value && !value->empty() ? std::max(5, std::stoi(*value)) : 60;
}

// One kind of request in the stream: a request (its reply carries the request_id and a status), or
// malformed bytes (the reply is "Invalid JSON format").
struct Kind {
    using Message = std::function<Json(const std::string& request_id, std::int64_t last_job)>;
    Kind(const char* name_, Message message_) : name(name_), message(std::move(message_)) {}
    Kind(const char* name_, std::string raw_, bool binary_ = false)
        : name(name_), raw(std::move(raw_)), binary(binary_) {}
    const char* name;
    Message message;
    std::string raw;
    bool binary = false;
};

class Soak : public DrillData {
  protected:
    std::vector<Kind> kinds(const std::string& doc_url) {
        auto req = [](Json m, const std::string& id) {
            m["request_id"] = id;
            return m;
        };
        return {
            {"ping",
             [=](auto& id, auto) {
                 return req({{"action", "ping"}}, id);
             }},
            {"list_printers",
             [=](auto& id, auto) {
                 return req({{"action", "list_printers"}}, id);
             }},
            {"printer_status",
             [=](auto& id, auto) {
                 return req({{"action", "printer_status"}, {"printer_name", "Zebra"}}, id);
             }},
            {"jobs",
             [=](auto& id, auto) {
                 return req({{"action", "jobs"}, {"limit", 5}}, id);
             }},
            {"job_status",
             [=](auto& id, auto last) {
                 return req({{"action", "job_status"}, {"job_id", last}}, id);
             }},
            {"label",
             [=](auto& id, auto) {
                 return req({{"action", "print"},
                             {"printer_name", "Zebra"},
                             {"raw", "^XA^FDсок^FS^XZ"},
                             {"type", "zpl"}},
                            id);
             }},
            {"label, no wait",
             [=](auto& id, auto) {
                 return req({{"action", "print"},
                             {"printer_name", "Zebra"},
                             {"raw_base64", "XlhBXlha"},
                             {"wait", false}},
                            id);
             }},
            {"document by URL",
             [=](auto& id, auto) {
                 return req(
                     {{"action", "print"}, {"printer_name", "Zebra"}, {"url", doc_url}, {"type", "text"}},
                     id);
             }},
            {"bad URL",
             [=](auto& id, auto) {
                 return req({{"action", "print"}, {"raw", "x"}, {"url", "ftp://x/y"}}, id);
             }},
            {"nothing to print",
             [=](auto& id, auto) {
                 return req({{"action", "print"}}, id);
             }},
            {"no such printer",
             [=](auto& id, auto) {
                 return req({{"action", "print"}, {"printer_name", "Nobody"}, {"raw", "x"}}, id);
             }},
            {"cancel",
             [=](auto& id, auto last) {
                 return req({{"action", "cancel"}, {"job_id", last}}, id);
             }},
            {"job_id not a number",
             [=](auto& id, auto) {
                 return req({{"action", "job_status"}, {"job_id", "abc"}}, id);
             }},
            {"unknown action",
             [=](auto& id, auto) {
                 return req({{"action", "reboot"}}, id);
             }},
            {"not JSON", std::string("{\"action\": \"ping\"")},
            {"JSON list", std::string("[\"ping\"]")},
            {"binary garbage", std::string("\x00\xff\xfe{\x01", 5) + std::string(300, '\x9c'), true},
        };
    }

    std::mutex mutex;
    std::set<std::int64_t> job_ids;   // every job a print reply named
    std::vector<std::string> faults;  // requests without their reply, or with a wrong one
};

TEST_F(Soak, TwentyConnectionsOfMixedRequestsAreAllAnsweredWithFlatMemory) {
    printing::test::TcpSink zebra;
    test::HttpServer site([](const test::SeenRequest&) {
        return test::Answer{
            200, {{"Content-Type", "text/plain; charset=utf-8"}}, "Бележка от сайта\nред 2\n"};
    });
    write_config({{"printer_engines", {{"Zebra", "raw9100"}}}, {"download_timeout", 10}});
    DrillServer server(
        Json{{"printers",
              Json::array({{{"name", "Office"}, {"port", "USB001"}, {"driver", "Driver"}},
                           {{"name", "Zebra"}, {"port", "IP_127.0.0.1"}, {"driver", "ZDesigner"}}})},
             {"default", "Office"},
             {"ports", {{"IP_127.0.0.1", {{"ip", "127.0.0.1"}, {"port", zebra.port()}}}}},
             {"fresh_spooler_seconds", 1}},
        // glibc gives each thread of the worker pool an arena of its own, and what the arenas keep for
        // reuse grows for a long while: with two, the process's own memory reads what the server holds.
        {{"MALLOC_ARENA_MAX", "2"}});
    server.start();
    const auto stream = kinds(site.url("/receipt.txt"));
    const auto seconds = soak_seconds();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<long> answered{0};

    std::vector<std::pair<double, long>> memory;  // (share of the run gone, RssAnon KiB)
    std::atomic<bool> running{true};
    std::thread sampler([&] {
        auto start = std::chrono::steady_clock::now();
        while (running) {
            double gone =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / seconds;
            memory.emplace_back(gone, server.status_kib("RssAnon"));
            std::this_thread::sleep_for(250ms);
        }
    });

    const WsClient::Local local{app::local_token()};
    std::vector<std::thread> connections;
    for (int c = 0; c < CONNECTIONS; ++c) {
        connections.emplace_back([&, c] {
            auto client = c % 4 == 0 ? std::make_unique<WsClient>(server.port(), local)
                                     : std::make_unique<WsClient>(server.port(), SHOP);
            std::int64_t last_job = 0;
            for (std::size_t n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
                const Kind& kind = stream[(n + c) % stream.size()];
                const std::string id = std::to_string(c) + "-" + std::to_string(n);
                std::string problem;
                if (kind.message) {
                    auto reply = client->request(kind.message(id, last_job));
                    if (!reply || !reply->contains("request_id") || (*reply)["request_id"] != id ||
                        !(*reply)["status"].is_boolean())
                        problem = reply ? reply->dump() : "no reply";
                    else if (reply->contains("job_id") && (*reply)["job_id"].is_number_integer()) {
                        last_job = (*reply)["job_id"].get<std::int64_t>();
                        std::lock_guard lock(mutex);
                        job_ids.insert(last_job);
                    }
                } else {
                    kind.binary ? client->send_binary(kind.raw) : client->send(kind.raw);
                    auto reply = client->reply();
                    if (!reply || *reply != Json{{"status", false}, {"message", "Invalid JSON format"}})
                        problem = reply ? reply->dump() : "no reply";
                }
                if (!problem.empty()) {
                    std::lock_guard lock(mutex);
                    faults.push_back(std::string(kind.name) + " " + id + ": " + problem);
                    return;  // the connection's order is lost; its later replies would all mismatch
                }
                ++answered;
            }
        });
    }
    for (auto& t : connections) t.join();
    running = false;
    sampler.join();

    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    EXPECT_GT(answered.load(), CONNECTIONS * static_cast<long>(stream.size()));
    RecordProperty("requests_answered", std::to_string(answered.load()));

    // Every job the replies named is in the history and reaches a final state.
    std::vector<StoredJob> jobs;
    for (int i = 0; i < 600; ++i) {
        History history(history_path());
        jobs = history.jobs();
        if (std::none_of(jobs.begin(), jobs.end(), [](auto& j) { return app::is_active(j.state); })) break;
        std::this_thread::sleep_for(100ms);
    }
    std::set<std::int64_t> stored;
    for (auto& j : jobs) {
        stored.insert(j.id);
        EXPECT_FALSE(app::is_active(j.state)) << "job " << j.id << " stuck in " << j.state;
    }
    for (auto id : job_ids) EXPECT_TRUE(stored.count(id)) << "job " << id << " is not in the history";
    EXPECT_FALSE(job_ids.empty());

    // Flat: the last stretch of the run holds no more than the stretch after the warm-up.
    auto median_between = [&](double from, double to) {
        std::vector<long> v;
        for (auto& [gone, kib] : memory)
            if (gone >= from && gone < to && kib > 0) v.push_back(kib);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0L : v[v.size() / 2];
    };
    long warm = median_between(0.25, 0.40), late = median_between(0.85, 1.0);
    for (int tenth = 0; tenth < 10; ++tenth)  // the curve, for a look at a longer run
        RecordProperty("rss_anon_kib_tenth_" + std::to_string(tenth + 1),
                       std::to_string(median_between(tenth / 10.0, (tenth + 1) / 10.0)));
    if (!sanitized()) {  // AddressSanitizer's quarantine holds freed memory on purpose
        EXPECT_GT(warm, 0);
        EXPECT_LT(late - warm, 16 * 1024)
            << "resident size grew from " << warm << " KiB to " << late << " KiB";
    }
    EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
}  // namespace kestrel::drills
