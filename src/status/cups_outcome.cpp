#include "status/cups_outcome.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/logging.h"

namespace kestrel::status {

namespace {

// Seconds either side of the CUPS job's processing in which the printer's job may have been created:
// both clocks are read in whole seconds, and each answer takes a moment to arrive.
constexpr double SLACK_SECONDS = 2.0;
// How many of the printer's most recent finished jobs are looked at.
constexpr std::size_t RECENT_JOBS = 20;

app::Logger& log() {
    return app::logger("kestrel");
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

const std::string* text_of(const printing::IppAttributes& attrs, std::string_view name) {
    auto* values = attrs.find(name);
    if (!values || values->empty()) return nullptr;
    return std::get_if<std::string>(&values->front());
}

std::optional<std::int32_t> int_of(const printing::IppAttributes& attrs, std::string_view name) {
    auto* values = attrs.find(name);
    if (!values || values->empty()) return std::nullopt;
    if (auto* i = std::get_if<std::int32_t>(&values->front())) return *i;
    return std::nullopt;
}

std::vector<std::string> texts_of(const printing::IppAttributes& attrs, std::string_view name) {
    std::vector<std::string> out;
    if (auto* values = attrs.find(name))
        for (auto& v : *values)
            if (auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
    return out;
}

bool has(const std::vector<std::string>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// A cancel that someone asked CUPS for while the job was being sent (the owner, an operator). Without
// it the job may have been cancelled before it was sent (CUPS gives no reason then either) or dropped
// by the printer, which only the printer can tell.
bool canceled_in_cups(const std::vector<std::string>& reasons) {
    return std::any_of(reasons.begin(), reasons.end(),
                       [](const std::string& r) { return r.starts_with("job-canceled-"); });
}

std::string with_detail(std::string text, std::string_view detail, std::string_view separator) {
    auto trimmed = app::trim(detail);
    if (!trimmed.empty()) text += std::string(separator) + std::string(trimmed);
    return text;
}

// What one finished job of the printer says happened on paper; none while it is not finished.
std::optional<WatchResult> verdict_of(const PrinterJobFacts& job) {
    if (job.state == "completed" && !has(job.reasons, "job-completed-with-errors"))
        return WatchResult{"printed", "Отпечатано"};
    if (job.state == "completed")
        return WatchResult{"error", with_detail("Принтерът завърши задачата с грешки", job.message, ": ")};
    if (job.state == "aborted")
        return WatchResult{"error", with_detail("Принтерът прекъсна задачата", job.message, ": ")};
    if (job.state == "canceled") return WatchResult{"canceled", "Задачата е отказана на принтера"};
    return std::nullopt;
}

// Who submitted the job with lp: CUPS shows a job's name only to its owner.
std::string job_owner() {
#ifndef _WIN32
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
#endif
    return "";
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The CUPS job's name and times, and the printer's recent finished jobs; the verdict they give.
std::optional<WatchResult> ask_printer(const std::string& printer_uri, const SpoolHandle& spool) {
    // The backend sends the job to the printer in the owner's name, so both show its name to the owner.
    const std::string owner = job_owner();
    auto cups = printing::get_job_attributes(spool.uri, spool.job_id,
                                             {"job-name", "time-at-processing", "time-at-completed"}, owner);
    const auto* name = text_of(cups, "job-name");
    auto processing = int_of(cups, "time-at-processing");
    auto completed = int_of(cups, "time-at-completed");
    if (!name || !processing || !completed) return std::nullopt;
    CupsJobFacts facts{*name, double(*processing), double(*completed)};

    auto ids = printing::get_finished_job_ids(printer_uri);
    std::sort(ids.rbegin(), ids.rend());  // job ids grow: the newest first
    if (ids.size() > RECENT_JOBS) ids.resize(RECENT_JOBS);
    std::vector<PrinterJobFacts> jobs;
    for (int id : ids) {
        printing::IppAttributes a;
        try {
            a = printing::get_job_attributes(printer_uri, id,
                                             {"job-name", "job-state", "job-state-reasons",
                                              "job-state-message", "time-at-creation", "job-printer-up-time"},
                                             owner);
        } catch (const printing::IppError&) {
            continue;  // gone from its history meanwhile
        }
        // The printer's times count seconds of its own up-time, which job-printer-up-time gives for now.
        auto created = int_of(a, "time-at-creation");
        auto up = int_of(a, "job-printer-up-time");
        const auto* job_name = text_of(a, "job-name");
        auto state = int_of(a, "job-state");
        if (!created || !up || !job_name || !state) continue;
        const auto* message = text_of(a, "job-state-message");
        jobs.push_back({*job_name, printing::job_state_text(*state), texts_of(a, "job-state-reasons"),
                        message ? *message : "", now_seconds() - double(*up - *created)});
    }
    auto verdict = _judge_printer_jobs(facts, jobs);
    log().debug("Задача {}: принтерът {} — {}", app::dumps(printing::Json(spool)), printer_uri,
                verdict ? verdict->state + " «" + verdict->message + "»" : std::string("не казва"));
    return verdict;
}

}  // namespace

std::optional<std::string> _ipp_backend_uri(std::string_view device_uri) {
    auto sep = device_uri.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    auto scheme = lower(device_uri.substr(0, sep));
    if (scheme != "ipp" && scheme != "ipps" && scheme != "http" && scheme != "https") return std::nullopt;
    auto rest = device_uri.substr(sep + 3);
    rest = rest.substr(0, rest.find('?'));  // the backend's own options (waitjob=, version=, ...)
    auto at = rest.find('@');
    if (at != std::string_view::npos && at < rest.find('/')) rest.remove_prefix(at + 1);
    if (rest.empty()) return std::nullopt;
    return scheme + "://" + std::string(rest);
}

std::optional<WatchResult> _judge_printer_jobs(const CupsJobFacts& job,
                                               const std::vector<PrinterJobFacts>& jobs) {
    std::optional<WatchResult> agreed;
    for (const auto& candidate : jobs) {
        if (candidate.name != job.name) continue;
        if (candidate.created < job.processing - SLACK_SECONDS ||
            candidate.created > job.completed + SLACK_SECONDS)
            continue;
        auto verdict = verdict_of(candidate);
        if (!verdict) return std::nullopt;
        if (agreed && agreed->state != verdict->state) return std::nullopt;
        if (!agreed) agreed = verdict;
    }
    return agreed;
}

std::optional<WatchResult> _finished_cups_job(const Printer& printer, const SpoolHandle& spool,
                                              const printing::IppJobState& job) {
    if (!is_cups_job(printer, spool)) return std::nullopt;
    if (job.state != "completed" && job.state != "canceled") return std::nullopt;
    if (job.state == "canceled" && canceled_in_cups(job.reasons)) return std::nullopt;
    auto printer_uri = _ipp_backend_uri(printer.port);
    if (!printer_uri) return std::nullopt;
    try {
        if (auto verdict = ask_printer(*printer_uri, spool)) return verdict;
    } catch (...) {
        log().debug("Задача {}: принтерът {} не отговаря: {}", app::dumps(printing::Json(spool)),
                    *printer_uri, app::error_text(std::current_exception()));
    }
    if (job.state == "completed")
        return WatchResult{"sent",
                           "Изпратено (CUPS предаде задачата, но принтерът не потвърди, че е отпечатана)"};
    return std::nullopt;  // not printed either way; CUPS's word stands
}

}  // namespace kestrel::status
