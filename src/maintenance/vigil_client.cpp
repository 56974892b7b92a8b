/*
 * Spools error reports to a file, one JSON line each, and posts them in batches to a web service.
 * report appends a line on the calling thread without touching the network; flush renames the
 * spool aside, merges duplicates, posts them and puts the lines back when they were not delivered.
 * A worker thread, started by setup once there is a token, flushes at intervals and on flush_soon,
 * and an exit handler makes a last attempt. Settings, spool and worker each have a mutex in one
 * shared State, and settings are copied out so that no lock is held during a post.
 */
#include "maintenance/vigil_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "maintenance/vigil_report.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kestrel::maintenance::velmo_vigil {

namespace fs = std::filesystem;

namespace {

struct Settings {
    bool enabled = true;
    std::string url;
    std::string token;
    std::string environment = "production";
    std::vector<std::string> environments{"production", "staging"};
    std::optional<std::string> release;
    std::optional<fs::path> spool;
    std::optional<std::string> service;
};

// Where two of these mutexes are held together, worker_mutex comes before settings_mutex, as when
// the worker reads its interval. Taking them the other way round could deadlock.
struct State {
    std::mutex settings_mutex;
    Settings settings;
    Tuning tuning;

    // The spool lock; also guards taken_bytes, the size of spools taken by flushes under way, which
    // still count against the cap because a failed send puts them back.
    std::mutex spool_mutex;
    std::uintmax_t taken_bytes = 0;

    std::mutex worker_mutex;
    std::condition_variable worker_cv;
    std::thread worker;
    bool worker_stop = false;
    std::vector<std::function<void(int)>> flush_requests;
    bool exit_flush_registered = false;
};

// Never destroyed: the worker and the exit flush may run while static objects are torn down.
State& state() {
    static State* s = new State;
    return *s;
}

// A copy lets callers go through slow disk and network steps without the lock; a setup made
// meanwhile counts from the next snapshot.
Settings settings_snapshot() {
    std::lock_guard lock(state().settings_mutex);
    return state().settings;
}

Tuning tuning_snapshot() {
    std::lock_guard lock(state().settings_mutex);
    return state().tuning;
}

// An empty environment list allows any environment. With the default list, "development" is
// inactive even with a token.
bool is_active(const Settings& s) {
    if (!s.enabled || s.token.empty()) return false;
    return s.environments.empty() ||
           std::find(s.environments.begin(), s.environments.end(), s.environment) != s.environments.end();
}

ReportContext context_of(const Settings& s) {
    return ReportContext{s.environment, s.release, s.service};
}

fs::path spool_of(const Settings& s) {
    if (s.spool) return *s.spool;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = ".";
    return tmp / "velmo-vigil.ndjson";
}

bool file_size_of(const fs::path& path, std::uintmax_t& size) {
    std::error_code ec;
    size = fs::file_size(path, ec);
    if (ec) size = 0;
    return !ec;
}

// Appends bytes to a file (created with its folder when missing); false on failure. Spool lock held.
bool append_bytes(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        try {
            app::create_private_dirs(path.parent_path());
        } catch (const std::exception&) {
        }
    }
    std::FILE* f = app::open_private_append(path);
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. It also flushes, so
    // its failure means the bytes may not be there.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// Posts the batch; the HTTP status, or nullopt when the service could not be reached.
std::optional<long> send_batch(const Settings& s, const std::string& body,
                               std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    std::string user_agent(SDK);
    if (s.service) user_agent += " (" + *s.service + ")";
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("X-Vigil-Token: " + s.token).c_str());
    std::string answer;
    // Without a write callback libcurl would print the answer to stdout; the collected text is not
    // read.
    auto sink = +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    };
    // The low-speed limit takes whole seconds, so the time-out is rounded up, with 1 as the least:
    // 1500 ms gives 2, 200 ms gives 1.
    long seconds = std::max<long>(1, static_cast<long>((timeout.count() + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    // The time-out is for the network going quiet, as for connecting; a whole send is bounded as well.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    // Ten times the quiet limit, so a slow but moving send can still finish: 5000 ms allows 50
    // seconds in all.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 10));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status == 0) return std::nullopt;
    return status;
}

// True when the batch leaves the spool for good, either accepted with a 2xx status or answered
// with one listed in DROP_ON_HTTP. Other statuses keep it for another try.
bool given_up_after(long status) {
    return (status >= 200 && status < 300) ||
           std::find(std::begin(DROP_ON_HTTP), std::end(DROP_ON_HTTP), status) != std::end(DROP_ON_HTTP);
}

struct Batch {
    Json reports = Json::array();
    std::string rest;  // lines past the batch's last distinct report, for the next flush
};

// Collects up to BATCH_MAX distinct reports, merging every later duplicate into its first copy.
Batch read_batch(const std::string& content) {
    Batch batch;
    std::map<std::string, size_t> seen;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions off, a broken line gives a discarded value and is skipped, so it cannot
        // hold up the rest of the spool.
        Json report = Json::parse(line, nullptr, false);
        if (report.is_discarded() || !report.is_object() || !report.contains("message")) continue;
        std::string key = report.contains("fingerprint") && report["fingerprint"].is_string()
                              ? report["fingerprint"].get<std::string>()
                              : "message:" + report["message"].dump();
        // Looked up before the batch limit, so a duplicate of a report already in the batch is
        // merged even when the batch is full. The map holds an index, not a reference, because
        // push_back may move the reports.
        if (auto it = seen.find(key); it != seen.end()) {
            Json& first = batch.reports[it->second];
            long long add = report.contains("count") && report["count"].is_number_integer()
                                ? report["count"].get<long long>()
                                : 1;
            long long had = first.contains("count") && first["count"].is_number_integer()
                                ? first["count"].get<long long>()
                                : 1;
            // A copy without a count stands for one: a first copy with 3 and a later one without
            // make 4. The time becomes that of the copy furthest down the file.
            first["count"] = had + add;
            if (report.contains("occurred_at")) first["occurred_at"] = report["occurred_at"];
            continue;
        }
        if (batch.reports.size() >= static_cast<size_t>(BATCH_MAX)) {
            // Kept as raw text and not entered in seen, so repeats of this report follow it into
            // rest and can merge in a later flush.
            batch.rest += line;
            batch.rest += '\n';
            continue;
        }
        seen.emplace(std::move(key), batch.reports.size());
        batch.reports.push_back(std::move(report));
    }
    return batch;
}

std::string taken_name(const fs::path& spool) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
#ifdef _WIN32
    long pid = static_cast<long>(_getpid());
#else
    long pid = static_cast<long>(::getpid());
#endif
    // The process number and the time in milliseconds modulo 100000 keep taken files apart:
    // process 42 at 1700000012345 gives ".42.12345".
    return app::path_text(spool) + fmt::format(".{}.{}", pid, ms % 100000);
}

void worker_main() {
    app::set_thread_name("velmo-vigil");
    State& st = state();
    std::unique_lock lock(st.worker_mutex);
    while (!st.worker_stop) {
        auto interval = tuning_snapshot().flush_interval;
        // The predicate is tested before sleeping, so a request queued during a flush is served
        // without a wait. When the interval runs out, a flush follows even with no request.
        st.worker_cv.wait_for(lock, interval, [&] { return st.worker_stop || !st.flush_requests.empty(); });
        if (st.worker_stop) break;
        auto requests = std::move(st.flush_requests);
        st.flush_requests.clear();
        // Unlocked during the post so that flush_soon can queue and stop_worker can set its flag.
        // Callbacks run unlocked too, and may call flush_soon.
        lock.unlock();
        int sent = flush();
        for (auto& done : requests) {
            try {
                if (done) done(sent);
            } catch (...) {
            }
        }
        lock.lock();
    }
}

void stop_worker() {
    State& st = state();
    std::thread worker;
    {
        std::lock_guard lock(st.worker_mutex);
        st.worker_stop = true;
        // Moved out and joined without the lock, because the worker needs worker_mutex again
        // before it can end. A done callback must not lead here, as the worker would then join
        // itself.
        worker = std::move(st.worker);
    }
    st.worker_cv.notify_all();
    if (worker.joinable()) worker.join();
    std::vector<std::function<void(int)>> left;
    {
        std::lock_guard lock(st.worker_mutex);
        left = std::move(st.flush_requests);
        st.flush_requests.clear();
    }
    for (auto& done : left) {
        try {
            if (done) done(0);
        } catch (...) {
        }
    }
}

void flush_at_exit() {
    try {
        // The worker goes first, so that a send it has under way has ended, and has put its lines
        // back if it failed, before the last flush looks at the spool.
        stop_worker();
        flush();
    } catch (...) {
    }
}

void start_worker_once() {
    State& st = state();
    std::lock_guard lock(st.worker_mutex);
    if (st.worker.joinable()) return;
    // stop_worker leaves this true, so a start after reset has to clear it or the new thread would
    // end at once.
    st.worker_stop = false;
    st.worker = std::thread(worker_main);
    if (!st.exit_flush_registered) {
        st.exit_flush_registered = true;
        std::atexit(flush_at_exit);
    }
}

}  // namespace

void setup(const Json& options) {
    if (!options.is_object()) return;
    static std::once_flag curl_once;
    // Done before the worker can start, so that libcurl's global state is ready when the first
    // transfer runs there.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    bool start = false;
    {
        std::lock_guard lock(state().settings_mutex);
        Settings& s = state().settings;
        // The const [] needs a key that exists, so each use checks contains first. Options not
        // given keep their earlier value, while a text option of the wrong type clears its
        // setting.
        auto text = [&](const char* key) -> std::optional<std::string> {
            const Json& v = options[key];
            if (v.is_string()) return v.get<std::string>();
            return std::nullopt;
        };
        if (options.contains("enabled"))
            s.enabled = options["enabled"].is_boolean() ? options["enabled"].get<bool>()
                                                        : !_is_empty_value(options["enabled"]);
        if (options.contains("url")) s.url = text("url").value_or("");
        if (options.contains("token")) s.token = text("token").value_or("");
        if (options.contains("environment")) s.environment = text("environment").value_or("");
        if (options.contains("environments")) {
            s.environments.clear();
            if (options["environments"].is_array())
                for (const auto& e : options["environments"])
                    if (e.is_string()) s.environments.push_back(e.get<std::string>());
        }
        if (options.contains("release")) s.release = text("release");
        if (options.contains("service")) s.service = text("service");
        if (options.contains("spool")) {
            auto p = text("spool");
            s.spool = p && !p->empty() ? std::optional<fs::path>(app::u8path(*p)) : std::nullopt;
        }
        start = s.enabled && !s.token.empty();
    }
    // Called after settings_mutex is released, since it takes worker_mutex, which comes first in
    // the lock order.
    if (start) start_worker_once();
}

bool active() {
    return is_active(settings_snapshot());
}

fs::path spool_path() {
    return spool_of(settings_snapshot());
}

void set_tuning(const Tuning& tuning) {
    {
        std::lock_guard lock(state().settings_mutex);
        state().tuning = tuning;
    }
    state().worker_cv.notify_all();
}

void reset() {
    // Stopped before settings_mutex is taken: the worker reads settings in its loop and in flush,
    // and a join under that lock could wait forever.
    stop_worker();
    std::lock_guard lock(state().settings_mutex);
    state().settings = Settings{};
    state().tuning = Tuning{};
}

Json build_report(const std::exception_ptr& error, const Json& extras) {
    return _build_report(error, extras, context_of(settings_snapshot()));
}

bool report(const std::exception_ptr& error, const Json& extras) {
    // A report must never report itself: a failure while reporting on this thread stops here.
    thread_local bool reporting = false;
    // A nested call would also hang if it came while this thread held spool_mutex, which is not
    // recursive. Returning before reset_guard exists leaves the outer call's flag set.
    if (reporting) return false;
    reporting = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset_guard{reporting};
    try {
        Settings s = settings_snapshot();
        if (!is_active(s) || !error) return false;
        std::string line = app::dumps(_build_report(error, extras, context_of(s))) + "\n";
        const std::uintmax_t cap = tuning_snapshot().spool_max_bytes;
        fs::path path = spool_of(s);
        std::lock_guard lock(state().spool_mutex);
        std::uintmax_t size = 0;
        file_size_of(path, size);
        // The spool, the taken files and the new line share one cap: with a cap of 1000, 600 in
        // the spool and 300 taken, a line of 150 is dropped.
        if (size + state().taken_bytes + line.size() > cap) return false;
        return append_bytes(path, line);
    } catch (...) {
        return false;
    }
}

int flush() {
    try {
        Settings s = settings_snapshot();
        if (!is_active(s)) return 0;
        const fs::path spool = spool_of(s);
        const fs::path taken = app::u8path(taken_name(spool));
        std::uintmax_t taken_size = 0;
        {
            std::lock_guard lock(state().spool_mutex);
            std::uintmax_t size = 0;
            if (!file_size_of(spool, size) || size == 0) return 0;
            std::error_code ec;
            // Renaming under the lock splits the reports between two files: later ones start a new
            // spool while this flush works on the taken one.
            fs::rename(spool, taken, ec);
            if (ec) return 0;  // another flush took it
            file_size_of(taken, taken_size);
            state().taken_bytes += taken_size;
        }
        // Must be declared before the lock near the end of flush, so that it is destroyed after
        // that lock is released; its destructor takes the same mutex and would otherwise hang.
        struct Release {
            std::uintmax_t size;
            ~Release() {
                std::lock_guard lock(state().spool_mutex);
                state().taken_bytes -= size;
            }
        } release{taken_size};

        std::optional<std::string> content = app::read_file(taken);
        Batch batch = content ? read_batch(*content) : Batch{};
        std::error_code ignored;
        if (batch.reports.empty()) {
            fs::remove(taken, ignored);
            return 0;
        }
        Json body = Json::object();
        body["v"] = PAYLOAD_VERSION;
        body["sdk"] = SDK;
        body["reports"] = batch.reports;
        std::optional<long> status = send_batch(s, app::dumps(body), tuning_snapshot().timeout);
        if (status && given_up_after(*status)) {
            {
                std::lock_guard lock(state().spool_mutex);
                if (!batch.rest.empty()) append_bytes(spool, batch.rest);
                fs::remove(taken, ignored);
            }
            return static_cast<int>(batch.reports.size());
        }
        // Not delivered: everything goes back, after whatever was reported meanwhile.
        std::lock_guard lock(state().spool_mutex);
        // The raw lines go back, not the merged ones, so their counts stay as they were. The taken
        // file is removed only once they are written.
        if (append_bytes(spool, *content)) fs::remove(taken, ignored);
        return 0;
    } catch (...) {
        return 0;
    }
}

void flush_soon(std::function<void(int)> done) {
    try {
        State& st = state();
        {
            std::lock_guard lock(st.worker_mutex);
            // Checked under the mutex that stop_worker also takes, so a request is either queued
            // where the worker or stop_worker finds it, or served by a thread of its own.
            if (st.worker.joinable() && !st.worker_stop) {
                st.flush_requests.push_back(std::move(done));
                st.worker_cv.notify_all();
                return;
            }
        }
        std::thread([done = std::move(done)] {
            app::set_thread_name("velmo-vigil");
            int sent = flush();
            try {
                if (done) done(sent);
            } catch (...) {
            }
        }).detach();
    } catch (...) {
    }
}

}  // namespace kestrel::maintenance::velmo_vigil
