/*
 * Builds and tears down the server core, swaps its configuration and passes events to the
 * callback. Each configuration is kept as an immutable shared snapshot, and the registry's engine
 * chooser holds that same snapshot. The loop publishes its idle state through an atomic that other
 * threads read.
 */
#include "server/printer_server.h"

#include "app/logging.h"
#include "server/limits.h"

namespace kestrel::server {

PrinterServer::PrinterServer(Config initial, EventCallback on_event_, std::shared_ptr<app::JobStore> store_)
    : on_event(on_event_ ? std::move(on_event_) : EventCallback([](const std::string&, const Json&) {})),
      store(store_ ? std::move(store_) : std::make_shared<app::JobStore>()),
      store_thread(std::make_shared<app::StoreThread>(store)),
      pool(std::make_unique<WorkerPool>()) {
    auto snapshot = std::make_shared<const Config>(std::move(initial));
    config_.get() = snapshot;
    // The chooser owns a reference to the snapshot, so the registry can call it on any thread
    // without reading the loop-owned `config_`.
    registry.set_engines([snapshot](const std::string& name) { return server::engine_for(*snapshot, name); });
}

PrinterServer::~PrinterServer() {
    // Set before the join below, so that long pool calls end early.
    stopping = true;
    // Store tasks of this server call back into it: they run to their end before it goes.
    store_thread->drain();
    if (!pool) return;  // the server thread ended it already
    pool->stop();
    pool->join();
}

void PrinterServer::emit(const std::string& kind, const Json& data) const {
    try {
        on_event(kind, data);
    } catch (...) {
        app::logger("kestrel").exception("on_event");
    }
}

}  // namespace kestrel::server

namespace kestrel::server {

void PrinterServer::replace_config(Config new_config) {
    auto snapshot = std::make_shared<const Config>(std::move(new_config));
    config_.get() = snapshot;
    registry.set_engines([snapshot](const std::string& name) { return server::engine_for(*snapshot, name); });
    emit_printers();
}

bool PrinterServer::is_idle() const { return idle.load(); }

void PrinterServer::publish_idle() { idle.store(jobs->idle()); }

}  // namespace kestrel::server
