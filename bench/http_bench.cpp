// GET /status requests per second: the program (velmo-kestrel --console) against the bare Beast server of
// bare_server.h, both answering the same bytes, each in its own process, the clients in this one.
//   kept alive — every client thread sends its requests one after the other on one connection;
//   new each   — every request on a connection of its own ("Connection: close"), as a page's fetch
//                without keep-alive does.
// Each figure is the median of repeated runs; the two servers alternate which goes first.
//
//     kestrel_http_bench [--runs R] [--clients C] [--requests N] [--fresh N]
#include <fmt/format.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace kestrel::bench;

// Requests per second of `clients` threads each sending `requests` requests.
double requests_per_second(int port, int clients, int requests, bool keep_alive) {
    std::vector<std::thread> threads;
    std::vector<int> failures(clients, 0);
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            HttpClient client(port);
            for (int i = 0; i < requests; ++i)
                if (client.get("/status", keep_alive) != 200) ++failures[c];
        });
    }
    for (auto& t : threads) t.join();
    double elapsed = seconds_since(t0);
    for (int f : failures)
        if (f) {
            std::fprintf(stderr, "%d requests were not answered 200\n", f);
            std::exit(1);
        }
    return clients * requests / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    serve_bare_if_asked(argc, argv);
    raise_file_limit();
    Flags flags(argc, argv);
    const int runs = flags.get("runs", 5), clients = flags.get("clients", 4),
              requests = flags.get("requests", 5000), fresh = flags.get("fresh", 1000);

    auto kestrel = ServerProcess::kestrel();
    auto bare = ServerProcess::bare();
    std::printf(
        "GET /status against a bare Beast server (ratio = kestrel time per request / bare; %d clients)\n",
        clients);
    // Warm both: first connections, page cache, allocator.
    requests_per_second(kestrel->port(), clients, 200, true);
    requests_per_second(bare->port(), clients, 200, true);

    Figure kept{"kept alive", "req/s"}, each{"new connection each", "req/s"};
    kept.higher_is_better = each.higher_is_better = true;
    for (int r = 0; r < runs; ++r) {
        double k = 0, b = 0;
        if (r % 2) b = requests_per_second(bare->port(), clients, requests, true);
        k = requests_per_second(kestrel->port(), clients, requests, true);
        if (r % 2 == 0) b = requests_per_second(bare->port(), clients, requests, true);
        kept.add(k, b);
        if (r % 2) b = requests_per_second(bare->port(), clients, fresh, false);
        k = requests_per_second(kestrel->port(), clients, fresh, false);
        if (r % 2 == 0) b = requests_per_second(bare->port(), clients, fresh, false);
        each.add(k, b);
    }
    report(kept, fmt::format("({} requests per client)", requests));
    report(each, fmt::format("({} requests per client)", fresh));
}
