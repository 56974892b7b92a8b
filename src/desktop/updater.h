#pragma once
// Updater: the self-updater. Asks the release service for offers on a schedule with back-off, downloads
// an offered release next to the program on a short-lived thread of its own, checks it (newer version,
// the service's own host, size, SHA-256 and the Ed25519 release signature), and installs it when the
// user says so, on quit, or after a postponement once the program has been idle long enough. The new
// program is started with "--background" "--after-update".
//
// GUI thread only. The offer request and the download run on their own threads and post their results
// back; the fields below are touched only on the GUI thread.
#include <QTimer>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "desktop/updater_link.h"
#include "maintenance/release_verify.h"

namespace kestrel::desktop {

// The pauses between questions to the release service: `regular` after an answer, and after failures
// `first_retry`, doubled with every further failure up to `regular`. A service that names its own pause
// (check_after) is followed, never below `first_retry`.
class PollSchedule {
  public:
    PollSchedule(std::chrono::milliseconds regular, std::chrono::milliseconds first_retry)
        : regular_(regular), first_retry_(first_retry) {}
    std::chrono::milliseconds after_answer(std::chrono::seconds asked = {});
    std::chrono::milliseconds after_failure();

  private:
    std::chrono::milliseconds regular_, first_retry_;
    int failures_ = 0;
};

struct UpdaterSettings {
    std::string base_url;    // the release service; empty: no questions are asked
    std::string public_key;  // base64 of the release key
    std::filesystem::path executable;
    std::string running_version;
    std::string ca_file;  // trusted certificates for the service (tests); empty: the system's
    std::chrono::minutes idle_minutes{10};
    std::chrono::milliseconds poll_interval = std::chrono::hours(6);
    std::chrono::milliseconds first_retry = std::chrono::minutes(1);
    std::chrono::milliseconds tick = std::chrono::seconds(30);
    long download_timeout_seconds = 120;
    // Variables the program's own start-up set; the restarted program starts without them.
    std::vector<std::string> drop_environment;
    // Ends the process after a restart (flushes the log and exits at once); tests record the call.
    std::function<void()> end_process;
    // Standard settings: the build's release service and key, this executable, APP_VERSION.
    static UpdaterSettings standard();
};

class Updater final : public UpdaterLink {
    Q_OBJECT
  public:
    Updater(std::function<bool()> is_idle, std::function<void()> before_restart, UpdaterSettings settings,
            QObject* parent = nullptr);
    ~Updater() override;

    // UpdaterLink
    void note_print_activity() override;
    void start() override;
    void apply(bool restart) override { install(restart); }
    void postpone() override;
    bool has_verified_update() const override { return pending_.has_value(); }

    // Asks the release service at once on a thread; a further call while one runs does nothing.
    void check_now();
    // The latest answer: remembers it and, with an offer, starts its download.
    void take_offer(const std::optional<maintenance::Json>& offer);
    // Installs the pending release; true when installed without restart. With restart a success ends
    // the process.
    bool install(bool restart);
    // {"update": latest offer's version or null, "pending": version or null, "rejected": text}.
    maintenance::Json info() const;

    bool downloading() const { return downloading_; }
    bool checking() const { return checking_; }
    bool postponed() const { return postponed_; }
    QString rejected() const { return rejected_; }
    // The idle tick (the timer calls it; tests call it directly).
    void idle_tick();

  private:
    struct Pending {
        maintenance::Json offer;
        std::filesystem::path file;
    };
    void ask_service(bool scheduled);
    void schedule_next(std::chrono::milliseconds delay);
    void finish_download(const maintenance::Json& offer, std::optional<std::string> rejection,
                         std::optional<std::string> failure, maintenance::FileDigest digest);
    // `error`: the refusal's own ReleaseError, when it is being handled; else one is made from `reason`.
    void reject(const maintenance::Json& offer, const std::string& reason,
                const std::filesystem::path& file = {}, std::exception_ptr error = nullptr);
    void join_threads();

    std::function<bool()> is_idle_;
    std::function<void()> before_restart_;
    UpdaterSettings settings_;
    PollSchedule schedule_;
    QTimer tick_timer_, poll_timer_;

    std::optional<maintenance::Json> latest_;
    std::optional<Pending> pending_;
    QString rejected_;
    bool postponed_ = false;
    bool downloading_ = false;
    bool checking_ = false;
    bool started_ = false;
    std::chrono::steady_clock::time_point last_activity_;

    std::atomic<bool> stop_{false};
    std::thread download_thread_, check_thread_;
};

}  // namespace kestrel::desktop
