// The cost of an idle server: the program (velmo-kestrel --console) against the bare Beast server, each
// in its own process, started together and then left alone.
//   threads          — of the process after the settling time (Threads of /proc/<pid>/status);
//   resident size    — VmRSS then, and RssAnon (the process's own memory, not mapped files);
//   context switches — of all its threads together over the idle window that follows (voluntary and
//                      not, /proc/<pid>/task/*/status): what wakes an idle process. A thread that ends
//                      in the window counts up to the window's start and is reported as ended;
//   first request    — after the window, a `list_printers` round trip on a new connection (the first
//                      blocking work after the idle time, when idle pool threads have ended) against
//                      the median of the 20 that follow; the program only, the bare server has none.
//
//     kestrel_idle_bench [--runs R] [--settle S] [--seconds S]
#include <dirent.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace kestrel::bench;

// Context switches of each live thread of the process, by thread id.
std::map<int, long> switches_by_thread(pid_t pid) {
    std::map<int, long> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        long total = 0;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        out[std::stoi(entry->d_name)] = total;
    }
    if (dir) ::closedir(dir);
    return out;
}

struct Window {
    long switches = 0;
    int started = 0, ended = 0;
};

// Switches over the window: of the threads alive at its end, less what those alive at its start had
// then; threads started meanwhile count whole.
Window idle_window(pid_t pid, std::chrono::seconds length) {
    auto before = switches_by_thread(pid);
    std::this_thread::sleep_for(length);
    auto after = switches_by_thread(pid);
    Window w;
    for (const auto& [tid, n] : after) {
        auto it = before.find(tid);
        w.switches += n - (it == before.end() ? 0 : it->second);
        if (it == before.end()) ++w.started;
    }
    for (const auto& [tid, n] : before)
        if (!after.contains(tid)) ++w.ended;
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    serve_bare_if_asked(argc, argv);
    Flags flags(argc, argv);
    const int runs = flags.get("runs", 3), settle = flags.get("settle", 10),
              seconds = flags.get("seconds", 30);
    std::printf("An idle server against the bare Beast server (settled %d s, then %d s alone)\n", settle,
                seconds);

    Figure threads{"threads, idle", ""}, rss{"resident size (VmRSS), idle", "MiB"},
        anon{"own memory (RssAnon), idle", "MiB"},
        switches{fmt::format("context switches in {} s idle", seconds), ""};
    threads.difference = switches.difference = true;
    std::vector<double> first_ms, warm_ms;
    for (int r = 0; r < runs; ++r) {
        auto kestrel = ServerProcess::kestrel();
        auto bare = ServerProcess::bare();
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        threads.add(kestrel->status_kib("Threads"), bare->status_kib("Threads"));
        rss.add(kestrel->status_kib("VmRSS") / 1024.0, bare->status_kib("VmRSS") / 1024.0);
        anon.add(kestrel->status_kib("RssAnon") / 1024.0, bare->status_kib("RssAnon") / 1024.0);
        Window k{}, b{};
        std::thread bare_watch([&] { b = idle_window(bare->pid(), std::chrono::seconds(seconds)); });
        k = idle_window(kestrel->pid(), std::chrono::seconds(seconds));
        bare_watch.join();
        switches.add(static_cast<double>(k.switches), static_cast<double>(b.switches));
        std::printf("  run %d: kestrel %ld switches, threads started %d, ended %d; %ld threads after\n",
                    r + 1, k.switches, k.started, k.ended, kestrel->status_kib("Threads"));

        WsClient client(kestrel->port());
        const std::string ask = R"({"action": "list_printers"})";
        auto t0 = Clock::now();
        client.round_trip(ask);
        first_ms.push_back(seconds_since(t0) * 1000);
        std::vector<double> warm;
        for (int i = 0; i < 20; ++i) {
            auto t = Clock::now();
            client.round_trip(ask);
            warm.push_back(seconds_since(t) * 1000);
        }
        warm_ms.push_back(median(warm));
        client.close();
    }
    report(threads);
    report(rss);
    report(anon);
    report(switches);
    std::printf(
        "  first list_printers after the idle window  %.2f ms, the next 20 %.2f ms (medians of %d runs; "
        "first/warm %.2fx)\n",
        median(first_ms), median(warm_ms), runs, median(first_ms) / median(warm_ms));
    return 0;
}
