// WebSocket round trips: the program (velmo-kestrel --console) against a bare Beast echo server, each in
// its own process.
//   ping       — {"action": "ping"} answered with its reply (the echo server sends the request back);
//   frame ping — a control-frame ping answered with a pong by the WebSocket layer, below the protocol;
//   handshake  — TCP connect plus the WebSocket opening handshake of a new connection.
// Medians and 99th percentiles of each run, then the median over the runs; the servers alternate.
//
//     kestrel_ws_bench [--runs R] [--trips N] [--handshakes N]
#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "bench_support.h"

namespace {

using namespace kestrel::bench;

struct Latencies {
    double median_us, p99_us;
};

Latencies summarize(const std::vector<double>& seconds) {
    return {median(seconds) * 1e6, percentile(seconds, 99) * 1e6};
}

Latencies round_trips(int port, bool frame_ping, int trips) {
    WsClient client(port);
    auto trip = [&](int i) { return frame_ping ? time_control_ping(client) : time_ping(client, i); };
    for (int i = 0; i < 200; ++i) trip(i);  // warm the connection
    std::vector<double> samples;
    samples.reserve(trips);
    for (int i = 0; i < trips; ++i) samples.push_back(trip(i));
    client.close();
    return summarize(samples);
}

Latencies handshakes(int port, int count) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        WsClient client(port);
        samples.push_back(seconds_since(t0));
        client.close();
    }
    return summarize(samples);
}

}  // namespace

int main(int argc, char** argv) {
    serve_bare_if_asked(argc, argv);
    Flags flags(argc, argv);
    const int runs = flags.get("runs", 5), trips = flags.get("trips", 5000),
              count = flags.get("handshakes", 300);

    auto kestrel = ServerProcess::kestrel();
    auto bare = ServerProcess::bare();
    std::printf("WebSocket against a bare Beast echo server (ratio = kestrel time / bare time)\n");

    Figure trip_median{"ping round trip, median", "µs"}, trip_p99{"ping round trip, 99th percentile", "µs"},
        frame_median{"frame ping round trip, median", "µs"}, shake_median{"handshake, median", "µs"},
        shake_p99{"handshake, 99th percentile", "µs"};
    for (int r = 0; r < runs; ++r) {
        Latencies k{}, b{};
        if (r % 2) b = round_trips(bare->port(), false, trips);
        k = round_trips(kestrel->port(), false, trips);
        if (r % 2 == 0) b = round_trips(bare->port(), false, trips);
        trip_median.add(k.median_us, b.median_us);
        trip_p99.add(k.p99_us, b.p99_us);

        if (r % 2) b = round_trips(bare->port(), true, trips);
        k = round_trips(kestrel->port(), true, trips);
        if (r % 2 == 0) b = round_trips(bare->port(), true, trips);
        frame_median.add(k.median_us, b.median_us);

        if (r % 2) b = handshakes(bare->port(), count);
        k = handshakes(kestrel->port(), count);
        if (r % 2 == 0) b = handshakes(bare->port(), count);
        shake_median.add(k.median_us, b.median_us);
        shake_p99.add(k.p99_us, b.p99_us);
    }
    report(trip_median, fmt::format("({} round trips per run)", trips));
    report(trip_p99);
    report(frame_median, "(the WebSocket layer alone)");
    report(shake_median, fmt::format("({} connections per run)", count));
    report(shake_p99);
}
