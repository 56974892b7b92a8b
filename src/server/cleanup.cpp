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
    app::JobStore::cleanup_cache(config_number(settings, "cache_hours", 72),
                                 config_number(settings, "cache_max_mb", 500));
    // The history's part runs on the store thread, behind the writes of jobs in flight.
    const double days = config_number(settings, "history_days", 365);
    store_thread->post([days](app::JobStore& store) { store.prune(days); });
}

}  // namespace kestrel::server
