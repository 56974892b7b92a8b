// What a page's print costs on its own connection, the way the browser script uses it: one WebSocket
// that stays open, `print` requests one after the other, each answered by a few small job events and
// then its reply, and between them the client sends nothing, so it acknowledges late, as a browser
// does. The baseline is the same prints from the same program to a client that acknowledges every
// segment at once (TCP_QUICKACK): what the server's own socket holds back shows as the difference.
// The printer is a CUPS queue for a loopback port-9100 sink, printed to with the `raw9100` engine.
//   median   — the median print of a connection, send to reply;
//   slowest  — its slowest print;
//   first    — its first print.
// Each run is a fresh program with one connection of each kind (alternating which goes first) of
// --prints prints; the figures are the medians over the runs, with the per-run spread.
//
//     kestrel_page_bench [--runs R] [--prints N]
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench_support.h"

namespace {

using namespace kestrel::bench;

struct Connection {
    double median_ms, slowest_ms, first_ms;
    int events;  // job events that came before the replies, in all
};

Connection prints(const ServerProcess& server, const std::string& printer, int count, bool quick_ack) {
    WsClient client(server.port(), /*no_delay=*/false, quick_ack);
    std::vector<double> times;
    int events = 0;
    for (int i = 0; i < count; ++i) {
        std::string request = nlohmann::json{
            {"action", "print"},
            {"request_id", i},
            {"printer_name", printer},
            {"raw", "^XA^FO50,50^FDKestrel^FS^XZ"},
            {"title", "label"}}.dump();
        auto t0 = Clock::now();
        client.send(request);
        for (;;) {
            auto text = client.receive(std::chrono::seconds(30));
            if (!text) throw std::runtime_error("no reply to a print");
            auto message = nlohmann::json::parse(*text);
            if (message.contains("event")) {
                ++events;
                continue;
            }
            if (message.value("status", false) != true) throw std::runtime_error("print refused: " + *text);
            break;
        }
        times.push_back(seconds_since(t0) * 1000);
    }
    client.close();
    return {median(times), *std::max_element(times.begin(), times.end()), times.front(), events};
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    const int runs = flags.get("runs", 5), count = flags.get("prints", 15);
    Sink sink;
    Queue queue(sink.port());
    if (!queue.ok()) {
        std::printf("skipped: no CUPS queue could be made (lpadmin failed)\n");
        return 0;
    }
    std::printf(
        "a page's prints on one connection, %d per run, raw9100 to a loopback sink "
        "(ratio = a page's client / a client that acknowledges at once)\n",
        count);
    const std::string config =
        nlohmann::json{{"access_mode", "all"}, {"printer_engines", {{queue.name(), "raw9100"}}}}.dump();
    Figure middle{"print, median", "ms"}, slowest{"print, slowest", "ms"}, first{"print, first", "ms"};
    int events = 0;
    for (int r = 0; r < runs; ++r) {
        auto kestrel = ServerProcess::kestrel(config);
        Connection page{}, quick{};
        if (r % 2) quick = prints(*kestrel, queue.name(), count, true);
        page = prints(*kestrel, queue.name(), count, false);
        if (r % 2 == 0) quick = prints(*kestrel, queue.name(), count, true);
        middle.add(page.median_ms, quick.median_ms);
        slowest.add(page.slowest_ms, quick.slowest_ms);
        first.add(page.first_ms, quick.first_ms);
        events += page.events;
    }
    report(middle, fmt::format("({:.1f} job events before each reply)", double(events) / (runs * count)));
    report(slowest);
    report(first);
}
