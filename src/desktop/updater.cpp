/*
 * Carries a release from offer to running program in stages, each begun on the GUI thread. A poll
 * or check_now fetches an offer on one thread; take_offer checks it and starts a second thread to
 * download and verify the file; finish_download then keeps it as pending_. install checks the
 * pending release again before it replaces the executable and, if asked, restarts. Threads work on
 * copies and hand results back through queued calls, so the state flags need no lock; stop_, which
 * both transfers are given by address, is atomic.
 */
#include "desktop/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/logging.h"
#include "app/release_identity.h"
#include "maintenance/update_install.h"
#include "maintenance/update_transfer.h"

namespace kestrel::desktop {

namespace fs = std::filesystem;
using maintenance::Json;
using maintenance::ReleaseError;

namespace {

app::Logger& log() {
    return app::logger("kestrel.update");
}

// A missing or null version gives "?", and a non-string one its JSON text, so 3 becomes "3". The
// contains test must come first: operator[] on a const object requires the key to exist.
std::string version_of(const Json& offer) {
    if (!offer.is_object() || !offer.contains("version") || offer["version"].is_null()) return "?";
    return offer["version"].is_string() ? offer["version"].get<std::string>() : offer["version"].dump();
}

// Follows symbolic links, so that an update replaces the real file and not the link to it. A path
// that cannot be resolved is used as given.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? path : real;
}

}  // namespace

std::chrono::milliseconds PollSchedule::after_answer(std::chrono::seconds asked) {
    failures_ = 0;
    // A pause of zero or less means the service named none. A named one is raised to first_retry_
    // if shorter: 10 s becomes 60 s with the default settings.
    if (asked.count() > 0) return std::max<std::chrono::milliseconds>(asked, first_retry_);
    return regular_;
}

std::chrono::milliseconds PollSchedule::after_failure() {
    auto delay = first_retry_;
    // With the defaults the pauses run 1, 2, 4 and so on to 256 minutes, then 512 is cut to the
    // regular 360. Stopping once the regular pause is reached also keeps a long row of failures
    // from overflowing the delay.
    for (int i = 0; i < failures_ && delay < regular_; ++i) delay *= 2;
    ++failures_;
    return std::min(delay, regular_);
}

UpdaterSettings UpdaterSettings::standard() {
    UpdaterSettings s;
    s.base_url = app::build::release_url();
    s.public_key = maintenance::RELEASE_PUBLIC_KEY();
    s.executable = app::executable_path();
    s.running_version = std::string(app::APP_VERSION);
    s.end_process = [] {
        app::logger("kestrel").info("Програмата се рестартира с новата версия");
        // _Exit runs no destructors or exit handlers and need not flush C streams, so they are
        // flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(0);
    };
    return s;
}

// schedule_ reads the member settings_, since the parameter has been moved from by then; this
// relies on settings_ being declared before schedule_.
Updater::Updater(std::function<bool()> is_idle, std::function<void()> before_restart,
                 UpdaterSettings settings, QObject* parent)
    : UpdaterLink(parent),
      is_idle_(std::move(is_idle)),
      before_restart_(std::move(before_restart)),
      settings_(std::move(settings)),
      schedule_(settings_.poll_interval, settings_.first_retry),
      last_activity_(std::chrono::steady_clock::now()) {
    // Resolved before anything else uses it: the leftovers, the download target and the
    // replacement all depend on this path.
    settings_.executable = resolved(settings_.executable);
    maintenance::remove_update_leftovers(settings_.executable);
    tick_timer_.setInterval(settings_.tick);
    connect(&tick_timer_, &QTimer::timeout, this, &Updater::idle_tick);
    tick_timer_.start();
    poll_timer_.setSingleShot(true);
    connect(&poll_timer_, &QTimer::timeout, this, [this] { ask_service(true); });
}

Updater::~Updater() {
    join_threads();
}

// Both threads end by posting to this object, so it must outlive them, and destroying a
// std::thread that is still joinable would terminate the program. stop_ is raised first for the
// transfers that hold its address.
void Updater::join_threads() {
    stop_ = true;
    if (download_thread_.joinable()) download_thread_.join();
    if (check_thread_.joinable()) check_thread_.join();
    stop_ = false;
}

void Updater::note_print_activity() {
    // The steady clock keeps a change of the system time from faking or hiding a quiet spell.
    last_activity_ = std::chrono::steady_clock::now();
}

void Updater::start() {
    if (started_ || settings_.base_url.empty()) return;
    started_ = true;
    ask_service(true);
}

void Updater::check_now() {
    ask_service(false);
}

void Updater::schedule_next(std::chrono::milliseconds delay) {
    // Starting a running timer replaces its delay, so a manual check moves the next poll and does
    // not add a second one. Before start() nothing is armed.
    if (started_) poll_timer_.start(delay);
}

void Updater::ask_service(bool scheduled) {
    if (checking_ || settings_.base_url.empty()) return;
    checking_ = true;
    if (scheduled) poll_timer_.stop();
    // The earlier thread has already posted its result, or checking_ would still be set, so this
    // join is short. It is needed because assigning to a joinable std::thread terminates the
    // program.
    if (check_thread_.joinable()) check_thread_.join();
    maintenance::TransferOptions options{maintenance::updater_user_agent(settings_.running_version), 30,
                                         settings_.ca_file, &stop_};
    check_thread_ = std::thread([this, options, base = settings_.base_url] {
        std::optional<maintenance::OfferAnswer> answer;
        std::string failure;
        try {
            answer = maintenance::fetch_offer(base, options);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        QMetaObject::invokeMethod(
            this,
            [this, answer, failure] {
                checking_ = false;
                if (!answer) {
                    log().warning("Проверка за нова версия: {}", failure);
                    // Manual checks share this path, so their failures lengthen the back-off too.
                    schedule_next(schedule_.after_failure());
                    Q_EMIT changed();
                    return;
                }
                // The next poll is set before the offer is handled, so a refused offer or a long
                // download does not stop the polling.
                schedule_next(schedule_.after_answer(std::chrono::seconds(answer->check_after)));
                take_offer(answer->offer);
            },
            Qt::QueuedConnection);
    });
}

void Updater::take_offer(const std::optional<Json>& offer) {
    // Stored before the tests below, so info() shows the newest answer even when no download
    // follows. While a download runs or a verified release waits, another offer is only
    // remembered.
    latest_ = offer;
    Q_EMIT changed();
    if (!offer || downloading_ || pending_ || !offer->is_object() || !offer->contains("download_url")) return;
    try {
        // Checked before the transfer, so an unacceptable offer costs no download.
        maintenance::check_offer(*offer, settings_.running_version, settings_.base_url);
    } catch (const ReleaseError& e) {
        reject(*offer, e.what(), {}, std::current_exception());
        return;
    }
    downloading_ = true;
    log().info("Сваля се новата версия {}", version_of(*offer));
    if (download_thread_.joinable()) download_thread_.join();
    fs::path target = maintenance::download_target(settings_.executable);
    maintenance::TransferOptions options{maintenance::updater_user_agent(settings_.running_version),
                                         settings_.download_timeout_seconds, settings_.ca_file, &stop_};
    // The thread keeps its own copy of the offer: a later answer may overwrite latest_, but the
    // file is still verified against the offer it was downloaded for.
    download_thread_ = std::thread([this, offer = *offer, target, options, key = settings_.public_key] {
        std::optional<std::string> rejection, failure;
        maintenance::FileDigest digest;
        try {
            maintenance::download_release(offer, target, options);
            digest = maintenance::verify_file(offer, target, maintenance::APP_CODE(), key);
        } catch (const ReleaseError& e) {
            // A refusal is kept apart from other errors because finish_download announces the
            // first and only logs the second.
            rejection = e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        QMetaObject::invokeMethod(
            this,
            [this, offer, rejection, failure, digest] { finish_download(offer, rejection, failure, digest); },
            Qt::QueuedConnection);
    });
}

void Updater::finish_download(const Json& offer, std::optional<std::string> rejection,
                              std::optional<std::string> failure, maintenance::FileDigest digest) {
    downloading_ = false;
    fs::path target = maintenance::download_target(settings_.executable);
    if (rejection) {
        reject(offer, *rejection, target);
    } else if (failure) {
        std::error_code ignored;
        // With the file gone and pending_ empty, the next offer starts the download afresh.
        fs::remove(target, ignored);
        log().error("Сваляне на новата версия: {}", *failure);
    } else {
        log().info("Подписът на версия {} е проверен ({} байта, sha256 {}…)", version_of(offer), digest.size,
                   digest.sha256.substr(0, 12));
        rejected_.clear();
        // Set before the signal, so a slot that calls apply at once finds the release to install.
        pending_ = Pending{offer, target};
        Q_EMIT update_ready(offer);
    }
    Q_EMIT changed();
}

void Updater::reject(const Json& offer, const std::string& reason, const fs::path& file,
                     std::exception_ptr error) {
    // The path is empty when the offer was refused before any download. A failed removal does not
    // hide the refusal.
    if (!file.empty()) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    rejected_ = QString::fromStdString(fmt::format("{}: {}", version_of(offer), reason));
    // The refusal's own error when there is one: a new one made while it is being handled would carry
    // it as the error during whose handling another one came, and the log would show the refusal twice.
    if (!error) error = std::make_exception_ptr(ReleaseError(reason));
    log().log(app::Level::error, fmt::format("Обновяване до {} отказано: {}", version_of(offer), reason),
              error);
    Q_EMIT update_rejected(QString::fromStdString(reason));
    Q_EMIT changed();
}

void Updater::postpone() {
    // Only idle_tick reads this flag; an installation on exit comes through apply.
    postponed_ = true;
    log().info("Обновяването е отложено — ще се сложи при изход или бездействие");
}

void Updater::idle_tick() {
    if (!pending_ || !postponed_) return;
    // With the default of 10 minutes, 9:59 of quiet is too little and 10:00 is enough. The tick of
    // 30 s decides how soon after that it is noticed.
    if (std::chrono::steady_clock::now() - last_activity_ < settings_.idle_minutes) return;
    // Without a callback the elapsed time alone decides.
    if (is_idle_ && !is_idle_()) return;
    log().info("Програмата е бездейна — слагам новата версия");
    install(true);
}

bool Updater::install(bool restart) {
    if (!pending_) return false;
    // A copy, because pending_ is cleared below while the offer and file are still needed.
    Pending release = *pending_;
    try {
        maintenance::check_offer(release.offer, settings_.running_version, settings_.base_url);
        // Verified again because the file may have lain on disk for hours since its download and
        // could have changed or vanished.
        maintenance::verify_file(release.offer, release.file, maintenance::APP_CODE(), settings_.public_key);
    } catch (const ReleaseError& e) {
        // Cleared before reject emits its signals, so slots no longer see an update waiting.
        pending_.reset();
        reject(release.offer, e.what(), release.file, std::current_exception());
        return false;
    } catch (const std::exception& e) {
        pending_.reset();
        reject(release.offer, fmt::format("Свалената версия липсва ({}) — не е инсталирана", e.what()),
               release.file);
        return false;
    }
    const std::string version = version_of(release.offer);
    try {
        maintenance::replace_executable(release.file, settings_.executable);
        // Cleared only after the replacement succeeded; if that throws, the release stays pending
        // and can be tried again.
        pending_.reset();
        log().info("Обновено до версия {}", version);
        Q_EMIT changed();
        if (!restart) return true;
        if (before_restart_) before_restart_();
        // "--after-update" makes the new copy wait up to 150 * 100 ms = 15 s for this process to
        // let go of the data folder, so it can be started before this one ends.
        maintenance::start_detached(settings_.executable, {"--background", "--after-update"},
                                    settings_.drop_environment);
        if (settings_.end_process) settings_.end_process();
        return true;
    } catch (const std::exception& e) {
        log().warning("Смяната с новата версия не успя ({}) — продължаваме с {}", e.what(),
                      settings_.running_version);
        return false;
    }
}

Json Updater::info() const {
    Json out = Json::object();
    // An empty Json() is null, which tells "no version to report" from the "?" of an offer that
    // lacks one.
    out["update"] = latest_ && latest_->is_object() ? Json(version_of(*latest_)) : Json();
    out["pending"] = pending_ ? Json(version_of(pending_->offer)) : Json();
    out["rejected"] = rejected_.toStdString();
    return out;
}

}  // namespace kestrel::desktop
