// The child process of the job store's crash test: writes jobs from several threads until it is killed,
// and reports each write on standard output only after the store has committed it.
//
//     job_writer DB_PATH THREADS
// Lines: "c ID" created (queued), "p ID" printing, "s ID" sent, "d ID" printed. Every fourth job of a
// thread stays in printing, so a kill always leaves active jobs behind for the next start to sweep.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/jobs.h"

int main(int argc, char** argv) {
    using kestrel::app::Json;
    if (argc != 3) return 2;
    kestrel::app::JobStore store{kestrel::app::fs::path(argv[1])};
    const int threads = std::atoi(argv[2]);
    std::mutex out;
    auto report = [&out](char step, std::int64_t id) {
        std::string line = fmt::format("{} {}\n", step, id);
        std::lock_guard lock(out);
        if (::write(1, line.data(), line.size()) < 0) std::_Exit(3);
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0;; ++i) {
                auto job = store.create({{"title", fmt::format("писач {} задача {}", t, i)},
                                         {"printer", "Laser"},
                                         {"options", {{"copies", 1 + i % 3}, {"paper", "А4"}}}});
                report('c', job.id);
                store.update(job.id, {{"state", "printing"}, {"attempts", 1}});
                report('p', job.id);
                if (i % 4 == 0) continue;
                store.update(job.id, {{"state", "sent"}, {"pages", 2}, {"sheets", 2}, {"spool_id", "9"}});
                report('s', job.id);
                store.update(job.id, {{"state", "printed"}, {"spool_id", ""}});
                report('d', job.id);
            }
        });
    }
    for (auto& w : workers) w.join();
}
