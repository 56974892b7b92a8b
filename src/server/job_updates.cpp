// Job updates: every change of a job after its creation goes through PrinterServer::update, which records
// it and tells everyone who follows the job.
#include "server/job_updates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <vector>

#include "app/jsonfmt.h"
#include "app/logging.h"
#include "app/sqlite.h"
#include "server/limits.h"
#include "server/printer_server.h"

namespace kestrel::server {

JobResult::JobResult(net::any_io_executor executor) : wake_(executor, net::steady_timer::time_point::max()) {}

bool JobResult::resolve(const app::Job& job) {
    if (value_) return false;
    value_ = job;
    wake_.cancel();
    return true;
}

net::awaitable<app::Job> JobResult::wait() {
    while (!value_) co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
    co_return *value_;
}

bool public_final(const app::Job& job) {
    return app::is_final(job.state) && !(job.state == "sent" && !job.spool_id.empty());
}

app::Json public_job(const app::Job& job) {
    app::Json out = app::Json::object();
    out["id"] = job.id;
    out["state"] = job.state;
    out["state_text"] = job.state_text;
    out["message"] = job.message;
    out["printer"] = job.printer;
    out["pages"] = job.pages;
    out["copies"] = job.copies;
    out["created"] = job.created;
    out["finished"] = job.finished ? app::Json(*job.finished) : app::Json(nullptr);
    out["title"] = job.title;
    out["final"] = public_final(job);
    return out;
}

std::string job_event_text(const app::Job& job) {
    app::Json event = app::Json::object();
    event["event"] = "job";
    event["job"] = public_job(job);
    return app::dumps(event);
}

namespace {

// What a waiter in this mode is answered with: a failure, or the outcome it waits for.
bool answers_waiter(const app::Job& job, const app::Json& mode) {
    const auto& s = job.state;
    if (s == "error" || s == "canceled" || s == "denied" || s == "printed") return true;
    return s == "sent" && mode != app::Json("printed");
}

// A write of the history, tried again while another program holds the file (each try waits the store's
// busy time-out), so a backup or a sqlite3 shell that keeps the file for a while costs no record.
template <class F>
auto written(const std::atomic<bool>& stopping, F write) {
    for (int attempt = 1;; ++attempt) {
        try {
            return write();
        } catch (const app::sqlite::SqliteError& e) {
            const int primary = e.code() & 0xff;
            constexpr int BUSY = 5, LOCKED = 6;  // SQLITE_BUSY, SQLITE_LOCKED
            if ((primary != BUSY && primary != LOCKED) || attempt >= limits::STORE_WRITE_TRIES || stopping)
                throw;
            app::logger("kestrel").warning(
                "Историята на заданията е заета от друга програма — записът чака ({})", e.what());
        }
    }
}

// A final state that nothing may leave: every final state except a `sent` job still being followed.
// Work that was under way when the job ended (a download failing after a cancel, a preparation that
// finishes late) must not change what the job's end said.
bool leaves_final_state(const std::optional<app::Job>& before, const Json& fields) {
    auto state = fields.find("state");
    if (!before || state == fields.end() || *state == Json(before->state)) return false;
    const bool settled = app::is_final(before->state) && !(before->state == "sent" && !before->spool_id.empty());
    if (settled) app::logger("kestrel").debug("#{}: {} остава (не {})", before->id, before->state, state->dump());
    return settled;
}

}  // namespace

std::optional<app::Job> PrinterServer::update(std::int64_t job_id, const Json& fields) {
    Json stamped = app::stamp_finished(fields);
    if (!loop.load()) {  // a bare server without a loop (the self-test's) writes on the caller's thread
        auto before = store->get(job_id);
        if (leaves_final_state(before, stamped)) return before;
        auto job = store->update(job_id, stamped);
        if (!job) {
            _release_deleted(job_id);
            return std::nullopt;
        }
        _announce(*job);
        return job;
    }
    auto it = jobs->live.find(job_id);
    if (it == jobs->live.end() || it->second.pending > 0 || it->second.checked != store->deletions()) {
        _update_stored(job_id, std::move(stamped));
        return std::nullopt;
    }
    if (leaves_final_state(it->second.job, stamped)) return it->second.job;
    app::apply_fields(it->second.job, stamped);
    app::Job job = it->second.job;
    _write(job_id, std::move(stamped));
    _announce(job);
    return job;
}

void PrinterServer::_write(std::int64_t job_id, Json stamped) {
    auto self = this;
    auto back = loop_work();
    store_thread->post([self, back, job_id, stamped = std::move(stamped)](app::JobStore& store) {
        auto job = written(self->stopping, [&] { return store.update(job_id, stamped); });
        if (job) return back->reset();
        // The row went between the loop's look at the deletion count and this write.
        on_loop(back, [self, job_id] {
            self->jobs->live.erase(job_id);
            self->_release_deleted(job_id);
        });
    });
}

// The write goes first: the job is not in flight here, its row may be gone, or writes of it are still
// under way this way (the rest of them must not overtake).
void PrinterServer::_update_stored(std::int64_t job_id, Json stamped) {
    if (auto it = jobs->live.find(job_id); it != jobs->live.end()) ++it->second.pending;
    auto self = this;
    auto back = loop_work();
    store_thread->post([self, back, job_id, stamped = std::move(stamped)](app::JobStore& store) {
        const std::uint64_t checked = store.deletions();
        auto before = store.get(job_id);
        auto job = leaves_final_state(before, stamped)
                       ? before
                       : written(self->stopping, [&] { return store.update(job_id, stamped); });
        on_loop(back, [self, job_id, checked, job] {
            if (auto it = self->jobs->live.find(job_id); it != self->jobs->live.end()) {
                --it->second.pending;
                if (job) {
                    it->second.job = *job;
                    it->second.checked = checked;
                } else {
                    self->jobs->live.erase(it);
                }
            }
            if (job)
                self->_announce(*job);
            else
                self->_release_deleted(job_id);
        });
    });
}

std::shared_ptr<PrinterServer::LoopWork> PrinterServer::loop_work() {
    return std::make_shared<LoopWork>(loop.load()->get_executor());
}

void PrinterServer::on_loop(const std::shared_ptr<LoopWork>& work, std::function<void()> fn) {
    net::post(work->get_executor(), std::move(fn));
    work->reset();  // the posted function keeps the loop busy now
}

net::awaitable<app::Job> PrinterServer::create_job(Json fields) {
    auto self = this;
    auto create = [self, fields = std::move(fields)](app::JobStore& store) {
        return written(self->stopping, [&] { return store.create(fields); });
    };
    // The deletion count before the row exists: a later deletion makes the loop look again.
    const std::uint64_t checked = store->deletions();
    app::Job job = co_await in_store(create);
    jobs->live[job.id] = JobsInFlight::LiveJob{job, checked, 0};
    emit("job", app::to_json(job));
    co_return job;
}

net::awaitable<void> PrinterServer::written_so_far() {
    auto barrier = [](app::JobStore&) {};
    co_await in_store(barrier);
}

void PrinterServer::remember(const app::Job& job) {
    jobs->live[job.id] = JobsInFlight::LiveJob{job, store->deletions(), 0};
}

net::awaitable<std::optional<app::Job>> PrinterServer::job_record(std::int64_t job_id) {
    if (auto it = jobs->live.find(job_id); it != jobs->live.end() && it->second.pending == 0) co_return it->second.job;
    // Reads queue behind the writes already handed over, so they see them.
    auto read = [job_id](app::JobStore& store) { return store.get(job_id); };
    auto job = co_await in_store(read);
    co_return job;
}

void PrinterServer::_announce(const app::Job& job) {
    const std::int64_t job_id = job.id;
    emit("job", app::to_json(job));

    if (auto it = jobs->subscribers.find(job_id); it != jobs->subscribers.end() && !it->second.empty()) {
        auto text = std::make_shared<const std::string>(job_event_text(job));
        std::vector<ConnectionPtr> snapshot(it->second.begin(), it->second.end());
        for (auto& connection : snapshot) {
            // Each send is its own task; a connection that fails to take it is ignored.
            auto send = [connection, text] {
                try {
                    connection->send(*text);
                } catch (...) {
                }
            };
            if (auto* ctx = loop.load())
                net::post(*ctx, std::move(send));
            else
                send();
        }
    }

    if (auto it = jobs->waiters.find(job_id); it != jobs->waiters.end()) {
        it->second.last = job;
        if (answers_waiter(job, it->second.mode)) it->second.result->resolve(job);
    }

    if (app::is_final(job.state)) {
        if (auto it = jobs->on_job_done.find(job_id); it != jobs->on_job_done.end()) {
            JobCallback callback = std::move(it->second);
            jobs->on_job_done.erase(it);
            try {
                if (callback) callback(job);
            } catch (...) {
                app::logger("kestrel").exception("on_job_done");
            }
        }
    }

    if (is_finished(job)) finish(job);
}

void PrinterServer::finish(const app::Job& job) {
    const auto id = job.id;
    if (auto it = jobs->waiters.find(id); it != jobs->waiters.end()) {
        it->second.result->resolve(job);  // a `printed` wait for a job that ended as a final `sent`
        jobs->waiters.erase(it);
        publish_idle();
    }
    if (job.state != "canceled") jobs->canceled.erase(id);
    if (!jobs->canceled.contains(id)) jobs->live.erase(id);  // a cancelled job's late updates still come
    jobs->cancel_flags.erase(id);                      // `cancel_flag` makes it again from `canceled` when asked

    // The subscribers go a little later, so the final event still reaches them.
    auto* ctx = loop.load();
    if (!ctx) {
        jobs->subscribers.erase(id);
        return;
    }
    auto timer = std::make_shared<net::steady_timer>(*ctx, subscriber_linger);
    timer->async_wait([this, id, timer](boost::system::error_code error) {
        if (!error) jobs->subscribers.erase(id);
    });
}

// The history no longer holds the job (the user cleared it while the job was still followed): no final
// update will come, so the job is finished here with the last record the server saw of it. The waiting
// request is answered with that record (a `sent` job), as if the following had ended unconfirmed.
void PrinterServer::_release_deleted(std::int64_t job_id) {
    if (auto it = jobs->waiters.find(job_id); it != jobs->waiters.end()) {
        app::Job last = it->second.last;
        finish(last);
    } else if (jobs->subscribers.contains(job_id)) {
        app::Job gone;
        gone.id = job_id;
        gone.state = "error";  // only decides that its cancellation mark goes too
        finish(gone);
    }
}

void PrinterServer::soon_update(std::int64_t job_id, Json fields) {
    auto* ctx = loop.load();
    if (!ctx) return;
    net::post(*ctx, [this, job_id, fields = std::move(fields)] { update(job_id, fields); });
}

std::shared_ptr<JobResult> PrinterServer::add_waiter(const app::Job& job, Json mode) {
    if (auto it = jobs->waiters.find(job.id); it != jobs->waiters.end()) return it->second.result;
    auto* ctx = loop.load();
    if (!ctx) throw std::logic_error("add_waiter: the server loop is not running");
    auto result = std::make_shared<JobResult>(ctx->get_executor());
    jobs->waiters.emplace(job.id, Waiter{result, std::move(mode), job});
    publish_idle();
    return result;
}

void PrinterServer::subscribe(std::int64_t job_id, ConnectionPtr connection) {
    if (connection) jobs->subscribers[job_id].insert(std::move(connection));
}

void PrinterServer::unsubscribe(const ConnectionPtr& connection) {
    for (auto it = jobs->subscribers.begin(); it != jobs->subscribers.end();) {
        it->second.erase(connection);
        it = it->second.empty() ? jobs->subscribers.erase(it) : std::next(it);
    }
}

bool PrinterServer::is_finished(const app::Job& job) const {
    return app::is_final(job.state) && !(job.state == "sent" && jobs->spools.contains(job.id));
}

void PrinterServer::drop_jobs_in_flight() {
    jobs->clear();
    publish_idle();
}

}  // namespace kestrel::server
