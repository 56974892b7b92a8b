// Capability and status caches: direct-PDF probes on threads of their own, printer statuses on demand.
#include <thread>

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
// that ends after the server stopped writes only into that abandoned server.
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
        {
            std::lock_guard caps_guard(server->lock);
            server->caps[printer.name] = {app::now(), result};
            server->probing.erase(printer.name);
            std::lock_guard guard(server->printers_mutex);
            for (auto& p : server->printers)
                if (p.name == printer.name) p.caps = result;
        }
        if (server->stopping) return;
        server->refresh_status(printer.name, true);
        server->emit_printers();
    } catch (...) {
        app::logger("kestrel.unhandled").exception("Необработена грешка в нишка probe");
    }
}
}  // namespace

void PrinterServer::probe_printers(const std::optional<std::vector<std::string>>& names, bool force) {
    double now = app::now();
    std::vector<printing::Printer> taken;
    {
        std::lock_guard caps_guard(lock);
        std::lock_guard guard(printers_mutex);
        for (const auto& p : printers) {
            if (names && std::find(names->begin(), names->end(), p.name) == names->end()) continue;
            if (probing.count(p.name)) continue;
            if (auto it = caps.find(p.name); it != caps.end() && !force && now - it->second.first < CAPS_TTL) continue;
            probing.insert(p.name);
            taken.push_back(p);
        }
    }
    if (taken.empty()) return;
    auto self = weak_from_this().lock();
    for (auto& p : taken) std::thread(run_probe, self, this, std::move(p)).detach();
}

bool PrinterServer::is_probing(const std::string& printer_name) const {
    std::lock_guard caps_guard(lock);
    return probing.count(printer_name) > 0;
}

std::optional<printing::PrinterStatus> PrinterServer::refresh_status(const std::string& printer_name, bool force) {
    std::optional<printing::PrinterStatus> previous;
    {
        std::lock_guard guard(printers_mutex);
        if (auto it = statuses.find(printer_name); it != statuses.end()) {
            if (!force && app::now() - it->second.first < STATUS_TTL) return it->second.second;
            previous = it->second.second;
        }
    }
    auto printer = find_printer(std::nullopt, printer_name);
    if (!printer) return std::nullopt;
    printing::PrinterStatus current = status::get_status(*printer);
    {
        std::lock_guard guard(printers_mutex);
        statuses[printer_name] = {app::now(), current};
        for (auto& p : printers)
            if (p.name == printer_name) p.status = current;
    }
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
