#include "status/tracking.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "printing/ipp.h"
#include "printing/run_and_log.h"
#include "printing/spooler.h"
#include "status/cups_outcome.h"
#include "status/printer_status.h"

namespace kestrel::status {

namespace {

using Clock = std::chrono::steady_clock;

app::Logger& log() {
    return app::logger("kestrel");
}

const WatchResult PRINTED{"printed", "Отпечатано"};

// Reasons that only say the job is moving along; they never name a problem.
bool routine_reason(std::string_view reason) {
    for (std::string_view prefix :
         {"job-printing", "job-queued", "job-incoming", "processing-to-stop-point", "job-transforming"})
        if (reason.substr(0, prefix.size()) == prefix) return true;
    return false;
}

// Reasons of a held or stopped job that mean the document will never print as it is: the spooler
// keeps it (and every later job of the queue waits behind it) until someone removes it.
const std::pair<std::string_view, const char*> JOB_FAULTS[] = {
    {"job-data-insufficient", "спулерът не можа да добави документа"},
    {"document-format-error", "документът е повреден"},
    {"document-unprintable-error", "документът не може да се отпечата"},
    {"document-access-error", "документът не може да се прочете"},
    {"unsupported-document-format", "принтерът не поддържа вида на документа"},
    {"unsupported-compression", "принтерът не поддържа компресията"},
    {"compression-error", "грешка в компресията"},
    {"aborted-by-system", "спулерът прекъсна задачата"},
};

}  // namespace

std::optional<std::string> _job_fault(const std::string& state, const std::vector<std::string>& reasons,
                                      const std::string& message) {
    if (state != "held" && state != "stopped") return std::nullopt;
    std::string texts;
    for (const auto& reason : reasons)
        for (const auto& [keyword, text] : JOB_FAULTS)
            if (reason == keyword)
                texts += (texts.empty() ? "" : ", ") + std::string(text) + " (" + reason + ")";
    if (texts.empty()) return std::nullopt;
    std::string what = state == "held" ? "Задачата е задържана в опашката" : "Задачата е спряна";
    return what + ": " + texts + (message.empty() ? "" : " — " + message);
}

JobWatch::JobWatch(Printer printer, SpoolHandle spool)
    : printer_(std::move(printer)), spool_(std::move(spool)) {}

WatchResult JobWatch::timed_out() {
    return {"sent", "Изпратено (все още не е потвърдено отпечатване)"};
}

JobWatch::Step JobWatch::poll() {
    try {
        std::optional<WatchResult> final;
        std::string progress;
        if (spool_.type == "windows")
            progress = poll_windows(final);
        else if (spool_.type == "ipp")
            progress = poll_ipp(final);
        else
            throw std::runtime_error(fmt::format("непознат вид задача „{}“", spool_.type));
        if (final) return {final, std::nullopt};
        return judge(std::move(progress));
    } catch (...) {
        log().debug("Следене на задача {}: {}", app::dumps(printing::Json(spool_)),
                    app::error_text(std::current_exception()));
        return {WatchResult{"sent", "Изпратено (принтерът не съобщава кога е отпечатано)"},
                "Не мога да проследя задачата"};
    }
}

JobWatch::Step JobWatch::judge(std::string progress) {
    if (progress == reported_) return {};
    reported_ = progress;
    return {std::nullopt, std::move(progress)};
}

std::string JobWatch::poll_windows(std::optional<WatchResult>& final) {
    auto spooler = printing::spooler();
    std::optional<printing::SpoolerJob> job;
    {
        printing::OpenedPrinter handle(*spooler, printer_.name);
        job = spooler->get_job(handle.handle(), spool_.job_id);
    }
    if (!job) {  // it has left the queue
        final = PRINTED;
        return {};
    }
    std::uint32_t s = job->status;
    if (s & (JOB_PRINTED | JOB_COMPLETE)) {
        final = PRINTED;
        return {};
    }
    if ((s & JOB_DELETED) || ((s & JOB_DELETING) && !(s & JOB_ERROR))) {
        final = WatchResult{"canceled", "Задачата е изтрита от опашката"};
        return {};
    }
    if (s & JOB_PRINTING) printing_seen_ = true;
    if (auto problem = _windows_job_problem(s); !problem.empty()) return problem;
    // Between pages the status can read 0 again; once printing was seen it stays "printing".
    if (printing_seen_ && job->total_pages > 0)
        return fmt::format("Печата… {}/{} стр.", job->pages_printed, job->total_pages);
    if (printing_seen_) return "Печата…";
    return "В опашката на принтера";
}

std::string JobWatch::poll_ipp(std::optional<WatchResult>& final) {
    auto job = printing::get_job_state(spool_.uri, spool_.job_id, is_cups_job(printer_, spool_));
    // CUPS completes a job whose backend could not hand it on ("Unable to add document to print job."
    // from a printer that refused the format): only the backend's last message tells.
    if (job.state == "completed" && job.printer_message.starts_with("Unable to"))
        final = WatchResult{"error", "Принтерът не прие задачата: " + job.printer_message};
    else if (auto outcome = _finished_cups_job(printer_, spool_, job))
        final = outcome;  // only the printer behind the queue knows whether it printed it
    else if (job.state == "completed")
        final = PRINTED;
    else if (job.state == "canceled")
        final = WatchResult{"canceled", "Задачата е отказана"};
    if (job.state == "aborted") {
        auto said = app::trim(job.message);  // printers pad it ("ERROR: jam" becomes " jam")
        final = WatchResult{"error", said.empty() ? "Принтерът прекъсна задачата" : said};
    }
    // A printer can say `canceled` for a moment and then print the job all the same: ippeveprinter
    // marks a job cancelled at once while it is pending, and a printing thread that had already taken
    // the job then sets it processing and completes it. A printer's `canceled` ends the watch only
    // once it has said so for CANCEL_CONFIRM; the local CUPS does not go back on its word.
    if (final && final->state == "canceled" && !is_cups_job(printer_, spool_)) {
        const auto now = Clock::now();
        if (!canceled_since_) canceled_since_ = now;
        if (now - *canceled_since_ < CANCEL_CONFIRM) {
            final.reset();
            return "Отказва се…";
        }
    } else {
        canceled_since_.reset();
    }
    if (final) return {};
    if (auto fault = _job_fault(job.state, job.reasons, job.message)) {
        final = WatchResult{"error", *fault};
        return {};
    }
    std::string problems;
    for (auto& reason : job.reasons) {
        if (routine_reason(reason)) continue;
        auto [text, blocks] = _reason_info(reason);
        if (blocks) problems += (problems.empty() ? "" : ", ") + text;
    }
    if (!problems.empty()) return problems;
    if (job.state == "processing") return "Печата…";
    if (job.state == "pending") return "В опашката на принтера";
    if (job.state == "held") return "Задържана";
    if (job.state == "stopped") return job.message.empty() ? "Спряна" : job.message;
    return job.state;
}

namespace {

std::string spool_text(const SpoolHandle& spool) {
    return app::dumps(printing::Json(spool));
}

// Waits up to `wait`, looking at the stop test now and then so a stop does not wait out the interval.
void pause(Clock::duration wait, const StopTest& stop) {
    constexpr auto slice = std::chrono::milliseconds(100);
    auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        if (stop && stop()) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(slice, until - Clock::now()));
    }
}

}  // namespace

std::string _windows_job_problem(std::uint32_t status) {
    static const std::pair<std::uint32_t, const char*> order[] = {
        {JOB_PAPEROUT, "Няма хартия"},
        {JOB_OFFLINE, "Принтерът е изключен"},
        {JOB_USER_INTERVENTION, "Нужна е намеса при принтера"},
        {JOB_BLOCKED, "Задачата чака (блокирана опашка)"},
        {JOB_ERROR, "Грешка в принтера"},
        {JOB_PAUSED, "Задачата е на пауза"},
    };
    for (auto& [bit, text] : order)
        if (status & bit) return text;
    return "";
}

WatchResult watch_job(const Printer& printer, const SpoolHandle& spool, const ProgressCallback& progress,
                      const StopTest& stop, WatchTiming timing) {
    JobWatch watch(printer, spool);
    auto start = Clock::now();
    while (Clock::now() - start < timing.timeout) {
        if (stop && stop()) return {"sent", ""};
        JobWatch::Step step = watch.poll();
        if (step.news && progress) {
            try {
                progress(*step.news);
            } catch (...) {
                log().debug("Следене на задача {}: {}", spool_text(spool),
                            app::error_text(std::current_exception()));
                try {
                    progress("Не мога да проследя задачата");
                } catch (...) {
                    // the callback has failed before; the watch ends the same way
                }
                return {"sent", "Изпратено (принтерът не съобщава кога е отпечатано)"};
            }
        }
        if (step.final) return *step.final;
        auto left = timing.timeout - (Clock::now() - start);
        pause(std::min<Clock::duration>(timing.interval, left), stop);
    }
    return JobWatch::timed_out();
}

WatchResult watch_job(const Printer& printer, const SpoolHandle& spool, const ProgressCallback& progress,
                      const std::atomic<bool>& stop_flag, WatchTiming timing) {
    return watch_job(printer, spool, progress, StopTest([&stop_flag] { return stop_flag.load(); }), timing);
}

bool is_cups_job(const Printer& printer, const SpoolHandle& spool) {
    return spool.type == "ipp" && spool.uri == cups_uri(printer.name);
}

bool cancel_spool(const Printer& printer, const SpoolHandle& spool) {
    try {
        if (spool.type == "windows") {
            auto spooler = printing::spooler();
            printing::OpenedPrinter handle(*spooler, printer.name);
            spooler->delete_job(handle.handle(), spool.job_id);
            return true;
        }
        if (is_cups_job(printer, spool)) {
            // Exits non-zero when CUPS refuses (not the owner, the job already completed, …).
            printing::run_and_log({"cancel", std::to_string(spool.job_id)}, std::chrono::seconds(30));
            return true;
        }
        if (spool.type == "ipp") return printing::cancel_job(spool.uri, spool.job_id);
        throw std::runtime_error(fmt::format("непознат вид задача „{}“", spool.type));
    } catch (...) {
        log().warning("Отказ на задачата в принтера: {}", app::error_text(std::current_exception()));
        return false;
    }
}

}  // namespace kestrel::status
