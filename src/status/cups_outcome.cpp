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
// PrinterVerdict::Kind in words, for the log.
constexpr const char* VERDICT_KINDS[] = {"не е питан", "няма такава задача", "още не е готова",
                                         "задачите не са съгласни", "казва"};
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

// The printer's most recent jobs of one which-jobs kind, newest first.
std::vector<int> recent_jobs(const std::string& printer_uri, const std::string& which) {
    auto ids = printing::get_job_ids(printer_uri, which);
    std::sort(ids.rbegin(), ids.rend());  // job ids grow: the newest first
    if (ids.size() > RECENT_JOBS) ids.resize(RECENT_JOBS);
    return ids;
}

// The CUPS job's name, the user the printer is given, and its times; none when CUPS never sent it.
std::optional<CupsJobFacts> cups_facts(const SpoolHandle& spool, std::string_view device_uri,
                                       const std::string& owner) {
    auto cups = printing::get_job_attributes(
        spool.uri, spool.job_id,
        {"job-name", "job-originating-user-name", "time-at-processing", "time-at-completed"}, owner);
    const auto* name = text_of(cups, "job-name");
    const auto* user = text_of(cups, "job-originating-user-name");
    auto processing = int_of(cups, "time-at-processing");
    auto completed = int_of(cups, "time-at-completed");
    if (!name || !processing || !completed || *processing <= 0) return std::nullopt;
    // A user name in the device URI is the one the backend gives the printer instead of the owner's.
    auto uri_user = _ipp_backend_user(device_uri);
    return CupsJobFacts{*name, uri_user ? *uri_user : (user ? *user : std::string()), double(*processing),
                        double(*completed)};
}

// The printer's recent jobs, finished or not (one that can be this one and is not done yet leaves the
// verdict open), with their times on our clock.
std::vector<PrinterJobFacts> printer_jobs(const std::string& printer_uri, const std::string& owner) {
    auto ids = recent_jobs(printer_uri, "completed");
    for (int id : recent_jobs(printer_uri, "not-completed"))
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    std::vector<PrinterJobFacts> jobs;
    for (int id : ids) {
        printing::IppAttributes a;
        try {
            a = printing::get_job_attributes(
                printer_uri, id,
                {"job-name", "job-originating-user-name", "job-state", "job-state-reasons",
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
        const auto* job_user = text_of(a, "job-originating-user-name");
        const auto* message = text_of(a, "job-state-message");
        jobs.push_back({*job_name, job_user ? *job_user : "", printing::job_state_text(*state),
                        texts_of(a, "job-state-reasons"), message ? *message : "",
                        now_seconds() - double(*up - *created)});
    }
    return jobs;
}

// What the printer says of the CUPS job.
PrinterVerdict ask_printer(const std::string& device_uri, const SpoolHandle& spool) {
    using Kind = PrinterVerdict::Kind;
    // The backend sends the job to the printer in the owner's name, so both show its name to the owner.
    const std::string owner = job_owner();
    auto printer_uri = _ipp_backend_uri(device_uri);
    try {
        auto facts = cups_facts(spool, device_uri, owner);
        if (!facts) return {Kind::no_job};         // CUPS never sent it
        if (!printer_uri) return {Kind::unknown};  // found by its service name: no address to ask here
        auto verdict = _judge_printer_jobs(*facts, printer_jobs(*printer_uri, owner));
        log().debug("Задача {}: принтерът {} — {} {} «{}»", app::dumps(printing::Json(spool)), *printer_uri,
                    VERDICT_KINDS[int(verdict.kind)], verdict.result.state, verdict.result.message);
        return verdict;
    } catch (...) {
        log().debug("Задача {}: принтерът {} не отговаря: {}", app::dumps(printing::Json(spool)),
                    printer_uri.value_or(std::string(device_uri)), app::error_text(std::current_exception()));
        return {Kind::unknown};
    }
}

}  // namespace

namespace {

// The part of an ipp-family device URI after "scheme://", without the backend's options; none for
// another scheme.
std::optional<std::string_view> ipp_address(std::string_view device_uri) {
    auto sep = device_uri.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    auto scheme = lower(device_uri.substr(0, sep));
    if (scheme != "ipp" && scheme != "ipps" && scheme != "http" && scheme != "https") return std::nullopt;
    auto rest = device_uri.substr(sep + 3);
    return rest.substr(0, rest.find('?'));  // the backend's own options (waitjob=, version=, ...)
}

// %XX escapes of a URI part turned into their bytes.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto hex = [&](std::size_t at) { return at < text.size() && std::isxdigit((unsigned char)text[at]); };
        if (text[i] == '%' && hex(i + 1) && hex(i + 2)) {
            out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The user name and password before the host, when there are any.
std::optional<std::string_view> user_info(std::string_view address) {
    auto at = address.find('@');
    if (at == std::string_view::npos || at > address.find('/')) return std::nullopt;
    return address.substr(0, at);
}

}  // namespace

bool _behind_ipp_backend(std::string_view device_uri) {
    if (ipp_address(device_uri)) return true;
    auto scheme = lower(device_uri.substr(0, device_uri.find("://")));
    if (scheme == "implicitclass") return true;  // a browsed queue: CUPS sends to its printers over IPP
    if (scheme != "dnssd") return false;
    auto service = lower(device_uri);
    return service.find("._ipp._tcp") != std::string::npos ||
           service.find("._ipps._tcp") != std::string::npos;
}

std::optional<std::string> _ipp_backend_uri(std::string_view device_uri) {
    auto address = ipp_address(device_uri);
    if (!address) return std::nullopt;
    auto rest = *address;
    if (auto info = user_info(rest)) rest.remove_prefix(info->size() + 1);
    if (rest.empty()) return std::nullopt;
    return lower(device_uri.substr(0, device_uri.find("://"))) + "://" + std::string(rest);
}

std::optional<std::string> _ipp_backend_user(std::string_view device_uri) {
    auto address = ipp_address(device_uri);
    if (!address) return std::nullopt;
    auto info = user_info(*address);
    if (!info) return std::nullopt;
    auto user = info->substr(0, info->find(':'));
    if (user.empty()) return std::nullopt;
    return percent_decoded(user);
}

PrinterVerdict _judge_printer_jobs(const CupsJobFacts& job, const std::vector<PrinterJobFacts>& jobs) {
    using Kind = PrinterVerdict::Kind;
    std::optional<WatchResult> agreed;
    bool disagree = false;
    for (const auto& candidate : jobs) {
        if (candidate.name != job.name) continue;
        // Another user's job of the same name is not this one; a printer that does not say keeps it.
        if (!candidate.user.empty() && !job.user.empty() && candidate.user != job.user) continue;
        if (candidate.created < job.processing - SLACK_SECONDS ||
            candidate.created > job.completed + SLACK_SECONDS)
            continue;
        auto verdict = verdict_of(candidate);
        if (!verdict) return {Kind::in_progress};
        if (agreed && agreed->state != verdict->state) disagree = true;
        if (!agreed) agreed = verdict;
    }
    if (disagree) return {Kind::disagree};
    if (agreed) return {Kind::agreed, *agreed};
    return {Kind::no_job};
}

std::optional<WatchResult> _finished_cups_job(const Printer& printer, const SpoolHandle& spool,
                                              const printing::IppJobState& job) {
    if (!is_cups_job(printer, spool)) return std::nullopt;
    if (job.state != "completed" && job.state != "canceled") return std::nullopt;
    if (job.state == "canceled" && canceled_in_cups(job.reasons)) return std::nullopt;
    if (!_behind_ipp_backend(printer.port)) return std::nullopt;
    auto answer = ask_printer(printer.port, spool);
    if (answer.kind == PrinterVerdict::Kind::agreed) return answer.result;
    if (job.state == "completed")
        return WatchResult{"sent",
                           "Изпратено (CUPS предаде задачата, но принтерът не потвърди, че е отпечатана)"};
    // Cancelled with no reason, and the printer's finished jobs that can be this one disagree: one of
    // them may be this one, dropped by the printer. Not printed either way, but no one is known to have
    // cancelled it.
    if (answer.kind == PrinterVerdict::Kind::disagree)
        return WatchResult{"error", "Задачата не е отпечатана: CUPS я прекрати, а принтерът не казва защо"};
    return std::nullopt;  // CUPS's cancel stands
}

}  // namespace kestrel::status
