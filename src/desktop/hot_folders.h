#pragma once
// HotFolders: the watcher that prints what programs save into the configured folders. Every interval it
// lists each enabled folder (not its sub-folders), takes a supported file once it has stayed the same,
// and not empty, for a whole interval, submits it, and when its job ends moves it into "Отпечатани"
// (or deletes it) or, when the job failed, into "Грешки".
//
// Threads: one thread named "hotfolders" owns every filesystem step (listing, reading through the
// submit callback, moving, deleting) and the last-seen and stuck maps. Completions arrive on other
// threads (the server loop, or the watcher itself for unreadable files); they only queue the outcome
// and wake the watcher, so a slow or vanished network share never holds up the server loop. The queue
// and the in-progress set are the only shared state, under one lock. `file_done` is emitted from the
// watcher thread; connect to it queued (the default for a receiver on another thread).
//
// Never twice: a file whose move or delete failed is remembered with its size and time and not taken
// again until it changes (rewritten by its program) — the user sees it stay, with a warning in the
// log, instead of getting it printed at every scan. A file the server did not accept (not running) is
// released at once and looked at again at the next scan; so is one whose completion is dropped without
// being called (the server stopped with its job in flight). A folder that is missing (a network share
// that dropped) is skipped; its files are seen anew when it comes back.
#include <QObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/appconfig.h"
#include "app/jobs.h"
#include "desktop/folder_file.h"

namespace kestrel::desktop {

inline constexpr const char* DONE_DIR = "Отпечатани";
inline constexpr const char* ERROR_DIR = "Грешки";

// A free name in `dir` for `name`: the name itself, else {stem}_{YYYYMMDD}_{HHMMSS}{ext} at local
// time `now`, else that with _2, _3, … before the extension. Never the name of an existing entry.
std::filesystem::path free_target(const std::filesystem::path& dir, const std::filesystem::path& name,
                                  std::chrono::system_clock::time_point now);

class HotFolders : public QObject {
    Q_OBJECT
  public:
    // The folder records to scan, read anew at every scan (any thread may change what it returns).
    using Folders = std::function<app::Json()>;
    using Done = std::function<void(const app::Job& job)>;
    // Hands a stable file over; false when it was not taken (then `done` is never called).
    using Submit = std::function<bool(const std::string& path, const app::Json& folder, Done done)>;

    HotFolders(Folders folders, Submit submit,
               std::chrono::milliseconds interval = std::chrono::milliseconds(2'000),
               QObject* parent = nullptr);
    // Stops the thread and waits for its current step (a scan or a move) to end.
    ~HotFolders() override;

    void start();
    // Raises the stop flag and cuts the wait short; the thread ends after its current scan. Nothing
    // waits here.
    void stop();

    // Paths submitted and not yet finished (any thread).
    std::set<std::string> in_progress() const;

  Q_SIGNALS:
    // A finished file: its name and where it went ("изтрит", DONE_DIR, ERROR_DIR), or the outcome
    // "не се премести" when the move failed.
    void file_done(const QString& name, const QString& outcome);

  private:
    struct Stamp {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time;
        bool operator==(const Stamp&) const = default;
    };
    struct Finished {
        std::string path;
        app::Json folder;
        bool succeeded = false;
    };

    void _run();
    void _scan_all();
    // False when the folder could not be listed (missing or unreadable).
    bool _scan(const app::Json& folder, std::map<std::string, Stamp>& seen);
    void _finish_all();
    void _finish(const Finished& f);
    void _release(const std::string& path);
    // A submitted file's claim: carried by its completion, it lets go of the file when no completion
    // ever comes.
    struct Claim;

    Folders folders_;
    Submit submit_;
    std::chrono::milliseconds interval_;
    std::thread thread_;

    // Shared with the completions (any thread), under mutex_. The completions hold `mailbox_` so that
    // one arriving after the watcher is gone finds nobody and does nothing.
    struct Mailbox {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        bool open = true;
        // Path → the number of its submission, so a late release cannot let go of a later one.
        std::map<std::string, std::uint64_t> in_progress;
        std::uint64_t submissions = 0;
        std::vector<Finished> finished;
    };
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();

    // The watcher thread's own.
    std::map<std::string, Stamp> last_seen_;
    // Files whose move failed, with how they were then; folder path → file path → stamp.
    std::map<std::string, std::map<std::string, Stamp>> stuck_;
};

}  // namespace kestrel::desktop
