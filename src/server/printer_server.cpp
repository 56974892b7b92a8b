#include "server/printer_server.h"

#include "app/logging.h"
#include "server/limits.h"

namespace kestrel::server {

PrinterServer::PrinterServer(Config config_, EventCallback on_event_, std::shared_ptr<app::JobStore> store_)
    : config(std::move(config_)),
      on_event(on_event_ ? std::move(on_event_) : EventCallback([](const std::string&, const Json&) {})),
      store(store_ ? std::move(store_) : std::make_shared<app::JobStore>()),
      pool(std::make_unique<net::thread_pool>(limits::WORKER_THREADS)) {}

PrinterServer::~PrinterServer() {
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

void PrinterServer::replace_config(const Config& new_config) {
    config = new_config;
    registry.set_engines([this](const std::string& name) { return engine_for(name); });
    emit_printers();
}

bool PrinterServer::is_idle() const { return idle.load(); }

void PrinterServer::publish_idle() { idle.store(jobs->idle()); }

}  // namespace kestrel::server
