// The job lifecycle: counting and queueing prepared files, one worker per printer, the readiness wait,
// attempts with pauses, following a sent job and cancelling in every state.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "app/clock.h"
#include "app/fsutil.h"
#include "app/jobs.h"
#include "app/logging.h"
#include "printing/dispatch.h"
#include "printing/network_engines.h"
#include "printing/pages.h"
#include "printing/tcp_send.h"
#include "server/content.h"
#include "server/job_updates.h"
#include "server/printer_server.h"
#include "server/requests.h"
#include "status/tracking.h"

namespace kestrel::server {

namespace {
app::Logger& log() {
    return app::logger("kestrel");
}

// A printer that took a cancel can lose it and go on with the job (see status::JobWatch): while it
// still holds the job it is asked again, every CANCEL_REPEAT, at most CANCEL_REPEATS times.
constexpr std::chrono::seconds CANCEL_REPEAT{2};
constexpr int CANCEL_REPEATS = 5;

net::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    net::steady_timer timer(co_await net::this_coro::executor, delay);
    co_await timer.async_wait(net::use_awaitable);
}

// What a prepared file will print: its pages, or why nothing would come out.
struct Printable {
    int pages = 0;
    std::string problem;
};

Printable count_printable(const fs::path& file, const std::string& kind,
                          const std::optional<std::string>& pages) {
    if (kind == "raw") return {printing::count_pages(file, kind), ""};
    const int total = printing::pdf_page_total(file);
    if (total == 0)
        return {0, "PDF файлът не може да се отвори (повреден или не е PDF) — няма какво да се отпечата"};
    const auto selected =
        printing::select_pages(total, pages ? std::optional<std::string_view>(*pages) : std::nullopt);
    if (selected.empty())
        return {
            0, fmt::format("Страници „{}“ не избират нищо от документа ({} стр.) — няма какво да се отпечата",
                           pages.value_or(""), total)};
    return {static_cast<int>(selected.size()), ""};
}

std::string option_text(const Json& options, const char* key) {
    return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : "";
}
}  // namespace

net::awaitable<void> PrinterServer::prepare_and_queue(std::int64_t job_id, Json request,
                                                      printing::Printer printer, InlineDocuments documents) {
    Prepared prepared;
    std::string failure;
    try {
        auto ctx = prepare_context(*this, job_id);
        auto op = prepare(std::move(ctx), std::move(request), std::move(documents));
        prepared = co_await std::move(op);
    } catch (const PrintRequest& e) {
        failure = e.what();
    } catch (...) {
        // A cancel stops the download or the conversion under way: that is no fault to report.
        if (!jobs->canceled.count(job_id)) log().exception(fmt::format("Подготовка #{}", job_id));
        failure = "Грешка при подготовката: " + app::error_text(std::current_exception());
    }
    if (!failure.empty() && jobs->canceled.count(job_id)) {
        log().info("#{} отказано по време на подготовката ({})", job_id, failure);
        update(job_id, {{"state", "canceled"}, {"message", "Отказано преди печат"}});
        co_return;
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
    if (job->options.contains("pages") && job->options["pages"].is_string())
        pages_option = job->options["pages"].get<std::string>();
    auto count = [file, kind, pages_option] { return count_printable(file, kind, pages_option); };
    Printable printable = co_await in_pool(Lane::quick, count);
    if (!printable.problem.empty()) {
        update(job_id, {{"file", app::path_text(file)},
                        {"kind", kind},
                        {"bytes", size},
                        {"state", "error"},
                        {"message", printable.problem}});
        co_return;
    }
    int pages = printable.pages;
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
        auto status = co_await in_pool(Lane::quick, query);
        if (!status || status->ready != std::optional<bool>(false)) co_return "";
        double waited = app::now() - started;
        if (waited >= longest)
            co_return fmt::format("изпратено въпреки „{}“ — ще излезе, щом принтерът е готов", status->text);
        int seconds = static_cast<int>(waited);
        update(job_id,
               {{"state", "waiting_printer"},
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
        co_await in_pool(Lane::quick, refresh);
        printer = find_printer(std::nullopt, printer_name);
    }
    if (!printer) {
        update(job_id, {{"state", "error"}, {"message", "Принтерът вече го няма"}});
        co_return;
    }
    // Known before any attempt: no attempt nor pause would change the printer's formats.
    if (auto refusal = job->kind == "raw" ? printing::raw_data_refusal(*printer) : std::nullopt) {
        update(job_id, {{"state", "error"}, {"message", *refusal}});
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
        // Registered before the state reads `printing`, so a cancel from now on waits for this attempt.
        auto attempt = std::make_shared<SendingJob>(loop.load()->get_executor());
        jobs->sending[job_id] = attempt;
        update(job_id, {{"state", "printing"},
                        {"engine", printing::engine_label(engine)},
                        {"attempts", n},
                        {"message", n > 1 ? fmt::format("Опит {}/{}", n, attempts) : std::string()}});
        log().info("#{} → {} ({}, опит {}/{})", job_id, printer_name, engine, n, attempts);
        auto settings = config_snapshot();
        printing::Printer target = *printer;
        std::string path = app::path_text(file);
        PrinterRegistry* registry = &this->registry;
        // Read on the pool thread: a cancel cuts short a send that can stop (port 9100).
        auto stop = [flag = jobs->cancel_flag(job_id)] { return flag->load(); };
        auto send = [path, target, engine, settings, options, title, kind, registry, stop]() mutable {
            // A probe the engine made on demand goes into the registry, not just into this copy, so the
            // next job on this printer does not probe again (even when this one then failed).
            const auto before = target.caps;
            struct Keep {
                printing::Printer& target;
                const std::optional<printing::Capability>& before;
                PrinterRegistry* registry;
                ~Keep() {
                    if (target.caps && target.caps != before)
                        registry->probe_done(target.name, *target.caps, app::now());
                }
            } keep{target, before, registry};
            return printing::print_file(path, target, engine, *settings, options, title, kind, stop);
        };
        std::string error;
        bool partly_sent = false;
        try {
            result = co_await in_pool(Lane::printer, send);
        } catch (const printing::SendStopped& e) {
            error = e.what();
            partly_sent = e.handed > 0;
        } catch (...) {
            error = app::error_text(std::current_exception());
        }
        jobs->sending.erase(job_id);
        if (partly_sent) {
            // Stopped for the cancel after part of the job reached the printer, which may print that
            // part: neither cancelled (something may come out) nor sent (not all of it went).
            log().warning("#{} отказано по време на изпращането: {}", job_id, error);
            update(job_id, {{"state", "error"}, {"message", error}});
            answer_cancel(*attempt, false);
            co_return;
        }
        if (!result && jobs->canceled.count(job_id)) {
            // Nothing reached the printer, and the user no longer wants it: no further attempt.
            log().info("#{} отказано по време на опит {}: {}", job_id, n, error);
            update(job_id, {{"state", "canceled"}, {"message", "Отказано преди печат"}});
            answer_cancel(*attempt, true);
            co_return;
        }
        if (result) {
            // The user's own settings for this printer changed the job: its message says so.
            std::string corrected = option_text(job->options, "corrected");
            if (!corrected.empty()) note += (note.empty() ? "" : "; ") + corrected;
            auto sent = finish_sending(job_id, *printer, *result, engine, note, attempt);
            co_await std::move(sent);
            co_return;
        }
        log().warning("#{} опит {}/{} не успя: {}", job_id, n, attempts, error);
        if (n == attempts) {
            update(job_id, {{"state", "error"}, {"message", error}});
            co_return;
        }
        update(job_id,
               {{"state", "retry_wait"},
                {"message", fmt::format("{} — нов опит след {} с", error, static_cast<long>(delay))}});
        co_await sleep_for(std::chrono::milliseconds(static_cast<long>(delay * retry_unit.count())));
    }
}

net::awaitable<void> PrinterServer::cancel_after_sending(std::int64_t job_id,
                                                         std::shared_ptr<SendingJob> attempt) {
    auto removing = cancel_followed(job_id);
    const bool canceled = co_await std::move(removing);
    answer_cancel(*attempt, canceled);
}

void PrinterServer::answer_cancel(SendingJob& attempt, bool answer) {
    attempt.cancel_answer = answer;
    attempt.over.notify();
}

net::awaitable<void> PrinterServer::finish_sending(std::int64_t job_id, printing::Printer printer,
                                                   printing::EngineResult result, std::string engine,
                                                   std::string note, std::shared_ptr<SendingJob> attempt) {
    std::string message = result.message + (note.empty() ? "" : "; " + note);
    std::string label = printing::engine_label(result.engine.empty() ? engine : result.engine);
    log().info("#{} изпратено: {}", job_id, message);
    const bool cancel_asked = jobs->canceled.count(job_id) > 0;
    // The cancel came while sending: what was sent is no longer wanted. The mark has done its work;
    // from here on the spooler decides, and the job's state follows what it says.
    if (cancel_asked) {
        jobs->canceled.erase(job_id);
        jobs->cancel_flags.erase(job_id);
    }
    if (result.spool && config().value("track_jobs", true)) {
        auto ended = std::make_shared<net::steady_timer>(*loop.load(), net::steady_timer::time_point::max());
        jobs->spools[job_id] =
            FollowedJob{.printer = printer, .handle = *result.spool, .base_message = message, .ended = ended};
        publish_idle();
        update(job_id, {{"state", "sent"},
                        {"message", message},
                        {"spool_id", std::to_string(result.spool->job_id)},
                        {"engine", label}});
        net::co_spawn(*loop.load(), track(job_id, printer, *result.spool, message), net::detached);
        if (cancel_asked) net::co_spawn(*loop.load(), cancel_after_sending(job_id, attempt), net::detached);
        co_return;
    }
    if (cancel_asked) message += "; отказът закъсня — задачата вече беше предадена на принтера";
    update(job_id, {{"state", "sent"}, {"message", message}, {"engine", label}});
    if (cancel_asked) answer_cancel(*attempt, false);
}

net::awaitable<void> PrinterServer::track(std::int64_t job_id, printing::Printer printer,
                                          printing::SpoolHandle handle, std::string base_message) {
    // Followed from the loop: a timer waits between polls and only each poll takes a pool thread, so
    // any number of followed jobs leaves the pool to downloads, status queries and printing.
    auto watch = std::make_shared<status::JobWatch>(printer, handle);
    auto wake = std::make_shared<net::steady_timer>(co_await net::this_coro::executor);
    if (auto it = jobs->spools.find(job_id); it != jobs->spools.end()) it->second.wake = wake;
    const auto deadline = std::chrono::steady_clock::now() + watch_timing.timeout;
    const bool asks_printer = handle.type == "ipp" && !status::is_cups_job(printer, handle);
    std::optional<std::chrono::steady_clock::time_point> cancel_asked_at;
    int cancel_repeats = 0;
    std::optional<status::WatchResult> outcome;
    while (!outcome) {
        if (stopping.load()) {
            outcome = status::WatchResult{"sent", ""};
            break;
        }
        auto it = jobs->spools.find(job_id);
        const bool cancel_accepted = it != jobs->spools.end() && it->second.cancel_accepted;
        if (cancel_accepted && handle.type == "windows") {
            // The spooler deleted it: a deleted job prints no further (and GetJob no longer finds it).
            outcome = status::WatchResult{"canceled", "Отказано"};
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            outcome = status::JobWatch::timed_out();
            break;
        }
        if (cancel_accepted && !cancel_asked_at) cancel_asked_at = now;
        auto poll = [watch] { return watch->poll(); };
        status::JobWatch::Step step;
        try {
            step = co_await in_pool(Lane::printer, poll);
        } catch (...) {
            step.final = status::WatchResult{"sent", app::error_text(std::current_exception())};
        }
        if (step.news && !step.final) update(job_id, {{"message", base_message + " · " + *step.news}});
        if (step.final) {
            outcome = step.final;
            it = jobs->spools.find(job_id);
            if (outcome->state == "canceled" && it != jobs->spools.end() && it->second.cancel_asked)
                outcome->message = "Отказано";
            break;
        }
        if (asks_printer && cancel_asked_at && cancel_repeats < CANCEL_REPEATS &&
            std::chrono::steady_clock::now() - *cancel_asked_at >= CANCEL_REPEAT) {
            ++cancel_repeats;
            cancel_asked_at = std::chrono::steady_clock::now();
            log().debug("#{} принтерът още държи задачата след отказа — отказвам отново", job_id);
            auto again = [printer, handle] { return status::cancel_spool(printer, handle); };
            auto asking = in_pool(Lane::printer, again);
            co_await std::move(asking);
        }
        wake->expires_after(std::min<std::chrono::steady_clock::duration>(
            watch_timing.interval, deadline - std::chrono::steady_clock::now()));
        co_await wake->async_wait(net::as_tuple(net::use_awaitable));
    }
    std::shared_ptr<net::steady_timer> ended;
    if (auto it = jobs->spools.find(job_id); it != jobs->spools.end()) ended = it->second.ended;
    jobs->spools.erase(job_id);
    publish_idle();
    log().info("#{} {}", job_id, outcome->message);
    update(job_id, {{"state", outcome->state}, {"message", outcome->message}, {"spool_id", ""}});
    // Past: every wait on it ends now, and a later one at once.
    if (ended) ended->expires_at(net::steady_timer::time_point::min());
}

net::awaitable<bool> PrinterServer::cancel_job(std::int64_t job_id) {
    auto reading = job_record(job_id);
    auto job = co_await std::move(reading);
    if (!job) co_return false;
    // The record may come from the store thread, and the job may have moved on while it was read: what
    // is in flight on the loop now decides first, the state read only where nothing is.
    if (auto it = jobs->sending.find(job_id); it != jobs->sending.end()) {
        // Being sent: whether it prints is known once the attempt is over (the sender stops early
        // where it can); the answer waits for that.
        jobs->mark_canceled(job_id);
        auto attempt = it->second;
        while (!attempt->cancel_answer) {
            auto waiting = attempt->over.wait();
            co_await std::move(waiting);
        }
        co_return *attempt->cancel_answer;
    }
    if (jobs->spools.contains(job_id)) {
        auto removing = cancel_followed(job_id);
        bool accepted = co_await std::move(removing);
        co_return accepted;
    }
    if (!app::is_active(job->state)) co_return false;
    jobs->mark_canceled(job_id);
    // True only when the record now says `canceled`: a job that ended meanwhile keeps its end.
    auto ended = update(job_id, {{"state", "canceled"}, {"message", "Отказано"}});
    if (!ended) {  // written on the store thread: its outcome is read back behind the write
        co_await written_so_far();
        auto rereading = job_record(job_id);
        ended = co_await std::move(rereading);
    }
    if (ended && ended->state == "canceled") co_return true;
    jobs->canceled.erase(job_id);
    jobs->cancel_flags.erase(job_id);
    co_return false;
}

net::awaitable<bool> PrinterServer::cancel_followed(std::int64_t job_id) {
    auto it = jobs->spools.find(job_id);
    if (it == jobs->spools.end()) co_return false;
    printing::Printer printer = it->second.printer;
    printing::SpoolHandle handle = it->second.handle;
    // Said before the spooler is asked: the watch may see the job canceled before the answer is back.
    it->second.cancel_asked = true;
    auto remove = [printer, handle] { return status::cancel_spool(printer, handle); };
    bool accepted = co_await in_pool(Lane::printer, remove);
    it = jobs->spools.find(job_id);  // the following may have ended meanwhile
    if (it == jobs->spools.end()) {
        auto reading = job_record(job_id);
        auto job = co_await std::move(reading);
        const bool ended_canceled = accepted && job && job->state == "canceled";
        co_return ended_canceled;
    }
    if (!accepted) {
        update(job_id, {{"message", it->second.base_message +
                                        " · Принтерът не прие отказа — задачата остава в опашката"}});
        co_return false;
    }
    // Recorded `canceled` only once the spooler says so: ask it again now.
    it->second.cancel_accepted = true;
    if (it->second.wake) it->second.wake->cancel();
    // A printer may accept the cancel of a job it then prints all the same: the answer is its last
    // word, true only when the job ends `canceled`.
    auto ended = it->second.ended;
    while (ended && jobs->spools.contains(job_id)) {
        auto waiting = ended->async_wait(net::as_tuple(net::use_awaitable));
        co_await std::move(waiting);
    }
    co_await written_so_far();
    auto reading = job_record(job_id);
    auto job = co_await std::move(reading);
    co_return job && job->state == "canceled";
}

}  // namespace kestrel::server
