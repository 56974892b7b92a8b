#pragma once
// The printer registry's state: the printer list (replaced as a whole), the capability cache with the
// set of printers being probed, and the status cache.
//
// Thread rule: any thread. The state is private behind one lock, taken only inside these verbs and never
// across a blocking call; callers get copies.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "printing/records.h"

namespace kestrel::server {

// The engine of a printer by its name; must not block and may be called from any thread.
using EngineChooser = std::function<std::string(const std::string& printer_name)>;

class PrinterRegistry {
  public:
    // Seconds a probe result and a status stay fresh (tests change them before use).
    double CAPS_TTL = 900;
    double STATUS_TTL = 10;

    // Replaces the list; each record gets the cached capability and status of its name and its engine.
    std::vector<printing::Printer> replace(std::vector<printing::Printer> records);
    std::vector<printing::Printer> list() const;
    // From now on the records' engines are `engine_of(name)`: sets them, and every later list's.
    void set_engines(EngineChooser engine_of);

    // Marks and returns the printers whose probe is due: of `names` (all when none), not being probed,
    // and without a fresh result unless `force`.
    std::vector<printing::Printer> take_due_probes(const std::optional<std::vector<std::string>>& names,
                                                   bool force, double now);
    bool is_probing(const std::string& printer_name) const;
    // Caches a probe's result, copies it into the record and ends the probe.
    void probe_done(const std::string& printer_name, const printing::Capability& result, double now);

    // The cached status and whether it is still fresh at `now`; none when never queried.
    std::optional<std::pair<printing::PrinterStatus, bool>> cached_status(const std::string& printer_name,
                                                                          double now) const;
    // Caches a status and copies it into the record.
    void store_status(const std::string& printer_name, const printing::PrinterStatus& status, double now);

  private:
    mutable std::mutex mutex_;
    std::vector<printing::Printer> printers_;
    EngineChooser engine_of_;
    // name → (time of the probe, result), and the names being probed.
    std::map<std::string, std::pair<double, printing::Capability>> caps_;
    std::set<std::string> probing_;
    // name → (time of the query, status).
    std::map<std::string, std::pair<double, printing::PrinterStatus>> statuses_;
};

}  // namespace kestrel::server
