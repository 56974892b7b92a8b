/*
 * Carries server events to the GUI thread and the windows' requests back to the server loop. An
 * event goes from the ServerThread callback through Relay to the `event` signal, and on_event then
 * updates the fields and emits the narrower signals. Configuration edits copy the live record,
 * change the copy, save it and publish it before the server is updated or restarted. Database
 * questions make a similar round trip through the store thread. Destruction has to cut these paths
 * in a fixed order, because the watcher, the relay and the store thread all hold a pointer to this
 * object.
 */
#include "desktop/app_state.h"

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "app/fsutil.h"
#include "app/logging.h"
#include "desktop/folder_file.h"
#include "desktop/log_bus.h"
#include "server/server_thread.h"

namespace kestrel::desktop {

namespace net = boost::asio;
using server::PrinterServer;
using server::ServerThread;

namespace {

app::Logger& log() {
    return app::logger("kestrel");
}

// The loop runs these; a failure is logged, the loop goes on.
net::awaitable<void> _test_page(PrinterServer* server, std::string name, std::string orientation,
                                std::string kind) {
    // The strings are parameters by value because the coroutine runs later on the loop, when the
    // caller's references may be gone.
    try {
        co_await server->print_test_page(std::move(name), std::move(orientation), std::move(kind));
    } catch (...) {
        log().exception("Пробната страница не тръгна");
    }
}

net::awaitable<void> _reprint(PrinterServer* server, std::int64_t job_id,
                              std::optional<std::string> printer) {
    try {
        co_await server->reprint(job_id, std::move(printer));
    } catch (...) {
        log().exception(fmt::format("Повторният печат на #{} не тръгна", job_id));
    }
}

net::awaitable<void> _cancel(PrinterServer* server, std::int64_t job_id) {
    try {
        co_await server->cancel_job(job_id);
    } catch (...) {
        log().exception(fmt::format("Отказът на #{} не мина", job_id));
    }
}

// A folder file's completion, called once: a submission that failed after its job was made answers
// with the failure, and that job's own end must not answer again.
struct FolderOutcome {
    explicit FolderOutcome(AppState::FolderDone done) : done(std::move(done)) {}
    void operator()(const app::Job& job) {
        // exchange lets one caller win even when two threads answer together: the first sees false
        // and calls done, a later one sees true and stops. An empty done still counts as answered.
        if (!answered.exchange(true) && done) done(job);
    }
    std::atomic<bool> answered{false};
    AppState::FolderDone done;
};

// The error record a folder file's completion gets when no job of the server can say why.
app::Job folder_failure(std::string message, const std::string& title, const std::string& origin) {
    app::Job failed;
    failed.state = "error";
    failed.state_text = app::state_text("error");
    failed.message = std::move(message);
    failed.source = "folder";
    failed.title = title;
    failed.origin = origin;
    return failed;
}

net::awaitable<void> _submit(PrinterServer* server, FolderFile file, std::optional<std::string> printer,
                             Json options, std::string title, std::string origin, AppState::FolderDone done) {
    // Shared because a std::function must be copyable and the atomic is not; the server's copy of
    // `answer` and the failure path below then test the same flag.
    auto outcome = std::make_shared<FolderOutcome>(std::move(done));
    AppState::FolderDone answer = [outcome](const app::Job& job) { (*outcome)(job); };
    std::string failure;
    try {
        // title and origin are passed without a move: the failure record below still needs them.
        co_await server->submit_local(std::move(file.content), std::move(file.content_type),
                                      std::move(printer), std::move(options), title, "folder", origin,
                                      std::move(file.kind), std::move(answer));
    } catch (...) {
        log().exception(fmt::format("Файлът {} от папката не се подаде за печат", title));
        failure = app::error_text(std::current_exception());
    }
    // Refused (the history could not take the job, say): the file goes where failed files go, with why.
    if (!failure.empty())
        (*outcome)(folder_failure("Файлът не се подаде за печат: " + failure, title, origin));
}

// Numbers are compared as double, so 0 and 0.0 are blank, while the text "0" is not. The last
// return handles arrays and objects: [] and {} are blank.
bool _is_blank(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_number()) return value.get<double>() == 0;
    if (value.is_boolean()) return !value.get<bool>();
    return value.empty();
}

}  // namespace

// ---- JobMap ----

void JobMap::put(const app::Job& job) {
    // The old entry leaves both containers first, so a changed job moves to the end instead of
    // appearing twice. With a limit of 2, putting 1, 2, 1, 3 leaves 1, 3: the second put of 1 made
    // 2 the oldest. The argument must not be a record of this map, since it would be erased before
    // it is copied.
    if (auto at = index_.find(job.id); at != index_.end()) {
        order_.erase(at->second);
        index_.erase(at);
    }
    order_.push_back(job);
    index_[job.id] = std::prev(order_.end());
    while (order_.size() > limit_) {
        index_.erase(order_.front().id);
        order_.pop_front();
    }
}

// The pointer is good until that id is put again, drops off the front or the map is cleared;
// changes to other jobs leave it valid, as list nodes do not move.
const app::Job* JobMap::find(std::int64_t id) const {
    auto at = index_.find(id);
    return at == index_.end() ? nullptr : &*at->second;
}

void JobMap::clear() {
    order_.clear();
    index_.clear();
}

// ---- the event relay ----

// What server threads call. It outlives the AppState if a server thread does; then it drops events.
// `generation` tells the current server thread from one being stopped, whose late `state` events
// would otherwise overwrite the restart's text.
struct AppState::Relay {
    // Held for the whole emission, so the destructor cannot clear `self` and go on while a server
    // thread is still using it.
    std::mutex mutex;
    AppState* self = nullptr;
    std::atomic<int> generation{0};

    void event(int from, const std::string& kind, const Json& data) {
        // Only `state` is tied to a generation; job, printer and pairing events of a thread being
        // stopped still pass.
        if (kind == "state" && from != generation.load()) return;
        std::lock_guard lock(mutex);
        // Emitted on the calling thread. The automatic connection made in the constructor queues
        // on_event when that is not the GUI thread.
        if (self) Q_EMIT self->event(QString::fromStdString(kind), data);
    }
    void changed() {
        std::lock_guard lock(mutex);
        if (self)
            QMetaObject::invokeMethod(
                self, [s = self] { Q_EMIT s->changed(); }, Qt::QueuedConnection);
    }
};

// ---- AppState ----

AppState::AppState(std::shared_ptr<app::JobStore> store, QObject* parent)
    : QObject(parent),
      store_(store ? std::move(store) : std::make_shared<app::JobStore>()),
      store_thread_(std::make_unique<app::StoreThread>(store_)),
      relay_(std::make_shared<Relay>()) {
    // A queued connection copies its arguments through their meta types, so these are registered
    // before events can flow.
    qRegisterMetaType<kestrel::app::Json>();
    qRegisterMetaType<kestrel::app::Job>();
    config_.store(std::make_shared<const Config>(app::load_config()));
    relay_->self = this;
    _reload_jobs();
    connect(this, &AppState::event, this, &AppState::on_event);
    folders_ = std::make_unique<HotFolders>(
        [this] {
            const Config& c = *config_snapshot();
            auto list = c.find("hot_folders");
            return list != c.end() && list->is_array() ? *list : Json::array();
        },
        [this](const std::string& path, const Json& folder, FolderDone done) {
            return submit_folder_file(path, folder, std::move(done));
        });
    // Last, because the watcher's thread may use the callbacks right away and they need the
    // configuration in place. Until start_server has run, submit_folder_file answers false.
    folders_->start();
}

AppState::~AppState() {
    folders_.reset();  // joins the watcher: it calls back into this object
    {
        std::lock_guard lock(relay_->mutex);
        // Taking the lock waits out an emission in progress. From here on a server thread that
        // outlasts the stop timeout finds null and its events are dropped.
        relay_->self = nullptr;
    }
    if (auto t = thread_.load()) t->stop(stop_timeout);
    store_thread_.reset();  // its last answers are posted to this object and dropped with it
}

// Replaces the object instead of editing it, so a snapshot held by another thread stays whole. A
// reference obtained from config() is not kept alive by this: copy it before calling if it is
// needed afterwards.
void AppState::_set_config(Config config) {
    config_.store(std::make_shared<const Config>(std::move(config)));
}

void AppState::_reload_jobs() {
    _fill_jobs(store_->recent(static_cast<int>(MAX_JOBS)));
}

// Sorting by id puts the newest job last, where JobMap expects the latest change, and makes the
// lowest ids the first to be dropped when the list is over the limit.
void AppState::_fill_jobs(std::vector<app::Job> recent) {
    jobs_.clear();
    std::sort(recent.begin(), recent.end(), [](const app::Job& a, const app::Job& b) { return a.id < b.id; });
    for (const auto& job : recent) jobs_.put(job);
}

// The callback captures the relay and its own generation number, not this object, so it may
// outlive the AppState and can be told from the callback of a later thread.
void AppState::start_server() {
    int generation = ++relay_->generation;
    auto relay = relay_;
    auto on_event = [relay, generation](const std::string& kind, const Json& data) {
        relay->event(generation, kind, data);
    };
    auto t = std::make_shared<ServerThread>(config(), on_event, store_);
    t->server().site->interactive = true;  // before start: `ask` pairs instead of acting as `list`
    // Published before the start, so that thread_ already holds the new thread when its first
    // events are handled.
    thread_.store(t);
    t->start();
}

// The generation rises twice. If the running thread has 1, it becomes 2 here, which shuts out its
// `state` events during the stop, and 3 in start_server for the new thread.
void AppState::restart_server() {
    if (auto old = thread_.load()) {
        ++relay_->generation;  // the old thread's last `state` events no longer count
        old->stop(stop_timeout);
    }
    state_ = "stopped";
    state_message_ = "Рестартиране…";
    Q_EMIT changed();
    start_server();
}

// The watcher goes first so that it hands no more files to a server that is ending. thread_ keeps
// pointing at the stopped thread.
void AppState::stop() {
    folders_->stop();
    if (auto t = thread_.load()) t->stop(stop_timeout);
}

std::optional<double> AppState::started_at() const {
    auto t = thread_.load();
    return t ? t->started_at() : std::nullopt;
}

bool AppState::is_idle() const {
    auto t = thread_.load();
    return t && t->is_idle();
}

// Saves, publishes, then either restarts the server or passes it the new record. `next` must be a
// separate copy, not the reference from config(), because it is read again after the old object
// has been replaced.
void AppState::apply_config(const Config& next) {
    app::save_config(next);  // throws: nothing else changes
    Config previous = config();
    _set_config(next);
    auto t = thread_.load();
    // A missing key and an explicit null compare equal here. Changing port 8000 to 8001 restarts
    // the server; changing only `printer_engines` does not.
    bool moved = previous.value("host", Json()) != next.value("host", Json()) ||
                 previous.value("port", Json()) != next.value("port", Json());
    // A server in the error state is restarted even at the same address, which gives it a new try
    // with the new settings. restart_server emits `changed` itself, hence the early return.
    if (moved || !t || state_ == "error") {
        restart_server();
        return;
    }
    t->update_config(next);
    Q_EMIT changed();
}

// An empty engine removes the printer's entry. A stored value that is not an object is replaced by
// an empty one, since indexing it by name would throw.
void AppState::set_printer_engine(const std::string& printer, const std::string& engine) {
    Config next = config();
    Json engines = next.value("printer_engines", Json::object());
    if (!engines.is_object()) engines = Json::object();
    if (engine.empty())
        engines.erase(printer);
    else
        engines[printer] = engine;
    next["printer_engines"] = engines;
    apply_config(next);
}

// The record replaces the printer's earlier one; the two are not merged. {"a": "", "b": 0, "c":
// 1.5, "d": false} is stored as {"c": 1.5, "d": false}: unlike _is_blank, this filter keeps false
// and empty arrays. Settings that are not an object remove the entry.
void AppState::set_printer_settings(const std::string& printer, const Json& settings) {
    Json own = Json::object();
    if (settings.is_object())
        for (const auto& [key, value] : settings.items())
            if (!(value.is_string() && value.get<std::string>().empty()) && !(value.is_number() && value == 0) &&
                !value.is_null())
                own[key] = value;
    Config next = config();
    Json all = next.value("printer_settings", Json::object());
    if (!all.is_object()) all = Json::object();
    if (own.empty())
        all.erase(printer);
    else
        all[printer] = own;
    next["printer_settings"] = all;
    apply_config(next);
}

// Does not go through apply_config, so switching debug never restarts the server, even in the
// error state. The save comes first: if it throws, the log level and the live configuration stay
// as they were.
void AppState::set_debug(bool on) {
    Config next = config();
    next["debug"] = on;
    app::save_config(next);
    _set_config(next);
    // The loop owns the running server's configuration: the new record is posted to it.
    if (auto t = thread_.load()) t->update_config(next);
    desktop::set_debug(on);
    Q_EMIT changed();
}

void AppState::refresh_printers() {
    if (auto t = thread_.load()) t->refresh_printers();
}

void AppState::probe_printer(const std::string& name) {
    auto t = thread_.load();
    if (!t) return;
    PrinterServer* server = &t->server();
    // The task runs on the server's loop, where this object may already be gone; the relay checks
    // for that under its lock.
    auto relay = relay_;
    // Once the probe is registered as running, the windows are told to look.
    t->soon([server, name, relay] {
        server->probe_printers(std::vector<std::string>{name}, true);
        relay->changed();
    });
}

bool AppState::is_probing(const std::string& name) const {
    auto t = thread_.load();
    return t && t->server().is_probing(name);
}

void AppState::print_test_page(const std::string& name, const std::string& orientation,
                               const std::string& kind) {
    if (auto t = thread_.load()) t->call(_test_page(&t->server(), name, orientation, kind));
}

void AppState::reprint(std::int64_t job_id, std::optional<std::string> printer_name) {
    if (auto t = thread_.load()) t->call(_reprint(&t->server(), job_id, std::move(printer_name)));
}

void AppState::cancel(std::int64_t job_id) {
    if (auto t = thread_.load()) t->call(_cancel(&t->server(), job_id));
}

// The error_code overload does not throw, and a path that cannot be examined counts as a missing
// file.
bool AppState::can_reprint(const app::Job& job) const {
    if (job.action != "print" || job.file.empty() || app::is_active(job.state)) return false;
    std::error_code ec;
    return std::filesystem::exists(app::u8path(job.file), ec);
}

// Looks only at the list in memory, and only these three states count as work in progress.
bool AppState::busy() const {
    return std::any_of(jobs_.items().begin(), jobs_.items().end(), [](const app::Job& j) {
        return j.state == "downloading" || j.state == "preparing" || j.state == "printing";
    });
}

// The answer comes back through this object (which outlives the store thread) and reaches the receiver
// only when it still exists then.
void AppState::request_stats(std::optional<double> since, QObject* receiver,
                             std::function<void(const app::Stats&)> done) {
    // Tested only on the GUI thread, when the answer arrives; the store thread merely carries it.
    // With a null receiver `done` is never called.
    QPointer<QObject> to(receiver);
    store_thread_->post([this, since, to, done = std::move(done)](app::JobStore& store) {
        auto stats = std::make_shared<app::Stats>(store.stats(since));
        QMetaObject::invokeMethod(
            this, [to, done, stats] { if (to) done(*stats); }, Qt::QueuedConnection);
    });
}

void AppState::request_job(std::int64_t id, QObject* receiver,
                           std::function<void(const std::optional<app::Job>&)> done) {
    QPointer<QObject> to(receiver);
    store_thread_->post([this, id, to, done = std::move(done)](app::JobStore& store) {
        // The optional is passed on as the store gives it, so `done` has to handle an id without a
        // record.
        auto job = std::make_shared<std::optional<app::Job>>(store.get(id));
        QMetaObject::invokeMethod(
            this, [to, done, job] { if (to) done(*job); }, Qt::QueuedConnection);
    });
}

// The store's lock may be held by a print worker writing a job: the deletion and the new list are the
// store thread's work. Job events that reach this object before the new list are laid over it again,
// in their order, so that no state the list was read before is lost.
void AppState::clear_jobs() {
    // Raised before the post, so that events are kept from this moment on. The counter and
    // during_clear_ need no lock: they are touched only on the GUI thread.
    ++clearing_;
    store_thread_->post([this](app::JobStore& store) {
        store.clear_history();
        auto recent = std::make_shared<std::vector<app::Job>>(store.recent(static_cast<int>(MAX_JOBS)));
        QMetaObject::invokeMethod(
            this,
            [this, recent] {
                _fill_jobs(std::move(*recent));
                // With two clears under way the first answer lowers the counter to 1 and replays
                // nothing, as the second list would wipe it again; the second answer replays all.
                // Say the store read job 7 as printing and its final event came before the list:
                // the replay puts the final state back.
                if (--clearing_ == 0) {
                    for (const auto& job : during_clear_) jobs_.put(job);
                    during_clear_.clear();
                }
                Q_EMIT changed();
            },
            Qt::QueuedConnection);
    });
}

// The local shared pointer keeps the server thread object alive during the call, even if the GUI
// thread replaces it meanwhile.
bool AppState::submit_folder_file(const std::string& path, const Json& folder, FolderDone on_done) {
    auto t = thread_.load();
    if (!t) return false;
    FolderFile file;
    try {
        file = read_folder_file(app::u8path(path));
    } catch (const std::exception& e) {
        log().warning("Папка: {} не се прочете: {}", path, e.what());
        std::string origin = folder.is_object() ? folder.value("path", std::string()) : std::string();
        // An unreadable file is reported through on_done and counts as handled, so the result is
        // true. False is kept for files the server never received.
        if (on_done) on_done(folder_failure(e.what(), app::path_text(app::u8path(path).filename()), origin));
        return true;
    }
    std::optional<std::string> printer;
    // An empty or non-text printer becomes nullopt, which leaves the choice to submit_local.
    if (auto p = folder.value("printer", Json()); p.is_string() && !p.get<std::string>().empty())
        printer = p.get<std::string>();
    std::string title = app::path_text(app::u8path(path).filename());
    std::string origin = folder.value("path", std::string());
    return t
        ->call(_submit(&t->server(), std::move(file), std::move(printer), folder_options(folder),
                       std::move(title), std::move(origin), std::move(on_done)))
        .has_value();
}

void AppState::resolve_pairing(const std::string& origin, const std::string& decision) {
    // The saved lists and the waiting request are both addressed by the normalized form, so the
    // two must use the same text.
    std::string normalized = app::normalize_origin(origin);
    // with_site_decision treats whatever is not `always` as a block, so `once` and `deny` must not
    // reach it; they go only to the server.
    if (decision == "always" || decision == "block") {
        try {
            apply_config(with_site_decision(config(), normalized, decision));
        } catch (const std::exception& e) {
            // The waiting site still gets its answer; only the lasting record is lost.
            log().warning("Решението за {} не се запази: {}", normalized, e.what());
        }
    }
    // Loaded after apply_config, which may have put a new thread in place.
    if (auto t = thread_.load()) {
        PrinterServer* server = &t->server();
        t->soon([server, normalized, decision] { server->resolve_pairing(normalized, decision); });
    }
}

// Fields are updated before a signal goes out, so a slot that reads this object sees the new
// value. Values of the wrong type fall back to defaults for printers and clients, and unknown
// kinds are ignored.
void AppState::on_event(const QString& kind_text, const Json& data) {
    std::string kind = kind_text.toStdString();
    if (kind == "state") {
        state_ = data.value("state", std::string("stopped"));
        state_message_ = data.value("message", std::string());
        Q_EMIT changed();
    } else if (kind == "printers") {
        printers_ = data.is_array() ? data : Json::array();
        Q_EMIT changed();
    } else if (kind == "clients") {
        clients_ = data.is_number() ? data.get<int>() : 0;
    } else if (kind == "job") {
        app::Job job = app::job_from_json(data);
        jobs_.put(job);
        // Also kept aside: the list on its way from the store thread will replace jobs_, this
        // record included.
        if (clearing_ > 0) during_clear_.push_back(job);
        if (job.action == "print" && updater_) updater_->note_print_activity();
        Q_EMIT job_changed(job);
    } else if (kind == "pairing") {
        Q_EMIT pairing_request(data);
    } else if (kind == "pairing_closed") {
        Q_EMIT pairing_closed(QString::fromStdString(data.value("origin", std::string())));
    }
}

// {"copies": 2, "paper": "", "color": false, "path": "in"} gives {"copies": 2}: blank values and
// keys outside the list are left out.
Json folder_options(const Json& folder) {
    Json options = Json::object();
    if (!folder.is_object()) return options;
    for (const char* key : {"orientation", "copies", "paper", "scale", "duplex", "color"}) {
        auto at = folder.find(key);
        if (at != folder.end() && !_is_blank(*at)) options[key] = *at;
    }
    return options;
}

// Blocking `a` with allowed [b, a] and blocked [c] gives allowed [b] and blocked [a, c]. A missing
// list counts as empty, and entries that are not text are lost from both lists. The other list
// keeps its order.
Config with_site_decision(Config config, const std::string& origin, const std::string& decision) {
    const char* into = decision == "always" ? "allowed_origins" : "blocked_origins";
    const char* other = decision == "always" ? "blocked_origins" : "allowed_origins";
    auto strings = [&](const char* key) {
        std::vector<std::string> out;
        if (auto at = config.find(key); at != config.end() && at->is_array())
            for (const auto& v : *at)
                if (v.is_string()) out.push_back(v.get<std::string>());
        return out;
    };
    std::set<std::string> added;
    for (auto& o : strings(into)) added.insert(o);
    added.insert(origin);
    std::vector<std::string> rest = strings(other);
    std::erase(rest, origin);
    config[into] = Json(std::vector<std::string>(added.begin(), added.end()));
    config[other] = Json(rest);
    return config;
}

}  // namespace kestrel::desktop
