// Hot folders with 1,000 files dropped at once: how long the watcher takes from the drop until every
// file is read, handed over once and moved to "Отпечатани", against copying the same files into a
// folder (the least a program dropping them does). The hand-over completes each file at once: this is
// the watcher's own cost (listing, the stability wait, reading, moving), not the printer's.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/fsutil.h"
#include "desktop/hot_folders.h"
#include "figures.h"

namespace fs = std::filesystem;
using namespace kestrel;
using namespace std::chrono_literals;

namespace {

constexpr int COUNT = 1000;
constexpr auto INTERVAL = 100ms;

fs::path fresh(const fs::path& base, const char* name) {
    fs::path p = base / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

}  // namespace

int main() {
    fs::path base = fs::temp_directory_path() / fmt::format("kestrel-hotfolders-bench-{}", ::getpid());
    fs::path source = fresh(base, "source");
    std::string page(16 * 1024, 'x');
    for (int i = 0; i < COUNT; ++i) std::ofstream(source / fmt::format("doc{:04}.pdf", i)) << page;

    auto drop = [&](const fs::path& into) {
        for (const auto& e : fs::directory_iterator(source))
            fs::copy_file(e.path(), into / e.path().filename());
    };
    double copy = bench::seconds([&] { drop(fresh(base, "copied")); });

    fs::path watched = fresh(base, "watched");
    std::mutex mutex;
    std::multiset<std::string> taken;
    std::atomic<int> moved{0};
    desktop::HotFolders watcher(
        [&] {
            return app::Json::array({app::Json{{"path", app::path_text(watched)}}});
        },
        [&](const std::string& path, const app::Json&, desktop::HotFolders::Done done) {
            auto file = desktop::read_file(app::u8path(path));
            {
                std::lock_guard lock(mutex);
                taken.insert(path);
            }
            app::Job job;
            job.state = file.content.size() == page.size() ? "printed" : "error";
            done(job);
            return true;
        },
        INTERVAL);
    QObject::connect(&watcher, &desktop::HotFolders::file_done,
                     [&](const QString&, const QString&) { ++moved; });
    watcher.start();
    auto start = bench::Clock::now();
    drop(watched);
    while (moved < COUNT) std::this_thread::sleep_for(1ms);
    double watch = bench::seconds_since(start);
    watcher.stop();

    std::size_t distinct = std::set<std::string>(taken.begin(), taken.end()).size();
    std::printf("hot folders: %d files of 16 KiB dropped at once, scan interval %.1f s\n", COUNT,
                INTERVAL.count() / 1000.0);
    std::printf("  copying them:            %.3f s (%.0f files/s)\n", copy, COUNT / copy);
    std::printf("  drop to all moved:       %.3f s (%.0f files/s), %.1f x the copy\n", watch, COUNT / watch,
                watch / copy);
    std::printf("  of which the stability wait is at least 1 interval (%.1f s)\n", INTERVAL.count() / 1000.0);
    std::printf("  handed over: %zu, distinct: %zu (each once: %s)\n", taken.size(), distinct,
                taken.size() == distinct && distinct == std::size_t(COUNT) ? "yes" : "NO");
    fs::remove_all(base);
    return taken.size() == distinct && distinct == std::size_t(COUNT) ? 0 : 1;
}
