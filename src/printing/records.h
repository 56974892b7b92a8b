#pragma once
// The records that cross modules: a printer as the registry keeps it, what the direct-PDF probe found,
// the print options of a job, the handle by which a sent job is found again, and a printer's status.
//
// Plain values; the keys and their order on the wire are the ones to_json writes. Nothing here locks:
// a record belongs to whoever holds it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::printing {

using Json = nlohmann::ordered_json;

// One supply as the printer reports it over IPP.
struct Marker {
    std::string name;
    int level = -1;     // 0..100 percent, or a negative IPP code; -1 when the printer gave no level
    std::string color;  // such as "#000000"; "" when the printer gave no colour
    bool operator==(const Marker&) const = default;
};

// Can the printer print now, and if not, why (Bulgarian texts).
struct PrinterStatus {
    std::optional<bool> ready;          // none: the status was not read
    std::string state = "unknown";      // "ready", "busy", "error" or "unknown"
    std::vector<std::string> problems;  // conditions that block printing, in the order found
    std::vector<std::string> warnings;  // conditions that do not block printing
    std::vector<Marker> markers;
    int jobs = 0;
    std::string source;  // "CUPS", "Windows", "Windows + IPP" or ""
    std::string text;    // one-line summary
    bool operator==(const PrinterStatus&) const = default;
};

// What the direct-PDF probe found out about a printer.
struct Capability {
    std::optional<bool> direct_pdf;
    std::optional<std::string> ipp_uri;
    std::optional<std::string> host;
    std::optional<int> raw_port;
    std::string note;
    // Whether it takes raw data (a printer language such as PCL or ZPL, sent as it is); none when its
    // formats are not known.
    std::optional<bool> raw_data;
    bool operator==(const Capability&) const = default;
};

// The print options of one job; the optional keys are present only when a request gave them.
struct PrintOptions {
    std::string orientation = "vertical";  // "vertical", "horizontal" or "auto"
    int copies = 1;
    std::string scale = "fit";  // "fit", "shrink", "none" or "fill"
    std::optional<std::string> paper;
    std::optional<std::string> pages;
    std::optional<double> margins_mm;
    std::optional<std::string> duplex;  // "none", "long" or "short"
    std::optional<std::string> color;   // "color" or "mono"
    std::optional<std::string> engine;
    bool operator==(const PrintOptions&) const = default;
};

// How a sent job is found again: a Windows spooler job, or a job on an IPP printer or CUPS queue.
struct SpoolHandle {
    std::string type;  // "windows" or "ipp"
    std::string uri;   // only for "ipp"
    int job_id = 0;
    bool operator==(const SpoolHandle&) const = default;
};

// A printer of the system as the registry lists it.
struct Printer {
    std::string id;
    std::string name;
    bool is_default = false;
    std::string info;
    std::string port;
    std::string driver;
    std::optional<Capability> caps;
    std::optional<PrinterStatus> status;
    std::string engine;
};

void to_json(Json& j, const Marker& m);
void from_json(const Json& j, Marker& m);
void to_json(Json& j, const PrinterStatus& s);
void from_json(const Json& j, PrinterStatus& s);
void to_json(Json& j, const SpoolHandle& h);
void from_json(const Json& j, SpoolHandle& h);
// direct_pdf, ipp_uri, host, raw_port, note (absent values as null).
void to_json(Json& j, const Capability& c);
// id, name, is_default, info, port, driver, caps, status, engine (caps and status null when unset).
void to_json(Json& j, const Printer& p);
// The options record: orientation, copies, scale, then only the optional keys that are set.
void to_json(Json& j, const PrintOptions& o);

}  // namespace kestrel::printing
