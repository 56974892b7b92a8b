#pragma once
// The print server core: the printer list and its caches, the per-printer queues and everything about
// jobs in flight. Its coroutines run on the server loop; its blocking work runs in its worker pool.
//
// Thread safety: the state is split into parts, each with its owner stated below and checked where it
// can be: the printer registry (any thread, its own lock), the jobs in flight and the site access (the
// loop thread, `LoopOwned`). `emit` may be called from any thread.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/appconfig.h"
#include "app/jobs.h"
#include "printing/dispatch.h"
#include "printing/records.h"
#include "server/access.h"
#include "server/connection.h"
#include "server/content.h"
#include "server/convert.h"
#include "server/convert_process.h"
#include "server/in_store.h"
#include "server/job_updates.h"
#include "server/jobs_in_flight.h"
#include "server/loop_affinity.h"
#include "server/pool.h"
#include "server/printer_registry.h"
#include "server/site_access.h"
#include "status/tracking.h"

namespace kestrel::server {

namespace net = boost::asio;
using app::Config;
using app::Json;

// Receives server events: kind is one of state, printers, clients, job, pairing, pairing_closed.
using EventCallback = std::function<void(const std::string& kind, const Json& data)>;

// A request of a site that is refused; the message is the reply text.
class PrintRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The printer's engine under this configuration: its override, the configured engine, else "builtin".
std::string engine_for(const Config& config, const std::string& printer_name);

class WsSession;

class PrinterServer : public std::enable_shared_from_this<PrinterServer> {
public:
    // Opens its own job store (jobs.sqlite in the data folder) when none is given.
    PrinterServer(Config config, EventCallback on_event = {}, std::shared_ptr<app::JobStore> store = nullptr);
    ~PrinterServer();
    PrinterServer(const PrinterServer&) = delete;
    PrinterServer& operator=(const PrinterServer&) = delete;

    // Calls the event callback; an error it raises is logged under "on_event" and goes no further.
    void emit(const std::string& kind, const Json& data) const;

    // Runs fn(JobStore&) on the store thread and resumes on the loop with its result.
    template <class F>
    auto in_store(F&& fn) {
        return server::in_store(*store_thread, std::forward<F>(fn));
    }

    // Runs a blocking call in a lane of the worker pool and resumes on the loop with its result.
    template <class F>
    auto in_pool(Lane lane, F&& fn) {
        return server::in_pool(*pool, lane, std::forward<F>(fn));
    }

    // ---- printer registry (registry.cpp) ----
    // Reads the system's printers and replaces the list (blocking; never on the loop).
    std::vector<printing::Printer> refresh_printers();
    // Sends the `printers` event with copies of the current records.
    void emit_printers();
    // The printer's engine under the current configuration (loop thread).
    std::string engine_for(const std::string& printer_name) const;
    // Copies of the current records; lookups by exact id or name (the first record matching either).
    std::vector<printing::Printer> printer_list() const;
    std::optional<printing::Printer> find_printer(const std::optional<std::string>& id,
                                                  const std::optional<std::string>& name) const;
    std::optional<printing::Printer> default_printer() const;
    // Jobs waiting in the printer's queue, not counting one being printed (loop thread).
    int queue_size(const std::string& printer_name) const;
    // Every job not finished on that printer, each once (loop thread): those the program still holds
    // (active and not in a print attempt: prepared, queued, waiting), those the system's
    // spooler holds (its own count, from the printer's last status) and those sent straight to the
    // printer over the network that are still followed there.
    int queued_jobs(const printing::Printer& printer) const;

    // ---- capability and status caches (caches.cpp) ----
    // Starts the direct-PDF probes that are due, each on a thread "probe" of its own; returns at once.
    void probe_printers(const std::optional<std::vector<std::string>>& names = std::nullopt, bool force = false);
    bool is_probing(const std::string& printer_name) const;
    // The printer's status, queried anew unless a fresh one is cached; none for an unknown name. Blocking.
    std::optional<printing::PrinterStatus> refresh_status(const std::string& printer_name, bool force = false);
    // Forced status query of every printer (blocking; runs in the worker pool).
    void refresh_all_statuses();
    // Trims the file cache and prunes the job history (blocking; runs in the worker pool).
    void clean_up_files(const Config& settings);
    // ---- the configuration: owned by the loop, replaced as a whole ----
    // The current configuration (loop thread; valid until the next replacement).
    const Config& config() const { return *config_.get(); }
    // The current configuration as an immutable snapshot, taken on the loop for work elsewhere.
    std::shared_ptr<const Config> config_snapshot() const { return config_.get(); }
    // Replaces the configuration and tells the desktop the printers' engines that follow (loop thread;
    // other threads post it, see ServerThread::update_config).
    void replace_config(Config config);
    // No request waits for an outcome, every queue is empty and no job is followed in a printer queue:
    // the loop's last word on it (any thread).
    bool is_idle() const;
    // ---- the protocol (protocol.cpp) ----
    // Admits or refuses a WebSocket client, then answers its requests one by one until it goes away.
    net::awaitable<void> handle_connection(std::shared_ptr<WsSession> connection);
    // The reply to one message (request_id first); never throws.
    net::awaitable<Json> handle_message(std::string text, const std::string& origin,
                                        const ConnectionPtr& connection);
    // Writes a refused connection into the history, coalesced per origin and interval (`refusals`).
    net::awaitable<void> record_refusal(std::string origin, const Connection& connection);
    // Records a finished event row (a refused connection) on the store thread and tells the desktop;
    // the row's id.
    net::awaitable<std::int64_t> store_event(std::string origin, std::string action, std::string state,
                                             std::string message);
    // The same for a message already parsed (a discarded value: not JSON), with the documents its
    // message was relieved of (message_stream.h).
    net::awaitable<Json> handle_request(Json request, const std::string& origin,
                                        const ConnectionPtr& connection, InlineDocuments documents = {});

    // ---- print requests (requests.cpp) ----
    // A site's print request; throws PrintRequest with the rejection text. origin "" = none.
    net::awaitable<Json> handle_print(Json request, const std::string& origin,
                                      const ConnectionPtr& connection, InlineDocuments documents = {});
    // The answer to a print repeated with the key of an earlier one: that job, waited for as asked.
    net::awaitable<Json> answer_repeat(app::Job job, Json mode, ConnectionPtr connection);
    // Content the program has in hand (hot folders, test pages); always creates a job and returns its id.
    net::awaitable<std::int64_t> submit_local(std::string content, std::string content_type,
                                              std::optional<std::string> printer_name, Json settings,
                                              std::string title, std::string source, std::string origin,
                                              std::string kind = "", JobCallback done = {});
    // A test page (`pdf`), ZPL label (`zpl`) or ESC/POS receipt (`escpos`) as a local submission.
    net::awaitable<std::int64_t> print_test_page(std::string printer_name, std::string orientation = "vertical",
                                                 std::string kind = "pdf");
    // Prints a cached job again; nothing when its file is gone or there is no printer.
    net::awaitable<std::optional<std::int64_t>> reprint(std::int64_t job_id, std::optional<std::string> printer_name);

    // ---- the job lifecycle (lifecycle.cpp) ----
    net::awaitable<void> prepare_and_queue(std::int64_t job_id, Json request, printing::Printer printer,
                                           InlineDocuments documents = {});
    net::awaitable<void> queue_prepared(std::int64_t job_id, std::filesystem::path file, std::string kind,
                                        std::uint64_t size, std::string printer_name);
    void enqueue(std::int64_t job_id, const std::string& printer_name);
    net::awaitable<void> worker(std::string printer_name);
    // "" to go on, "canceled", or the sent-anyway note.
    net::awaitable<std::string> wait_printer_ready(std::int64_t job_id, std::string printer_name);
    net::awaitable<void> run_job(std::int64_t job_id, std::string printer_name);
    net::awaitable<void> track(std::int64_t job_id, printing::Printer printer, printing::SpoolHandle handle,
                               std::string base_message);
    // True only when the job will not print: a job being sent is answered once its attempt is over.
    net::awaitable<bool> cancel_job(std::int64_t job_id);
    // Asks the spooler to delete a followed job; the following then waits for the spooler to confirm.
    net::awaitable<bool> cancel_followed(std::int64_t job_id);
    // After an attempt that sent the job: `sent`, following, and the answer to a cancel asked meanwhile.
    net::awaitable<void> finish_sending(std::int64_t job_id, printing::Printer printer,
                                        printing::EngineResult result, std::string engine, std::string note,
                                        std::shared_ptr<SendingJob> attempt);
    void answer_cancel(SendingJob& attempt, bool answer);
    // A cancel asked while the job was sent: cancels it in the spooler and answers once that is settled,
    // on its own, so the printer's queue goes on meanwhile.
    net::awaitable<void> cancel_after_sending(std::int64_t job_id, std::shared_ptr<SendingJob> attempt);

    // Site access and pairing (access.cpp), on the loop thread.
    // The effective access mode: `ask`, `list` or `all` (`ask` counts as `list` when not interactive).
    std::string access_mode() const;
    // Whether the connection's opening request presents the current local token (reads the token file:
    // blocking, `authorize` asks it in the pool).
    bool local_token_ok(const Connection& connection) const;
    // Admits or refuses a new connection; origin "" = none. May wait `pairing_wait` for the user.
    // Pass named values: the connection and origin must outlive the wait.
    net::awaitable<bool> authorize(Connection& connection, std::string_view origin);
    // The user's answer for an origin waiting for approval: always, once, deny or block.
    void resolve_pairing(const std::string& origin, const std::string& decision);
    net::awaitable<bool> _pair(Connection& connection, const std::string& origin);
    // A page this server itself serves (its test page): http://localhost, 127.0.0.1 or [::1] on the port
    // it listens on, which no other program can serve from while it does.
    bool is_own_page(const std::string& origin) const;
    // The log line after a site's refusal: how to admit it (an unlisted one) or where it is blocked in
    // `config_file` (the file's name as the log shows it); "" for connections without an origin and for
    // Origin null.
    std::string refusal_hint(std::string_view origin, const std::string& config_file) const;

    // Job updates (job_updates.cpp), on the loop thread unless noted.
    // The only way a job changes after its creation: writes the history, tells the desktop and the
    // subscribed sites, wakes the waiting request, runs the completion callback at the first final state
    // and tidies up a finished job. For a job in flight (`live`) it answers at once with the new record
    // and hands the write to the store thread; for any other job the write goes first and the rest follows
    // on the loop when it is done, and it returns nullopt (and nothing else happens when the history has
    // no such job). Either way the events of one job keep the order of its writes.
    std::optional<app::Job> update(std::int64_t job_id, const Json& fields);
    // Creates the job's row on the store thread, keeps the job in flight and sends the `job` event.
    net::awaitable<app::Job> create_job(Json fields);
    // A site's keyed print (print_keys): the job created now (second = true), or the one the origin made
    // under that key before, as the loop knows it now (second = false).
    net::awaitable<std::pair<app::Job, bool>> create_keyed_job(Json fields, std::string origin,
                                                               std::string key);
    // The job the origin made under the key within the keys' lifetime, as the loop knows it now.
    net::awaitable<std::optional<app::Job>> find_keyed_job(std::string origin, std::string key);
    // The job as the loop keeps it while in flight, else as the history holds it; none when neither has it.
    net::awaitable<std::optional<app::Job>> job_record(std::int64_t job_id);
    // Returns once every history write handed over so far is done: an answer that says a job was sent or
    // submitted never runs ahead of the history.
    net::awaitable<void> written_so_far();
    // Keeps a job's record in flight (create_job does; tests with rows of their own too).
    void remember(const app::Job& job);
    // Any thread: hands `update` to the loop, run in the order handed over; nothing without a loop.
    void soon_update(std::int64_t job_id, Json fields);
    // Registers the request waiting for the job's outcome; `mode` is its `wait` value.
    std::shared_ptr<JobResult> add_waiter(const app::Job& job, Json mode);
    // One more request waiting for the same job (a print repeated with its key), with a mode of its own.
    std::shared_ptr<JobResult> add_repeat_waiter(const app::Job& job, Json mode);
    void subscribe(std::int64_t job_id, ConnectionPtr connection);
    // Removes a closed connection from every job's subscribers and from the site and printer watchers.
    void unsubscribe(const ConnectionPtr& connection);
    // Site-wide events (site_events.cpp), loop thread: a connection that watches its site's jobs receives
    // the events of every job of its origin ("" = a local program: every job); one that watches the
    // printers receives an event when a printer's status changes.
    void watch_site_jobs(const std::string& origin, const ConnectionPtr& connection, bool on);
    void watch_printers(const ConnectionPtr& connection, bool on);
    // Sends the job event, marked "site": true, to the origin's watchers that do not follow the job already.
    void send_to_site_watchers(const app::Job& job);
    // Tells the printer watchers the printer's current public record.
    void send_printer_event(const std::string& printer_name);
    // Any thread: hands `send_printer_event` to the loop.
    void soon_printer_event(const std::string& printer_name);
    // A final state, and not a `sent` job still followed in a printer queue.
    bool is_finished(const app::Job& job) const;
    // Drops waiters, subscribers, callbacks, marks and followed jobs; the thread calls it as its loop ends.
    void drop_jobs_in_flight();

    // ---- state, each piece with its owner ----
    // Set when made, then read-only.
    EventCallback on_event;
    // The history. The loop never calls it: its statements run on `store_thread`, which owns the work.
    std::shared_ptr<app::JobStore> store;
    std::shared_ptr<app::StoreThread> store_thread;
    // The Unicode fonts that converted documents are written with; found once, when the server is made.
    std::optional<Fonts> fonts = find_unicode_fonts();
    // The HTML conversion helper beside the program (empty without one); looked for once, as finding it
    // reads the program's own path and the disk, which the loop must not wait for with every job.
    fs::path converter = converter_program();
    // Finds the cache folder of prepared files, creating it when missing: disk work, so only ever called
    // in the worker pool. Set before the first job (tests watch where it is called), read-only after.
    std::function<fs::path()> cache_folder = &app::JobStore::cache_dir;
    // Any thread (atomics).
    std::atomic<int> clients{0};
    // The server thread's loop; set by the thread when it runs, null before and after.
    std::atomic<net::io_context*> loop{nullptr};
    // Set when the server stops: long blocking calls in the pool look at it and end early.
    std::atomic<bool> stopping{false};
    // The port the server listens on, once bound (0 before and after).
    std::atomic<unsigned short> listening_port{0};
    // The loop's last word on `jobs->idle()`, for other threads.
    std::atomic<bool> idle{true};
    // Set by the server thread when it is made, read-only after: hands work to its loop, false (dropped)
    // when the loop is not running. Threads the server does not join (the probes) reach the loop with it.
    std::function<bool(std::function<void()>)> to_loop;
    // The worker pool's lanes (worker_pool.h); the server thread ends it before the loop goes.
    std::unique_ptr<WorkerPool> pool;

    // The printer list and its caches; any thread, behind its own lock.
    PrinterRegistry registry;
    // The thread that owns the loop state below, and that state.
    LoopAffinity affinity;
    LoopOwned<JobsInFlight> jobs{affinity};
    LoopOwned<SiteAccess> site{affinity};
    // Publishes `jobs->idle()` for other threads (loop thread, after a change of the jobs in flight).
    void publish_idle();

    // Timings, set before the loop runs (tests shorten them), read-only after.
    // How often a running server looks at config.json for edits.
    std::chrono::milliseconds config_poll{1'000};
    // Pause between housekeeping rounds.
    std::chrono::milliseconds housekeeping_interval{30'000};
    // Poll of a printer that reports a problem, and the unit of the pause between attempts.
    std::chrono::milliseconds ready_poll{5'000};
    std::chrono::milliseconds retry_unit{1'000};
    // How a followed job is polled, and how downloads pause and trust certificates.
    status::WatchTiming watch_timing;
    std::chrono::milliseconds backoff_unit{1'000};
    std::string download_ca_file;
    // How long a finished job's subscribers stay, so its final event still reaches them.
    std::chrono::milliseconds subscriber_linger{5'000};

private:
    LoopOwned<std::shared_ptr<const Config>> config_{affinity};

    void finish(const app::Job& job);
    // Steps after the write: the desktop, the sites, the waiter, the callback, the tidying up.
    void _announce(const app::Job& job);
    void _update_stored(std::int64_t job_id, Json stamped);
    // Hands a write of a job in flight to the store thread.
    void _write(std::int64_t job_id, Json stamped);
    // A store task that reports back holds the loop busy until it has (the loop outlives it: the thread
    // drains the store thread before the loop goes).
    using LoopWork = net::executor_work_guard<net::io_context::executor_type>;
    std::shared_ptr<LoopWork> loop_work();
    static void on_loop(const std::shared_ptr<LoopWork>& work, std::function<void()> fn);
    void _release_deleted(std::int64_t job_id);
};

}  // namespace kestrel::server
