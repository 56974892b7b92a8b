#include "maintenance/vigil.h"

#include <QString>
#include <QSysInfo>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <mutex>
#include <thread>

#include "app/appconfig.h"
#include "app/build_info.h"
#include "app/fsutil.h"
#include "app/logging.h"
#include "app/platform.h"
#include "maintenance/crash.h"
#include "maintenance/error_trace.h"
#include "maintenance/vigil_client.h"

namespace kestrel::maintenance::vigil {

namespace {

constexpr std::string_view CRASH_MESSAGE = "Срив на програмата при предишно пускане (Qt/C)";
constexpr size_t CRASH_TAIL_CHARS = 6000;
// Bytes enough for CRASH_TAIL_CHARS characters of any UTF-8: only that much of the log is ever read.
constexpr std::uintmax_t CRASH_TAIL_BYTES = CRASH_TAIL_CHARS * 4;
// A crash log past this size is cut down to its last CRASH_LOG_KEEP bytes once it has been reported.
constexpr std::uintmax_t CRASH_LOG_LIMIT = 1024 * 1024;
constexpr std::uintmax_t CRASH_LOG_KEEP = 256 * 1024;

// Bytes [from, size) of the file, nullopt when it cannot be read.
std::optional<std::string> read_from(const std::filesystem::path& path, std::uintmax_t from) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(from));
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
}

// Keeps the last CRASH_LOG_KEEP bytes in the same file (the crash handler appends to it through a
// descriptor opened at start, which must keep pointing at it); returns the new size.
std::uintmax_t cap_crash_log(const std::filesystem::path& path, std::uintmax_t size) {
    if (size <= CRASH_LOG_LIMIT) return size;
    auto tail = read_from(path, size - CRASH_LOG_KEEP);
    if (!tail) return size;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(tail->data(), static_cast<std::streamsize>(tail->size()));
    out.flush();
    return out ? tail->size() : size;
}

ErrorCallback g_callback;  // set once before the event loop starts; read without a lock
std::thread::id g_main_thread = std::this_thread::get_id();

app::Logger& unhandled_log() {
    return app::logger("kestrel.unhandled");
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

std::string short_type(std::string type) {
    // Namespaces outside template arguments tell the user nothing.
    size_t depth = 0, cut = 0;
    for (size_t i = 0; i + 1 < type.size(); ++i) {
        if (type[i] == '<') ++depth;
        if (type[i] == '>' && depth) --depth;
        if (depth == 0 && type[i] == ':' && type[i + 1] == ':') cut = i + 2;
    }
    return type.substr(cut);
}

// Turns error records into reports; attached to the root logger at ERROR.
class ReportHandler : public app::Handler {
  public:
    explicit ReportHandler(Json extras) : extras_(std::move(extras)) { set_level(app::Level::error); }

  protected:
    void emit(const app::LogRecord& record) override {
        try {
            if (!record.exception) return;
            Json extras = Json::object();
            extras["logger"] = record.logger;
            extras["context"] = record.message;
            for (auto it = extras_.begin(); it != extras_.end(); ++it) extras[it.key()] = it.value();
            velmo_vigil::report(record.exception, extras);
            if (record.level >= app::Level::critical) {
                // Sent at once, but by the client's worker: the logging thread never waits on the network.
                velmo_vigil::flush_soon(
                    [](int sent) { app::logger("kestrel.vigil").info("Вигил: изпратени {} доклада", sent); });
            }
        } catch (...) {
            // Logging must never fail because of reporting.
        }
    }

  private:
    Json extras_;
};

std::mutex g_handler_mutex;
std::shared_ptr<ReportHandler> g_handler;

void attach_handler(Json extras) {
    auto handler = std::make_shared<ReportHandler>(std::move(extras));
    std::lock_guard lock(g_handler_mutex);
    if (g_handler) app::logger().remove_handler(g_handler);
    g_handler = handler;
    app::logger().add_handler(handler);
}

// An error escaped everything: the runtime ends the process. Log it first (the crash log then gets
// the stacks when abort raises SIGABRT) and hand its report to the service while the process lives.
[[noreturn]] void on_terminate() {
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
        try {
            if (std::exception_ptr error = std::current_exception()) {
                if (on_main_thread())
                    unhandled_log().log(app::Level::critical, "Необработена грешка", error);
                else
                    unhandled_thread_error(error, app::thread_name());
                velmo_vigil::flush();
            }
        } catch (...) {
        }
    }
    std::abort();
}

std::string last_chars(const std::string& text, size_t count) {
    size_t chars = 0;
    size_t i = text.size();
    while (i > 0 && chars < count) {
        --i;
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
    }
    return text.substr(i);
}

}  // namespace

void set_error_callback(ErrorCallback callback) {
    g_callback = std::move(callback);
}

bool enabled() {
    if (app::FROZEN()) return true;
    return app::env("VELMO_VIGIL").value_or("") == "1";
}

std::filesystem::path logs_dir() {
    return app::data_dir() / "logs";
}
std::filesystem::path crash_log_path() {
    return logs_dir() / "crash.log";
}
std::filesystem::path crash_marker_path() {
    return logs_dir() / "crash.reported";
}
std::filesystem::path spool_file_path() {
    return logs_dir() / "vigil.ndjson";
}

std::string os_release() {
    return (app::is_windows() ? QSysInfo::productVersion() : QSysInfo::kernelVersion()).toStdString();
}

void install_hooks() {
    try {
        g_main_thread = std::this_thread::get_id();
        app::set_exception_formatter([](std::exception_ptr error) { return format_trace(error); });
        std::set_terminate(on_terminate);
        crash::install(crash_log_path());
    } catch (...) {
        // A program without hooks still runs.
    }
}

Service build_service() {
    return Service{app::build::VIGIL_URL, app::build::VIGIL_TOKEN, app::build::VIGIL_SERVICE};
}

std::string ingest_url(std::string_view base_url) {
    std::string base = app::trim(base_url);
    if (base.empty()) return {};
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/vigil/ingest";
}

bool setup(const Json& extras, const Service& service) {
    try {
        bool on = enabled();
        Json options = Json::object();
        options["url"] = ingest_url(service.base_url);
        options["token"] = service.token;
        options["service"] = service.name;
        options["release"] = std::string(app::APP_VERSION);
        options["environment"] = on ? "production" : "development";
        options["spool"] = app::path_text(spool_file_path());
        velmo_vigil::setup(options);
        // Without an address and token nothing would ever be kept or sent: reporting is not on then.
        if (!on || !velmo_vigil::active()) return false;

        Json report_extras = Json::object();
        report_extras["computer"] = QSysInfo::machineHostName().toStdString();
        report_extras["os"] = app::os_display_name() + " " + os_release();
        if (extras.is_object())
            for (auto it = extras.begin(); it != extras.end(); ++it) report_extras[it.key()] = it.value();
        attach_handler(report_extras);
        report_previous_crash(report_extras);
        app::logger("kestrel.vigil").info("Velmo Вигил е включен ({} {})", service.name, app::APP_VERSION);
        return true;
    } catch (...) {
        return false;
    }
}

void report_previous_crash(const Json& report_extras) {
    try {
        std::error_code ec;
        const auto log = crash_log_path();
        std::uintmax_t size = std::filesystem::file_size(log, ec);
        if (ec) return;
        std::uintmax_t reported = 0;
        const auto marker = crash_marker_path();
        if (std::filesystem::exists(marker, ec)) {
            auto text = app::read_file(marker);
            if (!text) return;
            std::string number = app::trim(*text);
            if (!number.empty()) {
                size_t used = 0;
                reported = std::stoull(number, &used);
                if (used != number.size()) return;
            }
        }
        // A log shorter than what was reported was deleted or rotated since: all of it is new.
        if (size < reported) reported = 0;
        if (size == reported) {
            if (size > CRASH_LOG_LIMIT) app::write_file_atomic(marker, std::to_string(cap_crash_log(log, size)));
            return;
        }
        auto bytes = read_from(log, std::max(reported, size > CRASH_TAIL_BYTES ? size - CRASH_TAIL_BYTES : 0));
        if (!bytes) return;
        std::string added = app::trim(app::repair_utf8(*bytes));
        // Recorded before reporting: a crash while reporting must not report the same text forever.
        app::write_file_atomic(marker, std::to_string(cap_crash_log(log, size)));
        if (added.empty()) return;
        Json extras = Json::object();
        extras["crash_log"] = last_chars(added, CRASH_TAIL_CHARS);
        for (auto it = report_extras.begin(); it != report_extras.end(); ++it) extras[it.key()] = it.value();
        velmo_vigil::report(std::make_exception_ptr(PreviousCrash(std::string(CRASH_MESSAGE))), extras);
    } catch (...) {
        // No crash log yet, an unreadable marker: nothing to report.
    }
}

void unhandled_error(const std::exception_ptr& error) {
    try {
        unhandled_log().log(app::Level::critical, "Необработена грешка", error);
        if (g_callback && on_main_thread()) {
            ErrorInfo info = inspect_error(error);
            try {
                g_callback(fmt::format("{}: {}", short_type(info.type), info.message));
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

void unhandled_thread_error(const std::exception_ptr& error, std::string_view thread_name) {
    try {
        std::string name = thread_name.empty() ? "?" : std::string(thread_name);
        unhandled_log().log(app::Level::critical, fmt::format("Необработена грешка в нишка {}", name), error);
    } catch (...) {
    }
}

void reset() {
    std::lock_guard lock(g_handler_mutex);
    if (g_handler) app::logger().remove_handler(g_handler);
    g_handler.reset();
    g_callback = nullptr;
}

}  // namespace kestrel::maintenance::vigil
