// The job lifecycle: counting and queueing prepared files, one worker per printer, the readiness wait,
// attempts with pauses, following a sent job and cancelling in every state.
#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/clock.h"
#include "app/jobs.h"
#include "app/logging.h"
#include "printing/dispatch.h"
#include "printing/pages.h"
#include "server/content.h"
#include "server/job_updates.h"
#include "server/printer_server.h"
#include "server/requests.h"
#include "app/fsutil.h"
#include "status/tracking.h"

namespace kestrel::server {

namespace {
app::Logger& log() { return app::logger("kestrel"); }

net::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    net::steady_timer timer(co_await net::this_coro::executor, delay);
    co_await timer.async_wait(net::use_awaitable);
}

std::string option_text(const Json& options, const char* key) {
    return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : "";
}
}  // namespace

net::awaitable<void> PrinterServer::prepare_and_queue(std::int64_t job_id, Json request, printing::Printer printer) {
    Prepared prepared;
    std::string failure;
    try {
        auto ctx = prepare_context(*this, job_id);
        auto op = prepare(std::move(ctx), std::move(request));
        prepared = co_await std::move(op);
    } catch (const PrintRequest& e) {
        failure = e.what();
    } catch (...) {
        log().exception(fmt::format("Подготовка #{}", job_id));
        failure = "Грешка при подготовката: " + app::error_text(std::current_exception());
    }
    if (!failure.empty()) {
        update(job_id, {{"state", "error"}, {"message", failure}});
        co_return;
    }
    auto queueing = queue_prepared(job_id, prepared.file, prepared.kind, prepared.size, printer.name);
    co_await std::move(queueing);
}

net::awaitable<void> PrinterServer::queue_prepared(std::int64_t job_id, fs::path file, std::string kind,
                                                   std::uint64_t size, std::string printer_name) {
    auto reading = job_record(job_id);
    auto job = co_await std::move(reading);
    if (!job) co_return;
    std::optional<std::string> pages_option;
    if (job->options.contains("pages") && job->options["pages"].is_string()) pages_option = job->options["pages"].get<std::string>();
    auto count = [file, kind, pages_option] {
        return printing::count_pages(file, kind, pages_option ? std::optional<std::string_view>(*pages_option) : std::nullopt);
    };
    int pages = co_await in_pool(count);
    std::int64_t copies = job->copies > 0 ? job->copies : 1;
    std::string duplex = option_text(job->options, "duplex");
    std::int64_t sheets = pages * copies;
    if (kind == "pdf" && (duplex == "long" || duplex == "short")) sheets = ((pages + 1) / 2) * copies;
    update(job_id, {{"file", app::path_text(file)},
                    {"kind", kind},
                    {"bytes", size},
                    {"pages", pages},
                    {"sheets", sheets},
                    {"state", "queued"},
                    {"message", kind == "raw" ? std::string("RAW") : fmt::format("{} стр.", pages)}});
    enqueue(job_id, printer_name);
}

void PrinterServer::enqueue(std::int64_t job_id, const std::string& printer_name) {
    if (jobs->canceled.count(job_id)) {
        update(job_id, {{"state", "canceled"}, {"message", "Отказано преди печат"}});
        return;
    }
    auto& queue = jobs->queues[printer_name];
    bool fresh = !jobs->workers.count(printer_name);
    if (fresh) jobs->workers[printer_name] = std::make_shared<QueueSignal>(loop.load()->get_executor());
    queue.push_back(job_id);
    publish_idle();
    jobs->workers[printer_name]->notify();
    if (fresh) net::co_spawn(*loop.load(), worker(printer_name), net::detached);
    int ahead = static_cast<int>(queue.size()) - 1;
    if (ahead > 0) update(job_id, {{"message", fmt::format("В опашка — {} преди нея", ahead)}});
}

net::awaitable<void> PrinterServer::worker(std::string printer_name) {
    auto signal = jobs->workers[printer_name];
    for (;;) {
        auto& queue = jobs->queues[printer_name];
        if (queue.empty()) {
            co_await signal->wait();
            continue;
        }
        std::int64_t job_id = queue.front();
        queue.pop_front();
        publish_idle();
        std::string failure;
        try {
            auto running = run_job(job_id, printer_name);
            co_await std::move(running);
        } catch (...) {
            log().exception(fmt::format("Печат #{}", job_id));
            failure = app::error_text(std::current_exception());
        }
        if (!failure.empty()) update(job_id, {{"state", "error"}, {"message", failure}});
    }
}

net::awaitable<std::string> PrinterServer::wait_printer_ready(std::int64_t job_id, std::string printer_name) {
    if (!config().value("check_ready", true)) co_return "";
    double longest = config().value("queue_max_wait_min", 5.0) * 60.0;
    double started = app::now();
    for (;;) {
        if (jobs->canceled.count(job_id)) co_return "canceled";
        auto self = this;
        auto query = [self, printer_name] { return self->refresh_status(printer_name, true); };
        auto status = co_await in_pool(query);
        if (!status || status->ready != std::optional<bool>(false)) co_return "";
        double waited = app::now() - started;
        if (waited >= longest)
            co_return fmt::format("изпратено въпреки „{}“ — ще излезе, щом принтерът е готов", status->text);
        int seconds = static_cast<int>(waited);
        update(job_id, {{"state", "waiting_printer"},
                        {"message", fmt::format("{} — чака ({}:{:02})", status->text, seconds / 60, seconds % 60)}});
        co_await sleep_for(ready_poll);
    }
}

net::awaitable<void> PrinterServer::run_job(std::int64_t job_id, std::string printer_name) {
    auto reading = job_record(job_id);
    auto job = co_await std::move(reading);
    if (!job || jobs->canceled.count(job_id) || job->state == "canceled") {
        update(job_id, {{"state", "canceled"}, {"message", "Отказано преди печат"}});
        co_return;
    }
    auto printer = find_printer(std::nullopt, printer_name);
    if (!printer) {
        auto self = this;
        auto refresh = [self] { self->refresh_printers(); };
        co_await in_pool(refresh);
        printer = find_printer(std::nullopt, printer_name);
    }
    if (!printer) {
        update(job_id, {{"state", "error"}, {"message", "Принтерът вече го няма"}});
        co_return;
    }
    auto readiness = wait_printer_ready(job_id, printer_name);
    std::string note = co_await std::move(readiness);
    if (note == "canceled") {
        update(job_id, {{"state", "canceled"}, {"message", "Отказано преди печат"}});
        co_return;
    }

    printing::PrintOptions options = parse_options(job->options);
    std::string engine = option_text(job->options, "engine");
    if (engine.empty()) engine = engine_for(printer_name);
    // At least one attempt whatever the setting says: none at all would leave the job "sent" unprinted.
    int attempts = 1 + std::max(0, config().value("retry_count", 2));
    double delay = config().value("retry_delay", 10.0);
    std::string title = job->title.empty() ? "Kestrel" : job->title;
    std::string kind = job->kind.empty() ? "pdf" : job->kind;
    fs::path file = app::u8path(job->file);

    std::optional<printing::EngineResult> result;
    for (int n = 1; n <= attempts; ++n) {
        if (jobs->canceled.count(job_id)) {
            update(job_id, {{"state", "canceled"}, {"message", "Отказано преди печат"}});
            co_return;
        }
        update(job_id, {{"state", "printing"},
                        {"engine", printing::engine_label(engine)},
                        {"attempts", n},
                        {"message", n > 1 ? fmt::format("Опит {}/{}", n, attempts) : std::string()}});
        log().info("#{} → {} ({}, опит {}/{})", job_id, printer_name, engine, n, attempts);
        auto settings = config_snapshot();
        printing::Printer target = *printer;
        std::string path = app::path_text(file);
        PrinterRegistry* registry = &this->registry;
        auto send = [path, target, engine, settings, options, title, kind, registry]() mutable {
            // A probe the engine made on demand goes into the registry, not just into this copy, so the
            // next job on this printer does not probe again (even when this one then failed).
            const auto before = target.caps;
            struct Keep {
                printing::Printer& target;
                const std::optional<printing::Capability>& before;
                PrinterRegistry* registry;
                ~Keep() {
                    if (target.caps && target.caps != before) registry->probe_done(target.name, *target.caps, app::now());
                }
            } keep{target, before, registry};
            return printing::print_file(path, target, engine, *settings, options, title, kind);
        };
        std::string error;
        try {
            result = co_await in_pool(send);
        } catch (...) {
            error = app::error_text(std::current_exception());
        }
        if (result) break;
        log().warning("#{} опит {}/{} не успя: {}", job_id, n, attempts, error);
        if (n == attempts) {
            update(job_id, {{"state", "error"}, {"message", error}});
            co_return;
        }
        update(job_id, {{"state", "retry_wait"},
                        {"message", fmt::format("{} — нов опит след {} с", error, static_cast<long>(delay))}});
        co_await sleep_for(std::chrono::milliseconds(static_cast<long>(delay * retry_unit.count())));
    }

    std::string message = result->message + (note.empty() ? "" : "; " + note);
    std::string label = printing::engine_label(result->engine.empty() ? engine : result->engine);
    log().info("#{} изпратено: {}", job_id, message);
    if (result->spool && config().value("track_jobs", true)) {
        jobs->spools[job_id] = FollowedJob{*printer, *result->spool};
        publish_idle();
        update(job_id, {{"state", "sent"},
                        {"message", message},
                        {"spool_id", std::to_string(result->spool->job_id)},
                        {"engine", label}});
        net::co_spawn(*loop.load(), track(job_id, *printer, *result->spool, message), net::detached);
    } else {
        update(job_id, {{"state", "sent"}, {"message", message}, {"engine", label}});
    }
}

net::awaitable<void> PrinterServer::track(std::int64_t job_id, printing::Printer printer, printing::SpoolHandle handle,
                                          std::string base_message) {
    auto self = this;
    // The stop test reads the mark from a pool thread: hand it a flag the loop sets on cancellation.
    auto stop_flag = jobs->cancel_flag(job_id);
    auto watch = [self, job_id, printer, handle, base_message, stop_flag] {
        auto progress = [self, job_id, base_message](const std::string& text) {
            self->soon_update(job_id, {{"message", base_message + " · " + text}});
        };
        auto stop = [stop_flag, self] { return stop_flag->load() || self->stopping.load(); };
        return status::watch_job(printer, handle, progress, stop, self->watch_timing);
    };
    status::WatchResult outcome;
    try {
        outcome = co_await in_pool(watch);
    } catch (...) {
        outcome = {"sent", app::error_text(std::current_exception())};
    }
    jobs->spools.erase(job_id);
    publish_idle();
    if (jobs->canceled.count(job_id)) outcome = {"canceled", "Отказано"};
    log().info("#{} {}", job_id, outcome.message);
    update(job_id, {{"state", outcome.state}, {"message", outcome.message}, {"spool_id", ""}});
}

net::awaitable<bool> PrinterServer::cancel_job(std::int64_t job_id) {
    auto reading = job_record(job_id);
    auto job = co_await std::move(reading);
    if (!job) co_return false;
    if (app::is_active(job->state)) {
        jobs->mark_canceled(job_id);
        if (job->state != "printing") update(job_id, {{"state", "canceled"}, {"message", "Отказано"}});
        co_return true;
    }
    auto followed = jobs->spools.find(job_id);
    if (job->state == "sent" && followed != jobs->spools.end()) {
        jobs->mark_canceled(job_id);
        printing::Printer printer = followed->second.printer;
        printing::SpoolHandle handle = followed->second.handle;
        auto remove = [printer, handle] { return status::cancel_spool(printer, handle); };
        bool answer = co_await in_pool(remove);
        co_return answer;
    }
    co_return false;
}

}  // namespace kestrel::server
