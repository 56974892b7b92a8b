#pragma once
// AppState: the desktop's hub. It owns the live configuration, the job store and the current server
// thread; turns the server's events into signals on the GUI thread; and offers the windows the few
// operations they call instead of touching the server.
//
// Threads: an AppState lives on the GUI thread and every field is written there. The server's event
// callback may run on any thread: it only posts the `event` signal, which Qt delivers to on_event on
// the GUI thread. The configuration and the server thread are also read by the hot-folder thread
// (submit_folder_file); both are replaced as a whole and published through atomic shared pointers.
// Nothing here waits for the server loop: every call into the server is a post (`call`/`soon`), dropped
// when the loop is not running.
//
// Errors: apply_config and set_debug throw std::runtime_error when the configuration file cannot be
// written, and then change nothing. Everything that needs the server does nothing without one.
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/appconfig.h"
#include "app/jobs.h"
#include "app/store_thread.h"
#include "desktop/hot_folders.h"
#include "desktop/updater_link.h"

namespace kestrel::server {
class ServerThread;
}

namespace kestrel::desktop {

using app::Config;
using app::Json;

// The jobs the tray and the status window show: id → record, in the order of last change (the most
// recently changed last), at most `limit` entries.
class JobMap {
  public:
    explicit JobMap(std::size_t limit) : limit_(limit) {}
    // Puts the record under its id at the end; drops the least recently changed beyond the limit.
    void put(const app::Job& job);
    const app::Job* find(std::int64_t id) const;
    std::size_t size() const { return order_.size(); }
    void clear();
    // The records, least recently changed first.
    const std::list<app::Job>& items() const { return order_; }

  private:
    std::size_t limit_;
    std::list<app::Job> order_;
    std::map<std::int64_t, std::list<app::Job>::iterator> index_;
};

class AppState : public QObject {
    Q_OBJECT
  public:
    static constexpr std::size_t MAX_JOBS = 500;
    // Completion of a hot-folder file: the job record at its first final state, or a record whose only
    // meaningful key is `state` = `error` when the file could not be read.
    using FolderDone = std::function<void(const app::Job& job)>;

    // Loads the configuration, opens the job store (its start-up sweep runs) and fills the job list.
    // `store` replaces the store of the data folder (tests). The server is not started.
    explicit AppState(std::shared_ptr<app::JobStore> store = nullptr, QObject* parent = nullptr);
    ~AppState() override;

    // ---- data, read by the windows (GUI thread) ----
    const Config& config() const { return *config_.load(); }
    const std::string& state() const { return state_; }
    const std::string& state_message() const { return state_message_; }
    const Json& printers() const { return printers_; }
    int clients() const { return clients_; }
    app::JobStore& store() const { return *store_; }
    const JobMap& jobs() const { return jobs_; }
    server::ServerThread* thread() const { return thread_.load().get(); }
    UpdaterLink* updater() const { return updater_; }
    // The hot-folder watcher, started at construction.
    HotFolders* folders() const { return folders_.get(); }
    void set_updater(UpdaterLink* updater) { updater_ = updater; }

    // ---- server control ----
    void start_server();
    void restart_server();
    // Stops the hot-folder watcher, then the server thread (waits up to 5 s for it); used when quitting
    // and before an update.
    void stop();
    std::optional<double> started_at() const;
    bool is_idle() const;

    // ---- configuration ----
    void apply_config(const Config& config);
    void set_printer_engine(const std::string& printer, const std::string& engine);
    // The user's corrections for one printer (`printer_settings`); keys with empty texts or a cap of 0
    // are dropped, and an empty record removes the printer's entry.
    void set_printer_settings(const std::string& printer, const Json& settings);
    void set_debug(bool on);

    // ---- printers and jobs (nothing without a server thread) ----
    void refresh_printers();
    void probe_printer(const std::string& name);
    bool is_probing(const std::string& name) const;
    void print_test_page(const std::string& name, const std::string& orientation = "vertical",
                         const std::string& kind = "pdf");
    void reprint(std::int64_t job_id, std::optional<std::string> printer_name = std::nullopt);
    void cancel(std::int64_t job_id);

    // ---- queries ----
    bool can_reprint(const app::Job& job) const;
    bool busy() const;
    // Questions to the job store for a window: asked on the store thread, answered on the GUI thread
    // to `done` while `receiver` still exists. The GUI thread never waits for the database file.
    void request_stats(std::optional<double> since, QObject* receiver,
                       std::function<void(const app::Stats&)> done);
    void request_job(std::int64_t id, QObject* receiver, std::function<void(const std::optional<app::Job>&)> done);
    // Clears the store's history (active jobs stay) on the store thread; the list is then reloaded and
    // `changed` emitted on this thread.
    void clear_jobs();

    // A hot-folder file, called on the watcher's thread. Returns false when it was not handed to the
    // server (no server thread, or its loop is not running): then on_done is never called. Otherwise
    // on_done is called once: with the job at its first final state, or with an error record that says
    // why when the file cannot be read or the server fails the submission outright; it is dropped
    // uncalled when the server stops with the job in flight.
    bool submit_folder_file(const std::string& path, const Json& folder, FolderDone on_done);

    // The user's answer to a pairing request: always, once, deny or block.
    void resolve_pairing(const std::string& origin, const std::string& decision);

    // The configuration as the hot-folder thread reads it (any thread).
    std::shared_ptr<const Config> config_snapshot() const { return config_.load(); }

    // How long stop and restart wait for the server thread to end.
    std::chrono::milliseconds stop_timeout{5'000};

  Q_SIGNALS:
    void changed();
    void job_changed(const kestrel::app::Job& job);
    void event(const QString& kind, const kestrel::app::Json& data);
    void pairing_request(const kestrel::app::Json& request);
    void pairing_closed(const QString& origin);

  public Q_SLOTS:
    // One server event, on the GUI thread.
    void on_event(const QString& kind, const kestrel::app::Json& data);

  private:
    struct Relay;
    void _set_config(Config config);
    void _reload_jobs();
    void _fill_jobs(std::vector<app::Job> recent);

    std::atomic<std::shared_ptr<const Config>> config_;
    std::string state_ = "stopped";
    std::string state_message_;
    Json printers_ = Json::array();
    int clients_ = 0;
    std::shared_ptr<app::JobStore> store_;
    std::unique_ptr<app::StoreThread> store_thread_;  // the windows' queries; ends before the store
    JobMap jobs_{MAX_JOBS};
    int clearing_ = 0;                     // history clears whose new list has not come back yet
    std::vector<app::Job> during_clear_;  // job events since the first of them, in their order
    std::atomic<std::shared_ptr<server::ServerThread>> thread_;
    std::shared_ptr<Relay> relay_;
    UpdaterLink* updater_ = nullptr;
    // Declared last: destroyed (its thread joined) before anything its callbacks read.
    std::unique_ptr<HotFolders> folders_;
};

// The print options of a hot-folder record: orientation, copies, paper, scale, duplex and color, each
// only when present with a non-empty, non-zero value.
Json folder_options(const Json& folder);

// The configuration with the origin added to `allowed_origins` (always) or `blocked_origins` (block),
// sorted and without duplicates, and removed from the other list.
Config with_site_decision(Config config, const std::string& origin, const std::string& decision);

}  // namespace kestrel::desktop

Q_DECLARE_METATYPE(kestrel::app::Job)
