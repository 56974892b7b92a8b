#pragma once
// What became of a job that CUPS has finished on a queue whose ipp backend hands jobs to a network
// printer. CUPS does not know: when the printer aborts the job, the backend ends either with "cancel"
// (CUPS marks the job `canceled`, no cancel reason, "Print job canceled at printer.") or without error
// (CUPS marks it `completed` exactly as a printed one: same reasons, same page count, no message),
// whichever of its two polling threads sees the printer's verdict first. So the printer's own list of
// jobs is asked, and a verdict is drawn only when every job there that can be this one is finished and
// agrees; the doubt leaves a completed job `sent`, never `printed`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printing/ipp.h"
#include "status/tracking.h"

namespace kestrel::status {

// True when CUPS hands the queue's jobs to a printer over IPP: the ipp backend (ipp, ipps, http, https),
// a dnssd address of an IPP service, or a browsed queue (implicitclass).
bool _behind_ipp_backend(std::string_view device_uri);
// The printer's URI in a queue's device URI when CUPS sends its jobs with the ipp backend (ipp, ipps,
// http, https), without user name, password and backend options; none for any other device URI.
std::optional<std::string> _ipp_backend_uri(std::string_view device_uri);
// The user name in such a device URI (percent-decoded): the backend gives it to the printer as the
// job's user instead of the owner's; none when the URI has none.
std::optional<std::string> _ipp_backend_user(std::string_view device_uri);

// The CUPS job as the printer's jobs are matched against it: times are seconds of the system clock.
struct CupsJobFacts {
    std::string name;
    std::string user;       // the user the printer is given; "" when unknown
    double processing = 0;  // time-at-processing
    double completed = 0;   // time-at-completed
};

// One finished job of the printer; `created` converted to the system clock.
struct PrinterJobFacts {
    std::string name;
    std::string user;   // job-originating-user-name; "" when the printer does not say
    std::string state;  // text of JOB_STATES
    std::vector<std::string> reasons;
    std::string message;
    double created = 0;
};

// What the printer's jobs that bear the CUPS job's name (and user, when both say) and were created while
// CUPS was sending it say of it.
struct PrinterVerdict {
    enum class Kind {
        unknown,      // not asked: no address, or it did not answer
        no_job,       // none of its jobs can be this one (or CUPS never sent it)
        in_progress,  // one that can be this one is not finished
        disagree,     // they are finished and disagree
        agreed,       // they are finished and agree: `result`
    };
    Kind kind = Kind::unknown;
    WatchResult result;  // `printed` when they completed cleanly, `error` with the printer's message when
                         // they failed, `canceled` when cancelled at the printer
    bool operator==(const PrinterVerdict&) const = default;
};
PrinterVerdict _judge_printer_jobs(const CupsJobFacts& job, const std::vector<PrinterJobFacts>& jobs);

// The final result of a `completed` or `canceled` job of the local CUPS queue (`job` as polled) whose
// printer is behind the ipp backend: the printer's agreed verdict; else `sent` for a completed job (also
// when the printer has no address to ask: a dnssd or browsed queue), and `error` for a cancelled one
// whose possible jobs at the printer disagree. None for any other job, and for a cancelled one the
// printer has no finished word on (CUPS's cancel stands: a job the printer aborted is finished there
// before CUPS hears of it, while one CUPS cancels is still in the printer's hands). Asks CUPS for the
// job's name, owner and times and the printer for its recent jobs; never raises.
std::optional<WatchResult> _finished_cups_job(const Printer& printer, const SpoolHandle& spool,
                                              const printing::IppJobState& job);

}  // namespace kestrel::status
