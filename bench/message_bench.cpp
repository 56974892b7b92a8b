// Memory for one document sent inline: a `print` request whose `data` is the largest base64 document the
// 64 MiB message limit admits (48 MiB less the request around it), against a bare Beast server that reads
// the same message and answers with its size. Each a fresh process per run.
//   peak       — the server's peak resident size (VmHWM, reset just before sending) above its size before;
//   held       — resident size above the size before once the message is answered, connection still open;
//   after close — the same once the connection has closed;
//   time       — from the first byte sent to the answer.
// Two paths: the request names a printer that does not exist, so the program reads it, parses it and
// refuses it after one look at the printer list (the cheapest path); and the real one, the same size as
// printer-language bytes (`raw_base64`) to an existing printer (a CUPS queue for a loopback port-9100
// sink, `raw9100` engine), answered once the job is `sent`.
//
//     kestrel_message_bench [--runs R]
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "bench_support.h"
#include "server/limits.h"

namespace {

using namespace kestrel::bench;

std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

const std::string MISSING_PREFIX =
    R"({"action": "print", "request_id": 1, "printer_name": "Kestrel bench: no such printer", )"
    R"("type": "pdf", "title": "bench", "data": ")";
const std::string SUFFIX = R"("})";

std::string real_prefix(const std::string& printer) {
    return R"({"action": "print", "request_id": 1, "printer_name": ")" + printer +
           R"(", "type": "raw", "title": "bench", "raw_base64": ")";
}

// The request carrying the largest document that fits the limit; sets the document's size.
std::string print_request(const std::string& prefix, size_t& document_bytes) {
    document_bytes = (kestrel::server::limits::MAX_MESSAGE_BYTES - prefix.size() - SUFFIX.size()) / 4 * 3;
    std::string document(document_bytes, '\0');
    std::mt19937_64 rng(11);
    for (size_t i = 0; i + 8 <= document.size(); i += 8) {
        auto v = rng();
        std::memcpy(&document[i], &v, 8);
    }
    document.replace(0, 8, "%PDF-1.7");
    return prefix + base64(document) + SUFFIX;
}

struct Reading {
    double peak_mib, held_mib, closed_mib, seconds;
};

// `expected`: a piece of Kestrel's answer that tells it did the work (the bare server answers with the size).
Reading measure(const ServerProcess& server, const std::string& message, const std::string& expected) {
    auto client = std::make_unique<WsClient>(server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = server.status_kib("VmRSS");
    server.reset_peak();
    auto t0 = Clock::now();
    client->send(message);
    // The reply, after the job's events (which come first on the real path).
    auto answer = client->receive(std::chrono::seconds(120));
    while (answer && answer->starts_with(R"({"event")")) answer = client->receive(std::chrono::seconds(120));
    double seconds = seconds_since(t0);
    if (!answer) {
        std::fprintf(stderr, "%s: no answer to the document\n", server.label());
        std::exit(1);
    }
    if (std::string(server.label()) != "bare" && answer->find(expected) == std::string::npos) {
        std::fprintf(stderr, "%s: not the answer expected (%s): %.300s\n", server.label(), expected.c_str(),
                     answer->c_str());
        std::exit(1);
    }
    long peak = server.status_kib("VmHWM");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long held = server.status_kib("VmRSS");
    client->close();
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long closed = server.status_kib("VmRSS");
    return {(peak - before) / 1024.0, (held - before) / 1024.0, (closed - before) / 1024.0, seconds};
}

struct Figures {
    Figure peak{"peak memory above idle", "MiB"}, held{"held while connection open", "MiB"},
        closed{"held after the connection closed", "MiB"}, time{"time to the answer", "ms"};
};

void run_path(const char* title, const std::string& message, const std::string& config,
              const std::string& expected, int runs) {
    std::printf("%s\n", title);
    Figures f;
    f.held.difference = f.closed.difference = true;  // near zero for a server that lets go: no ratio
    for (int r = 0; r < runs; ++r) {
        auto kestrel = ServerProcess::kestrel(config);
        auto bare = ServerProcess::bare();
        Reading k{}, b{};
        if (r % 2) b = measure(*bare, message, expected);
        k = measure(*kestrel, message, expected);
        if (r % 2 == 0) b = measure(*bare, message, expected);
        f.peak.add(k.peak_mib, b.peak_mib);
        f.held.add(k.held_mib, b.held_mib);
        f.closed.add(k.closed_mib, b.closed_mib);
        f.time.add(k.seconds * 1e3, b.seconds * 1e3);
    }
    report(f.peak, fmt::format("({:.2f}x the message)", median(f.peak.kestrel) * 1048576.0 / message.size()));
    report(f.held);
    report(f.closed);
    report(f.time);
}

}  // namespace

int main(int argc, char** argv) {
    serve_bare_if_asked(argc, argv);
    Flags flags(argc, argv);
    const int runs = flags.get("runs", 5);
    size_t document_bytes = 0;
    const std::string missing = print_request(MISSING_PREFIX, document_bytes);
    std::printf(
        "one inline document of %.2f MiB (%zu bytes; message %.2f MiB) against a bare Beast server "
        "(ratio = kestrel cost / bare cost)\n",
        document_bytes / 1048576.0, document_bytes, missing.size() / 1048576.0);
    run_path("a printer that does not exist:", missing, R"({"access_mode": "all"})", "\"Printer not found\"",
             runs);

    Sink sink;
    Queue queue(sink.port());
    if (!queue.ok()) {
        std::printf("an existing printer: skipped, no CUPS queue could be made (lpadmin failed)\n");
        return 0;
    }
    const std::string real = print_request(real_prefix(queue.name()), document_bytes);
    const std::string config =
        fmt::format(R"({{"access_mode": "all", "printer_engines": {{"{}": "raw9100"}}}})", queue.name());
    run_path("an existing printer (raw9100 to a loopback sink), to `sent`:", real, config,
             "\"state\": \"sent\"", runs);
}
