// A thousand WebSocket connections held open at once: the program (velmo-kestrel --console) against a bare
// Beast echo server, each a fresh process per run so every reading starts from the same state.
//   memory per connection — growth of the server's resident size (VmRSS of /proc/<pid>/status) from
//                           before the connections to after, divided by their number;
//   opening them          — the time to connect and hand-shake all of them, one after the other;
//   ping under load       — with all of them open, one {"action": "ping"} round trip on each in turn
//                           (every connection active), three passes: median and 99th percentile;
//   GET /status under load — a page's status request on a new connection while all of them are open.
//
//     kestrel_connections_bench [--runs R] [--connections N]
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace kestrel::bench;

struct Reading {
    double kib_per_connection, open_ms, trip_median_us, trip_p99_us, status_median_us;
};

Reading measure(const ServerProcess& server, int count) {
    {
        WsClient warm(server.port());  // the first connection's one-time costs are not the thousandth's
        time_ping(warm, 0);
        warm.close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = server.status_kib("VmRSS");
    std::vector<std::unique_ptr<WsClient>> clients;
    clients.reserve(count);
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<WsClient>(server.port()));
    double open_seconds = seconds_since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long after = server.status_kib("VmRSS");

    std::vector<double> trips;
    trips.reserve(3 * count);
    for (int pass = 0; pass < 3; ++pass)
        for (int i = 0; i < count; ++i) trips.push_back(time_ping(*clients[i], i));

    std::vector<double> status;
    for (int i = 0; i < 200; ++i) {
        HttpClient page(server.port());
        auto s0 = Clock::now();
        if (page.get("/status", false) != 200) {
            std::fprintf(stderr, "GET /status failed under load\n");
            std::exit(1);
        }
        status.push_back(seconds_since(s0));
    }
    for (auto& c : clients) c->close();
    return {static_cast<double>(after - before) / count, open_seconds * 1e3, median(trips) * 1e6,
            percentile(trips, 99) * 1e6, median(status) * 1e6};
}

}  // namespace

int main(int argc, char** argv) {
    serve_bare_if_asked(argc, argv);
    raise_file_limit();
    Flags flags(argc, argv);
    const int runs = flags.get("runs", 5), count = flags.get("connections", 1000);

    std::printf(
        "%d concurrent WebSocket connections against a bare Beast echo server "
        "(ratio = kestrel cost / bare cost)\n",
        count);
    Figure memory{"memory per connection", "KiB"}, open{"opening all of them", "ms"},
        trip_median{"ping under load, median", "µs"}, trip_p99{"ping under load, p99", "µs"},
        status{"GET /status under load, median", "µs"};
    for (int r = 0; r < runs; ++r) {
        auto kestrel = ServerProcess::kestrel();
        auto bare = ServerProcess::bare();
        Reading k{}, b{};
        if (r % 2) b = measure(*bare, count);
        k = measure(*kestrel, count);
        if (r % 2 == 0) b = measure(*bare, count);
        memory.add(k.kib_per_connection, b.kib_per_connection);
        open.add(k.open_ms, b.open_ms);
        trip_median.add(k.trip_median_us, b.trip_median_us);
        trip_p99.add(k.trip_p99_us, b.trip_p99_us);
        status.add(k.status_median_us, b.status_median_us);
    }
    report(memory, "(VmRSS growth / connections)");
    report(open);
    report(trip_median);
    report(trip_p99);
    report(status, "(new connection each)");
}
