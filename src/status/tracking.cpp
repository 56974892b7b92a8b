#include "status/tracking.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "app/jsonfmt.h"
#include "app/logging.h"
#include "printing/ipp.h"
#include "printing/spooler.h"
#include "status/printer_status.h"

namespace kestrel::status {

namespace {

using Clock = std::chrono::steady_clock;

app::Logger& log() {
    return app::logger("kestrel");
}

const WatchResult PRINTED{"printed", "Отпечатано"};

// One poll: a final result, or the progress text to report.
struct Poll {
    std::optional<WatchResult> final;
    std::string progress;
};

// Reasons that only say the job is moving along; they never name a problem.
bool routine_reason(std::string_view reason) {
    for (std::string_view prefix :
         {"job-printing", "job-queued", "job-incoming", "processing-to-stop-point", "job-transforming"})
        if (reason.substr(0, prefix.size()) == prefix) return true;
    return false;
}

class Watch {
  public:
    Watch(const Printer& printer, const SpoolHandle& spool) : printer_(printer), spool_(spool) {}

    Poll poll() {
        if (spool_.type == "windows") return poll_windows();
        if (spool_.type == "ipp") return poll_ipp();
        throw std::runtime_error(fmt::format("непознат вид задача „{}“", spool_.type));
    }

  private:
    Poll poll_windows() {
        auto spooler = printing::spooler();
        std::optional<printing::SpoolerJob> job;
        {
            printing::OpenedPrinter handle(*spooler, printer_.name);
            job = spooler->get_job(handle.handle(), spool_.job_id);
        }
        if (!job) return {PRINTED, {}};  // it has left the queue
        std::uint32_t s = job->status;
        if (s & (JOB_PRINTED | JOB_COMPLETE)) return {PRINTED, {}};
        if ((s & JOB_DELETED) || ((s & JOB_DELETING) && !(s & JOB_ERROR)))
            return {WatchResult{"canceled", "Задачата е изтрита от опашката"}, {}};
        if (s & JOB_PRINTING) printing_seen_ = true;
        if (auto problem = _windows_job_problem(s); !problem.empty()) return {std::nullopt, problem};
        // Between pages the status can read 0 again; once printing was seen it stays "printing".
        if (printing_seen_ && job->total_pages > 0)
            return {std::nullopt, fmt::format("Печата… {}/{} стр.", job->pages_printed, job->total_pages)};
        if (printing_seen_) return {std::nullopt, "Печата…"};
        return {std::nullopt, "В опашката на принтера"};
    }

    Poll poll_ipp() {
        auto job = printing::get_job_state(spool_.uri, spool_.job_id);
        if (job.state == "completed") return {PRINTED, {}};
        if (job.state == "canceled") return {WatchResult{"canceled", "Задачата е отказана"}, {}};
        if (job.state == "aborted")
            return {WatchResult{"error", job.message.empty() ? "Принтерът прекъсна задачата" : job.message},
                    {}};
        std::string problems;
        for (auto& reason : job.reasons) {
            if (routine_reason(reason)) continue;
            auto [text, blocks] = _reason_info(reason);
            if (blocks) problems += (problems.empty() ? "" : ", ") + text;
        }
        if (!problems.empty()) return {std::nullopt, problems};
        if (job.state == "processing") return {std::nullopt, "Печата…"};
        if (job.state == "pending") return {std::nullopt, "В опашката на принтера"};
        if (job.state == "held") return {std::nullopt, "Задържана"};
        if (job.state == "stopped") return {std::nullopt, job.message.empty() ? "Спряна" : job.message};
        return {std::nullopt, job.state};
    }

    const Printer& printer_;
    const SpoolHandle& spool_;
    bool printing_seen_ = false;
};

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
    Watch watch(printer, spool);
    std::optional<std::string> reported;
    auto start = Clock::now();
    while (Clock::now() - start < timing.timeout) {
        if (stop && stop()) return {"sent", ""};
        try {
            Poll poll = watch.poll();
            if (poll.final) return *poll.final;
            if (poll.progress != reported) {
                reported = poll.progress;
                if (progress) progress(poll.progress);
            }
        } catch (...) {
            log().debug("Следене на задача {}: {}", spool_text(spool),
                        app::error_text(std::current_exception()));
            try {
                if (progress) progress("Не мога да проследя задачата");
            } catch (...) {
                // the callback has failed before; the watch ends the same way
            }
            return {"sent", "Изпратено (принтерът не съобщава кога е отпечатано)"};
        }
        auto left = timing.timeout - (Clock::now() - start);
        pause(std::min<Clock::duration>(timing.interval, left), stop);
    }
    return {"sent", "Изпратено (все още не е потвърдено отпечатване)"};
}

WatchResult watch_job(const Printer& printer, const SpoolHandle& spool, const ProgressCallback& progress,
                      const std::atomic<bool>& stop_flag, WatchTiming timing) {
    return watch_job(printer, spool, progress, StopTest([&stop_flag] { return stop_flag.load(); }), timing);
}

bool cancel_spool(const Printer& printer, const SpoolHandle& spool) {
    try {
        if (spool.type == "windows") {
            auto spooler = printing::spooler();
            printing::OpenedPrinter handle(*spooler, printer.name);
            spooler->delete_job(handle.handle(), spool.job_id);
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
