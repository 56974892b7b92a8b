// Capability and status caches: direct-PDF probes on threads of their own, printer statuses on demand.
#include <thread>

#include <boost/asio/post.hpp>

#include "app/clock.h"
#include "app/logging.h"
#include "printing/network_engines.h"
#include "server/printer_server.h"
#include "status/printer_status.h"

namespace kestrel::server {

namespace {
app::Logger& log() { return app::logger("kestrel"); }

const char* answer_text(const std::optional<bool>& direct_pdf) {
    if (!direct_pdf) return "неизвестно";
    return *direct_pdf ? "да" : "не";
}

// One probe, on its own thread. The server is kept alive by `self` while the probe runs, so a probe
// that ends after the server stopped writes only into that abandoned server. Nobody joins a probe, so
// under a server thread its status query and event go through the loop to the pool, which the thread
// joins before it ends: no event reaches the desktop after that.
void run_probe(std::shared_ptr<PrinterServer> self, PrinterServer* server, printing::Printer printer) {
    app::set_thread_name("probe");
    try {
        log().debug("Проверка за директен PDF: {} (порт {})", printer.name, printer.port.empty() ? "—" : printer.port);
        printing::Capability result;
        try {
            result = printing::probe_direct_pdf(printer);
        } catch (const std::exception& e) {
            result = {};
            result.note = std::string("Грешка при проверката: ") + e.what();
        }
        log().info("Директен PDF — {}: {} ({})", printer.name, answer_text(result.direct_pdf), result.note);
        server->registry.probe_done(printer.name, result, app::now());
        if (server->stopping) return;
        auto follow_up = [server, name = printer.name] {
            server->refresh_status(name, true);
            server->emit_printers();
        };
        if (server->to_loop) {
            server->to_loop([self, follow_up] { self->pool->post(Lane::quick, follow_up); });
            return;
        }
        follow_up();
    } catch (...) {
        app::logger("kestrel.unhandled").exception("Необработена грешка в нишка probe");
    }
}
}  // namespace

void PrinterServer::probe_printers(const std::optional<std::vector<std::string>>& names, bool force) {
    auto taken = registry.take_due_probes(names, force, app::now());
    if (taken.empty()) return;
    auto self = weak_from_this().lock();
    for (auto& p : taken) std::thread(run_probe, self, this, std::move(p)).detach();
}

bool PrinterServer::is_probing(const std::string& printer_name) const {
    return registry.is_probing(printer_name);
}

std::optional<printing::PrinterStatus> PrinterServer::refresh_status(const std::string& printer_name, bool force) {
    std::optional<printing::PrinterStatus> previous;
    if (auto cached = registry.cached_status(printer_name, app::now())) {
        if (!force && cached->second) return cached->first;
        previous = cached->first;
    }
    auto printer = find_printer(std::nullopt, printer_name);
    if (!printer) return std::nullopt;
    printing::PrinterStatus current = status::get_status(*printer);
    registry.store_status(printer_name, current, app::now());
    if (!previous || previous->text != current.text || previous->markers != current.markers) {
        if (previous && previous->text != "Неизвестно" && current.text != "Неизвестно")
            log().info("Принтер {}: {}", printer_name, current.text);
        emit_printers();
    }
    // What a shop follows: whether it can print, why not, and its supplies.
    if (previous && (previous->ready != current.ready || previous->state != current.state ||
                     previous->problems != current.problems || previous->warnings != current.warnings ||
                     previous->markers != current.markers))
        soon_printer_event(printer_name);
    return current;
}

void PrinterServer::refresh_all_statuses() {
    for (const auto& p : printer_list()) {
        try {
            refresh_status(p.name, true);
        } catch (const std::exception& e) {
            log().debug("Статус {}: {}", p.name, e.what());
        }
    }
}

}  // namespace kestrel::server
