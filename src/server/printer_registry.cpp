/*
 * Holds the current printer list together with the last capabilities and status learned for each
 * name, all under one mutex. A fresh list is filled from those caches before it is stored, and a
 * new result goes both to its cache and to the matching list entry. Callers get copies. Capability
 * probes run outside: take_due_probes marks the names it hands out and probe_done clears the mark.
 * Ages are differences between the `now` values passed in, so these must come from one clock.
 */
#include "server/printer_registry.h"

#include <algorithm>

namespace kestrel::server {

std::vector<printing::Printer> PrinterRegistry::replace(std::vector<printing::Printer> records) {
    std::lock_guard guard(mutex_);
    for (auto& p : records) {
        // The caches are keyed by name and not pruned here, so a printer that drops out of the
        // list and returns gets its last known values back.
        if (auto it = caps_.find(p.name); it != caps_.end()) p.caps = it->second.second;
        if (auto it = statuses_.find(p.name); it != statuses_.end()) p.status = it->second.second;
        if (engine_of_) p.engine = engine_of_(p.name);
    }
    printers_ = records;
    return records;
}

std::vector<printing::Printer> PrinterRegistry::list() const {
    std::lock_guard guard(mutex_);
    return printers_;
}

void PrinterRegistry::set_engines(EngineChooser engine_of) {
    std::lock_guard guard(mutex_);
    engine_of_ = std::move(engine_of);
    // The chooser runs with mutex_ held, so a slow one delays the other methods.
    for (auto& p : printers_) p.engine = engine_of_(p.name);
}

std::vector<printing::Printer> PrinterRegistry::take_due_probes(
    const std::optional<std::vector<std::string>>& names, bool force, double now) {
    std::vector<printing::Printer> taken;
    std::lock_guard guard(mutex_);
    for (const auto& p : printers_) {
        if (names && std::find(names->begin(), names->end(), p.name) == names->end()) continue;
        // Tested before `force`, which overrides the age of a cached result but not a probe still
        // under way.
        if (probing_.count(p.name)) continue;
        if (auto it = caps_.find(p.name); it != caps_.end() && !force && now - it->second.first < CAPS_TTL)
            continue;
        // Marked under the same lock as the choice, so two callers cannot take one printer. The
        // name is passed over until probe_done is called for it, so a failed probe has to report
        // as well.
        probing_.insert(p.name);
        taken.push_back(p);
    }
    return taken;
}

bool PrinterRegistry::is_probing(const std::string& printer_name) const {
    std::lock_guard guard(mutex_);
    return probing_.count(printer_name) > 0;
}

void PrinterRegistry::probe_done(const std::string& printer_name, const printing::Capability& result,
                                 double now) {
    std::lock_guard guard(mutex_);
    caps_[printer_name] = {now, result};
    probing_.erase(printer_name);
    for (auto& p : printers_)
        if (p.name == printer_name) p.caps = result;
}

std::optional<std::pair<printing::PrinterStatus, bool>> PrinterRegistry::cached_status(
    const std::string& printer_name, double now) const {
    std::lock_guard guard(mutex_);
    auto it = statuses_.find(printer_name);
    if (it == statuses_.end()) return std::nullopt;
    // An old status is still returned, with false beside it; nullopt means none was ever stored.
    return std::pair{it->second.second, now - it->second.first < STATUS_TTL};
}

void PrinterRegistry::store_status(const std::string& printer_name, const printing::PrinterStatus& status,
                                   double now) {
    std::lock_guard guard(mutex_);
    statuses_[printer_name] = {now, status};
    for (auto& p : printers_)
        if (p.name == printer_name) p.status = status;
}

}  // namespace kestrel::server
