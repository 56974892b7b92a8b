#include "desktop/hot_folders.h"

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "app/clock.h"
#include "app/fsutil.h"
#include "app/logging.h"

namespace kestrel::desktop {

namespace fs = std::filesystem;
using app::Json;

namespace {

app::Logger& log() {
    return app::logger("kestrel");
}

bool is_enabled(const Json& folder) {
    auto e = folder.find("enabled");
    return e == folder.end() || !e->is_boolean() || e->get<bool>();
}

// A text key of a record; empty when absent or not text (a hand-edited file may hold anything).
std::string text_of(const Json& folder, const char* key) {
    auto p = folder.find(key);
    return p != folder.end() && p->is_string() ? p->get<std::string>() : std::string();
}

std::string folder_path(const Json& folder) {
    return text_of(folder, "path");
}

// Hidden and temporary names (editors' lock files, partial downloads) are never taken.
bool is_skipped_name(const std::string& name) {
    return name.empty() || name[0] == '.' || name[0] == '~';
}

}  // namespace

fs::path free_target(const fs::path& dir, const fs::path& name, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::path plain = dir / name;
    if (!fs::exists(plain, ec) && !fs::is_symlink(plain, ec)) return plain;
    std::tm t = app::local_time(std::chrono::system_clock::to_time_t(now));
    std::string stem = app::path_text(name.stem());
    std::string ext = app::path_text(name.extension());
    std::string stamp = fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}", stem, t.tm_year + 1900,
                                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    for (int n = 1;; ++n) {
        std::string candidate = n == 1 ? stamp + ext : fmt::format("{}_{}{}", stamp, n, ext);
        fs::path target = dir / app::u8path(candidate);
        if (!fs::exists(target, ec) && !fs::is_symlink(target, ec)) return target;
    }
}

struct HotFolders::Claim {
    Claim(std::weak_ptr<Mailbox> mailbox, std::string path, app::Json folder, std::uint64_t number)
        : mailbox(std::move(mailbox)), path(std::move(path)), folder(std::move(folder)), number(number) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // The job's outcome, queued for the watcher thread to move the file; only the first counts.
    void done(const app::Job& job) {
        if (answered.exchange(true)) return;
        auto box = mailbox.lock();
        if (!box) return;
        {
            std::lock_guard lock(box->mutex);
            if (!box->open) return;
            box->finished.push_back({path, folder, job.state == "sent" || job.state == "printed"});
        }
        box->wake.notify_all();
    }

    // No outcome will come: the file stays where it is and is looked at again at a later scan.
    ~Claim() {
        if (answered) return;
        auto box = mailbox.lock();
        if (!box) return;
        std::lock_guard lock(box->mutex);
        auto it = box->in_progress.find(path);
        if (it != box->in_progress.end() && it->second == number) box->in_progress.erase(it);
    }

    std::weak_ptr<Mailbox> mailbox;
    std::string path;
    app::Json folder;
    std::uint64_t number;
    std::atomic<bool> answered{false};
};

HotFolders::HotFolders(Folders folders, Submit submit, std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), folders_(std::move(folders)), submit_(std::move(submit)), interval_(interval) {}

HotFolders::~HotFolders() {
    stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->open = false;
}

void HotFolders::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->stop = false;
    }
    thread_ = std::thread([this] { _run(); });
}

void HotFolders::stop() {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->stop = true;
    }
    mailbox_->wake.notify_all();
}

std::set<std::string> HotFolders::in_progress() const {
    std::lock_guard lock(mailbox_->mutex);
    std::set<std::string> paths;
    for (const auto& [path, number] : mailbox_->in_progress) paths.insert(path);
    return paths;
}

void HotFolders::_run() {
    app::set_thread_name("hotfolders");
    auto next_scan = std::chrono::steady_clock::now() + interval_;
    for (;;) {
        {
            std::unique_lock lock(mailbox_->mutex);
            mailbox_->wake.wait_until(lock, next_scan,
                                      [&] { return mailbox_->stop || !mailbox_->finished.empty(); });
            if (mailbox_->stop) break;
        }
        _finish_all();
        if (std::chrono::steady_clock::now() < next_scan) continue;
        try {
            _scan_all();
        } catch (const std::exception& e) {
            log().debug("Папки: {}", e.what());
        }
        next_scan = std::chrono::steady_clock::now() + interval_;
    }
    // Jobs that ended while the last scan ran still get their files moved.
    _finish_all();
}

void HotFolders::_scan_all() {
    Json folders = folders_ ? folders_() : Json::array();
    if (!folders.is_array()) return;
    std::map<std::string, Stamp> seen;
    for (const auto& folder : folders) {
        if (!folder.is_object() || !is_enabled(folder) || folder_path(folder).empty()) continue;
        {
            std::lock_guard lock(mailbox_->mutex);
            if (mailbox_->stop) break;
        }
        try {
            _scan(folder, seen);
        } catch (const std::exception& e) {
            log().debug("Папка {}: {}", folder_path(folder), e.what());
        }
    }
    // Only what is still there is remembered: a file that vanished before it settled is forgotten.
    last_seen_ = std::move(seen);
}

bool HotFolders::_scan(const Json& folder, std::map<std::string, Stamp>& seen) {
    std::string dir_text = folder_path(folder);
    fs::path dir = app::u8path(dir_text);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;  // missing (or a share that dropped): silently
    fs::directory_iterator it(dir, ec);
    if (ec) {
        log().debug("Папка {}: {}", dir_text, ec.message());
        return false;
    }
    std::map<std::string, Stamp> stuck_here;
    auto& stuck = stuck_[dir_text];
    for (const auto& entry : it) {
        fs::path path = entry.path();
        std::string name = app::path_text(path.filename());
        if (is_skipped_name(name) || !file_type(path)) continue;
        std::error_code e;
        if (!entry.is_regular_file(e)) continue;
        std::string full = app::path_text(path);
        {
            std::lock_guard lock(mailbox_->mutex);
            if (mailbox_->in_progress.count(full)) continue;
        }
        Stamp now;
        now.size = fs::file_size(path, e);
        if (e) continue;
        now.time = fs::last_write_time(path, e);
        if (e) continue;
        if (auto s = stuck.find(full); s != stuck.end()) {
            // Printed already but could not be moved: left alone until its program writes it anew.
            if (s->second == now) {
                stuck_here.emplace(full, now);
                continue;
            }
        }
        auto last = last_seen_.find(full);
        if (last == last_seen_.end() || !(last->second == now) || now.size == 0) {
            seen[full] = now;  // new, or still being written
            continue;
        }
        std::uint64_t number;
        {
            std::lock_guard lock(mailbox_->mutex);
            number = ++mailbox_->submissions;
            mailbox_->in_progress[full] = number;
        }
        auto claim = std::make_shared<Claim>(mailbox_, full, folder, number);
        Done done = [claim](const app::Job& job) { claim->done(job); };
        bool taken = false;
        try {
            taken = submit_ && submit_(full, folder, std::move(done));
        } catch (const std::exception& e) {
            log().debug("Папка {}: {}", dir_text, e.what());
        }
        if (taken) log().info("Папка {}: нов файл {}", dir_text, name);
        if (!taken) {
            // The server is not running: the file stays as it is and is taken at a later scan.
            log().debug("Папка {}: {} чака сървъра", dir_text, name);
            _release(full);
            seen[full] = now;
        }
    }
    stuck = std::move(stuck_here);  // a stuck file that is gone or changed is forgotten
    return true;
}

void HotFolders::_finish_all() {
    std::vector<Finished> batch;
    {
        std::lock_guard lock(mailbox_->mutex);
        batch.swap(mailbox_->finished);
    }
    for (const auto& f : batch) {
        try {
            _finish(f);
        } catch (const std::exception& e) {
            log().warning("Папка: файлът {} не се премести: {}", f.path, e.what());
            _release(f.path);
        }
    }
}

void HotFolders::_finish(const Finished& f) {
    fs::path path = app::u8path(f.path);
    std::string name = app::path_text(path.filename());
    bool remove = f.succeeded && text_of(f.folder, "after") == "delete";
    std::string outcome = remove ? "изтрит" : f.succeeded ? DONE_DIR : ERROR_DIR;
    std::error_code ec;
    if (remove) {
        fs::remove(path, ec);
    } else {
        fs::path sub = path.parent_path() / app::u8path(outcome);
        // One level only: when the watched folder itself is gone (a share that dropped) it is not
        // made anew here.
        fs::create_directory(sub, ec);
        if (!ec) fs::rename(path, free_target(sub, path.filename(), std::chrono::system_clock::now()), ec);
    }
    if (ec) {
        log().warning("Папка: файлът {} не се премести: {}", f.path, ec.message());
        // Remembered as it is now so that the next scans do not print it again.
        Stamp stamp;
        std::error_code e;
        stamp.size = fs::file_size(path, e);
        if (!e) stamp.time = fs::last_write_time(path, e);
        if (!e) stuck_[folder_path(f.folder)][f.path] = stamp;
        outcome = "не се премести";
    } else {
        log().info("Папка: {} → {}", name, outcome);
    }
    _release(f.path);
    Q_EMIT file_done(QString::fromStdString(name), QString::fromStdString(outcome));
}

void HotFolders::_release(const std::string& path) {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->in_progress.erase(path);
}

}  // namespace kestrel::desktop
