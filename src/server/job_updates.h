#pragma once
// The pieces of job updates that other units of the server share: the one-shot result a print request
// waits on, the waiter record, completion callbacks and the public job record that sites see.
// PrinterServer::update (job_updates.cpp) drives them; everything here lives on the server loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/appconfig.h"
#include "app/jobs.h"
#include "printing/records.h"
#include "server/connection.h"

namespace kestrel::server {

namespace net = boost::asio;

// Resolved at most once with a job record; any coroutine on the loop may wait for it. Loop thread only,
// and dropped before the loop is (its timer belongs to the loop).
class JobResult {
  public:
    explicit JobResult(net::any_io_executor executor);
    // True when this call resolved it; a later call changes nothing.
    bool resolve(const app::Job& job);
    bool resolved() const { return value_.has_value(); }
    const std::optional<app::Job>& value() const { return value_; }
    // Suspends until resolved, then gives the record.
    net::awaitable<app::Job> wait();

  private:
    net::steady_timer wake_;
    std::optional<app::Job> value_;
};

// A print request waiting for its job's outcome.
struct Waiter {
    std::shared_ptr<JobResult> result;
    // The request's `wait` value: "printed" waits for printing to be confirmed, anything else for sending.
    app::Json mode;
    // The latest record the server saw of the job: what the waiter gets when the history row is deleted
    // while the job is still followed (it then never sees a final update).
    app::Job last;
    // Print requests repeated with the job's key, each waiting in its own mode.
    std::vector<std::pair<std::shared_ptr<JobResult>, app::Json>> repeats;
};

// Whether a job in this state answers a request waiting in this mode: a failure, or the outcome it
// waits for.
bool answers_waiter(const app::Job& job, const app::Json& mode);
// Send a text to each connection as a task of its own on the loop (directly without one); a connection
// that fails to take it is ignored.
void send_each(net::io_context* loop, const std::vector<ConnectionPtr>& connections,
               std::shared_ptr<const std::string> text);

// A local submission's completion callback, run once at the job's first final state.
using JobCallback = std::function<void(const app::Job& job)>;

// What the server keeps of a job followed in a printer queue. Filled in by the job lifecycle; its
// presence in `spools` is what makes a `sent` job not yet finished.
struct FollowedJob {
    printing::Printer printer;
    printing::SpoolHandle handle;
    // The job's message when it was sent; progress texts are added to it.
    std::string base_message;
    // Cut short by a cancel, so the spooler is asked again at once instead of after the interval.
    std::shared_ptr<net::steady_timer> wake;
    // A cancel was asked of the spooler: a `canceled` seen from then on is this program's cancel, even
    // while the spooler's answer to it is still on its way.
    bool cancel_asked = false;
    // The spooler accepted a cancel: the job ends `canceled` once the spooler says so.
    bool cancel_accepted = false;
    // Expires when the following ends, so a cancel's answer can wait for the spooler's last word.
    std::shared_ptr<net::steady_timer> ended;
};

// True when a site treats the job as over: a final state, except `sent` with a spool id (still followed).
bool public_final(const app::Job& job);
// The public job record: id, state, state_text, message, printer, pages, copies, created, finished, title,
// final — in this order.
app::Json public_job(const app::Job& job);
// {"event": "job", "job": public job record} as sent to sites, non-ASCII characters as themselves.
std::string job_event_text(const app::Job& job);

}  // namespace kestrel::server
