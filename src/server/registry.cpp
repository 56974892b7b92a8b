// The printer registry: the system's printers as printer records with their engines.
#include <algorithm>
#include <set>

#include "app/logging.h"
#include "printing/dispatch.h"
#include "printing/lp_engine.h"
#include "server/jobs_in_flight.h"
#include "server/printer_server.h"
#include "server/requests.h"
#include "server/system_printers.h"

namespace kestrel::server {

namespace {

// Whether a followed job is in the computer's spooler (the Windows spooler or the CUPS queue of the
// printer), so the spooler's own count has it.
bool in_spooler(const printing::Printer& printer, const printing::SpoolHandle& handle) {
    return handle.type == "windows" || handle.uri == printing::cups_uri(printer.name);
}

app::Logger& log() { return app::logger("kestrel"); }
}  // namespace

std::string engine_for(const Config& config, const std::string& printer_name) {
    std::string key;
    const auto& overrides = config.contains("printer_engines") ? config["printer_engines"] : Json::object();
    if (overrides.is_object() && overrides.contains(printer_name) && overrides[printer_name].is_string())
        key = overrides[printer_name].get<std::string>();
    if (key.empty() && config.contains("print_engine") && config["print_engine"].is_string())
        key = config["print_engine"].get<std::string>();
    return is_engine(key) ? key : "builtin";
}

std::string PrinterServer::engine_for(const std::string& printer_name) const {
    return server::engine_for(config(), printer_name);
}

std::vector<printing::Printer> PrinterServer::refresh_printers() {
    std::vector<SystemPrinter> system;
    try {
        system = list_system_printers();
    } catch (const std::exception& e) {
        log().warning("Не можах да прочета принтерите: {}", e.what());
    }
    if (log().enabled_for(app::Level::debug)) {
        std::string listed;
        for (const auto& p : system) listed += (listed.empty() ? "" : ", ") + p.name + " [" + p.port + "]";
        log().debug("Принтери в системата: {}", listed.empty() ? "няма" : listed);
    }
    std::vector<printing::Printer> records;
    for (size_t i = 0; i < system.size(); ++i) {
        printing::Printer p;
        p.id = "printer_" + std::to_string(i);
        p.name = system[i].name;
        p.is_default = system[i].is_default;
        p.info = system[i].info;
        p.port = system[i].port;
        p.driver = system[i].driver;
        records.push_back(std::move(p));
    }
    records = registry.replace(std::move(records));
    emit_printers();
    probe_printers();
    return records;
}

void PrinterServer::emit_printers() {
    Json list = Json::array();
    for (const auto& p : printer_list()) list.push_back(Json(p));
    emit("printers", list);
}

std::vector<printing::Printer> PrinterServer::printer_list() const {
    return registry.list();
}

std::optional<printing::Printer> PrinterServer::find_printer(const std::optional<std::string>& id,
                                                             const std::optional<std::string>& name) const {
    for (const auto& p : printer_list()) {
        if ((id && p.id == *id) || (name && p.name == *name)) return p;
    }
    return std::nullopt;
}

std::optional<printing::Printer> PrinterServer::default_printer() const {
    auto list = printer_list();
    if (list.empty()) return std::nullopt;
    auto it = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.is_default; });
    return it == list.end() ? list.front() : *it;
}

int PrinterServer::queue_size(const std::string& printer_name) const {
    return jobs->queue_size(printer_name);
}

int PrinterServer::queued_jobs(const printing::Printer& printer) const {
    // The program holds a job until a print attempt hands it on (being prepared, queued, waiting for
    // the printer or for the next attempt). From then on the spooler's count has it, unless it went over
    // the network straight to the printer. So no job is counted twice.
    int held = 0;
    for (const auto& [id, live] : jobs->live)
        if (live.job.printer == printer.name && app::is_active(live.job.state) &&
            live.job.state != "printing")
            ++held;
    const int spooler = printer.status ? std::max(printer.status->jobs, 0) : 0;
    int direct = 0;
    for (const auto& [id, followed] : jobs->spools)
        if (followed.printer.name == printer.name && !in_spooler(followed.printer, followed.handle)) ++direct;
    return held + spooler + direct;
}

}  // namespace kestrel::server
