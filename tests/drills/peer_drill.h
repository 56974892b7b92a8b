#pragma once
// The print server in the drill's own process, in front of the real CUPS scheduler and a real IPP
// printer (print_peer.h) behind a CUPS queue of the drill's own: requests go in as a site sends them
// (handle_request), every change of a job comes back through the server's events, and the drill then
// asks the scheduler and the printer what really happened.
#include <QByteArray>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "app/jobs.h"
#include "print_peer.h"
#include "server/server_thread.h"
#include "support/peers.h"
#include "support/test_pdf.h"

namespace kestrel::drills {

using namespace std::chrono_literals;
using app::Json;

class PeerDrill : public ::testing::Test {
  protected:
    // Makes the printer (accepting `formats`), its CUPS queue and the server. A missing peer skips the
    // test (or fails it, as KESTREL_REQUIRE_PEERS asks).
    void start(std::vector<std::string> formats = {"application/pdf", "application/octet-stream"}) {
        KESTREL_REQUIRE_PEER(test::cups_missing());
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        printer = std::make_unique<GatedPrinter>(std::move(formats));
        ASSERT_TRUE(printer->running()) << printer->error();
        queue = std::make_unique<test::CupsQueue>(printer->uri());
        ASSERT_TRUE(queue->ok()) << queue->error();
        auto config = app::DEFAULT_CONFIG();
        config["host"] = "127.0.0.1";
        config["port"] = 0;
        config["retry_count"] = 0;
        thread =
            std::make_unique<server::ServerThread>(config, [this](const std::string& kind, const Json& data) {
                if (kind != "job") return;
                auto job = app::job_from_json(data);
                std::function<void(const app::Job&)> watcher;
                {
                    std::lock_guard lock(mutex);
                    history.push_back(job);
                    watcher = on_job;
                }
                if (watcher) watcher(job);
                changed.notify_all();
            });
        auto& s = thread->server();
        // HTML converts in the helper, as in the program.
        s.converter = std::filesystem::path(KESTREL_EXECUTABLE).parent_path() / "velmo-kestrel-convert";
        s.watch_timing.interval = 100ms;
        s.ready_poll = 100ms;
        thread->start();
        for (int i = 0; i < 500 && !thread->bound_port(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_NE(thread->bound_port(), 0);
    }
    void TearDown() override {
        if (thread) thread->stop();
        if (queue && queue->ok()) test::run_command({"cancel", "-a", queue->name()});
        if (printer) printer->open_gate();
    }

    // A request as a site sends it; the answer, as the site gets it.
    std::future<Json> ask(Json request) {
        auto out = std::make_shared<std::promise<Json>>();
        auto future = out->get_future();
        auto* s = &thread->server();
        thread->call([](server::PrinterServer* s, Json request,
                        std::shared_ptr<std::promise<Json>> out) -> server::net::awaitable<void> {
            try {
                out->set_value(co_await s->handle_request(std::move(request), "", nullptr));
            } catch (...) {
                out->set_exception(std::current_exception());
            }
        }(s, std::move(request), out));
        return future;
    }
    // A print of `document` (bytes) to the drill's queue, not waited for; the job's id.
    std::int64_t print(const std::string& title, const std::string& engine, const std::string& document,
                       Json extra = Json::object()) {
        Json request{{"action", "print"},
                     {"printer_name", queue->name()},
                     {"title", title},
                     {"engine", engine},
                     {"wait", false}};
        if (!document.empty()) request["data"] = QByteArray::fromStdString(document).toBase64().toStdString();
        for (auto& [k, v] : extra.items()) request[k] = v;
        auto reply = ask(request).get();
        EXPECT_EQ(reply.value("status", false), true) << reply.dump();
        return reply.value("job_id", std::int64_t{-1});
    }
    // The site's cancel: true when the program says the job will not print.
    bool cancel(std::int64_t id) {
        auto reply = ask(Json{{"action", "cancel"}, {"job_id", id}}).get();
        return reply.value("status", false);
    }

    // The job's latest record once it passes `test`; none after a minute.
    std::optional<app::Job> wait_for(std::int64_t id, const std::function<bool(const app::Job&)>& test,
                                     std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mutex);
        std::optional<app::Job> found;
        changed.wait_for(lock, limit, [&] {
            for (auto it = history.rbegin(); it != history.rend(); ++it)
                if (it->id == id) {
                    if (test(*it)) found = *it;
                    return found.has_value();
                }
            return false;
        });
        return found;
    }
    std::optional<app::Job> wait_state(std::int64_t id, std::set<std::string> states) {
        return wait_for(id, [&](const app::Job& j) { return states.count(j.state) > 0; });
    }
    // Final and no longer followed in the spooler: the state sites keep.
    std::optional<app::Job> wait_final(std::int64_t id) {
        return wait_for(id, [](const app::Job& j) { return app::is_final(j.state) && j.spool_id.empty(); });
    }
    std::string last_seen(std::int64_t id) {
        std::lock_guard lock(mutex);
        for (auto it = history.rbegin(); it != history.rend(); ++it)
            if (it->id == id) return it->state + " «" + it->message + "»";
        return "never seen";
    }

    // The queue's jobs CUPS has not finished with.
    std::string pending_in_cups() { return test::run_command({"lpstat", "-o", queue->name()}).output; }
    // Waits until CUPS has finished with every job of the queue; what it still has otherwise.
    std::string drain_cups() {
        std::string pending;
        for (int i = 0; i < 300; ++i) {
            pending = pending_in_cups();
            if (pending.empty()) break;
            std::this_thread::sleep_for(100ms);
        }
        return pending;
    }
    // Waits until the printer list, as sites see it, knows the queue's formats (its probe is done).
    void wait_for_formats() {
        for (int i = 0; i < 300; ++i) {
            auto listed = ask(Json{{"action", "list_printers"}}).get();
            for (const auto& p : listed.value("printers", Json::array()))
                if (p.value("name", "") == queue->name() && !p["direct_pdf"].is_null()) return;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the queue's formats never became known";
    }
    void pause_queue() { ASSERT_EQ(test::run_command({"cupsdisable", queue->name()}).status, 0); }
    void resume_queue() { ASSERT_EQ(test::run_command({"cupsenable", queue->name()}).status, 0); }

    static std::string pdf(int pages = 1) {
        test::TempDir folder;
        test::write_test_pdf(folder.path() / "doc.pdf", pages);
        return test::read_text(folder.path() / "doc.pdf");
    }

    test::IsolatedData data;
    std::unique_ptr<GatedPrinter> printer;
    std::unique_ptr<test::CupsQueue> queue;
    std::unique_ptr<server::ServerThread> thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<app::Job> history;
    std::function<void(const app::Job&)> on_job;  // sees every change, on the server's thread
};

}  // namespace kestrel::drills
