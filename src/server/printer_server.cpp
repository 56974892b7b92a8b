#include "server/printer_server.h"

#include "app/logging.h"
#include "server/limits.h"

namespace kestrel::server {

PrinterServer::PrinterServer(Config config_, EventCallback on_event_, std::shared_ptr<app::JobStore> store_)
    : config(std::move(config_)),
      on_event(on_event_ ? std::move(on_event_) : EventCallback([](const std::string&, const Json&) {})),
      store(store_ ? std::move(store_) : std::make_shared<app::JobStore>()),
      store_thread(std::make_shared<app::StoreThread>(store)),
      pool(std::make_unique<net::thread_pool>(limits::WORKER_THREADS)) {}

PrinterServer::~PrinterServer() {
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

void PrinterServer::replace_config(const Config& new_config) {
    {
        std::lock_guard guard(printers_mutex);
        config = new_config;
        for (auto& p : printers) p.engine = engine_for(p.name);
    }
    emit_printers();
}

}  // namespace kestrel::server
