#pragma once
// What became of a job after an engine handed it over: watch_job follows it in the Windows spooler, on
// the IPP printer or in the CUPS queue until it is printed, cancelled or aborted, reporting progress
// lines on the way; cancel_spool removes it from the queue.
//
// Neither raises: a printer that cannot be followed leaves the job `sent`, a cancel that fails answers
// false. JobWatch is one poll at a time, so the server follows many jobs from its loop with a timer
// between polls and holds a worker only for each poll; watch_job is the same watch in one blocking call
// (the progress callback and the stop test are called on the calling thread).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "printing/records.h"

namespace kestrel::status {

using printing::Printer;
using printing::SpoolHandle;

// Windows JOB_STATUS bits.
inline constexpr std::uint32_t JOB_PAUSED = 0x1;
inline constexpr std::uint32_t JOB_ERROR = 0x2;
inline constexpr std::uint32_t JOB_DELETING = 0x4;
inline constexpr std::uint32_t JOB_SPOOLING = 0x8;
inline constexpr std::uint32_t JOB_PRINTING = 0x10;
inline constexpr std::uint32_t JOB_OFFLINE = 0x20;
inline constexpr std::uint32_t JOB_PAPEROUT = 0x40;
inline constexpr std::uint32_t JOB_PRINTED = 0x80;
inline constexpr std::uint32_t JOB_DELETED = 0x100;
inline constexpr std::uint32_t JOB_BLOCKED = 0x200;
inline constexpr std::uint32_t JOB_USER_INTERVENTION = 0x400;
inline constexpr std::uint32_t JOB_COMPLETE = 0x1000;

// The job state a watch ends in (`printed`, `canceled`, `error` or `sent`) and its message.
struct WatchResult {
    std::string state;
    std::string message;
    bool operator==(const WatchResult&) const = default;
};

// How long a watch lasts and how often it polls; tests shorten both.
struct WatchTiming {
    std::chrono::milliseconds timeout{600'000};
    std::chrono::milliseconds interval{1'500};
};

// One followed job, polled a step at a time; whoever drives it decides how to wait between polls. A
// poll blocks for one spooler query or IPP exchange (the one that finds a job of an ipp-backend CUPS
// queue finished also asks the printer, cups_outcome.h). Not thread-safe: one poll at a time.
class JobWatch {
  public:
    struct Step {
        std::optional<WatchResult> final;  // the watch is over with this result
        std::optional<std::string> news;   // a progress text that differs from the last one reported
    };

    JobWatch(Printer printer, SpoolHandle spool);
    // A failed poll ends the watch: `sent` with "the printer does not say", its text reported once.
    Step poll();
    // The result of a watch that ran out of time.
    static WatchResult timed_out();

  private:
    Step judge(std::string progress);
    std::string poll_windows(std::optional<WatchResult>& final);
    std::string poll_ipp(std::optional<WatchResult>& final);

    Printer printer_;
    SpoolHandle spool_;
    bool printing_seen_ = false;
    std::optional<std::string> reported_;
    // When a printer (not the local CUPS) first said `canceled` in the run of polls saying so.
    std::optional<std::chrono::steady_clock::time_point> canceled_since_;
};

// How long a printer's `canceled` must hold before the watch believes it (see JobWatch::poll_ipp).
inline constexpr std::chrono::milliseconds CANCEL_CONFIRM{1'000};

using ProgressCallback = std::function<void(const std::string& text)>;
using StopTest = std::function<bool()>;

// Polls until the job is final, the stop test says so (`sent`, "") or the time-out passes. Progress
// texts reach the callback only when they differ from the last one passed.
WatchResult watch_job(const Printer& printer, const SpoolHandle& spool, const ProgressCallback& progress,
                      const StopTest& stop = {}, WatchTiming timing = {});
// The same, ending early when the flag is set (such as the server's `stopping`).
WatchResult watch_job(const Printer& printer, const SpoolHandle& spool, const ProgressCallback& progress,
                      const std::atomic<bool>& stop_flag, WatchTiming timing = {});

// Removes the job from the printer's queue; true when the spooler or printer accepted the cancel. A
// job of the local CUPS queue is cancelled with the `cancel` command, as the user who submitted it with
// `lp`: CUPS lets only a job's owner cancel it, and an IPP request names no authenticated owner.
bool cancel_spool(const Printer& printer, const SpoolHandle& spool);
// Whether the handle is a job of the local CUPS scheduler (from `lp`), not of a network printer.
bool is_cups_job(const Printer& printer, const SpoolHandle& spool);

// The text of a held or stopped IPP job whose reasons say it cannot print ("job-data-insufficient",
// "document-format-error", …), or none when it may still print.
std::optional<std::string> _job_fault(const std::string& state, const std::vector<std::string>& reasons,
                                      const std::string& message);

// The problem text of a Windows job status, or "".
std::string _windows_job_problem(std::uint32_t status);

}  // namespace kestrel::status
