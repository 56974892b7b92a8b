#pragma once
// What became of a job that CUPS has finished on a queue whose ipp backend hands jobs to a network
// printer. CUPS does not know: when the printer aborts the job, the backend ends either with "cancel"
// (CUPS marks the job `canceled`, no cancel reason, "Print job canceled at printer.") or without error
// (CUPS marks it `completed` exactly as a printed one: same reasons, same page count, no message),
// whichever of its two polling threads sees the printer's verdict first. So the printer's own list of
// finished jobs is asked, and a verdict is drawn only when every job there that can be this one agrees.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printing/ipp.h"
#include "status/tracking.h"

namespace kestrel::status {

// The printer's URI in a queue's device URI when CUPS sends its jobs with the ipp backend (ipp, ipps,
// http, https), without user name, password and backend options; none for any other backend.
std::optional<std::string> _ipp_backend_uri(std::string_view device_uri);

// The CUPS job as the printer's jobs are matched against it: times are seconds of the system clock.
struct CupsJobFacts {
    std::string name;
    double processing = 0;  // time-at-processing
    double completed = 0;   // time-at-completed
};

// One finished job of the printer; `created` converted to the system clock.
struct PrinterJobFacts {
    std::string name;
    std::string state;  // text of JOB_STATES
    std::vector<std::string> reasons;
    std::string message;
    double created = 0;
};

// The verdict of the printer's jobs that bear the CUPS job's name and were created while CUPS was
// sending it: `printed` when they all completed cleanly, `error` with the printer's message when they
// all failed; none when there is none or they disagree.
std::optional<WatchResult> _judge_printer_jobs(const CupsJobFacts& job,
                                               const std::vector<PrinterJobFacts>& jobs);

// The final result of a `completed` or `canceled` job of the local CUPS queue (`job` as polled) whose
// printer is behind the ipp backend: the printer's verdict, else `sent` for a completed job; none for
// any other job and for a cancelled one the printer says nothing about (CUPS's word stands). Asks CUPS
// for the job's name and times and the printer for its finished jobs; never raises.
std::optional<WatchResult> _finished_cups_job(const Printer& printer, const SpoolHandle& spool,
                                              const printing::IppJobState& job);

}  // namespace kestrel::status
