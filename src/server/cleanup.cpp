// The housekeeping's file clean-up: the cache of prepared files, then the job history.
#include "app/jobs.h"
#include "server/printer_server.h"

namespace kestrel::server {

namespace {

// A configuration number; the default when the key is missing or not a number.
double config_number(const Config& config, const char* key, double fallback) {
    auto it = config.find(key);
    return it != config.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

void PrinterServer::clean_up_files(const Config& settings) {
    const double hours = config_number(settings, "cache_hours", 72);
    const double max_mb = config_number(settings, "cache_max_mb", 500);
    const double days = config_number(settings, "history_days", 365);
    // Both run on the store thread, behind the writes of jobs in flight: a job whose prepared file is
    // recorded by then is active there, and its file stays however old or large the cache.
    store_thread->post([hours, max_mb, days](app::JobStore& store) {
        app::JobStore::cleanup_cache(hours, max_mb, store.active_files());
        store.prune(days);
    });
}

}  // namespace kestrel::server
