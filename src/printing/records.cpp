/*
 * Turns the printing records into JSON and some of them back. nlohmann::json finds these functions
 * by argument type, so a printer's status and the markers inside it are written by their own
 * overloads. The ordered JSON type keeps insertion order, so moving an assignment changes the
 * order on the wire. Reading fills in defaults for missing keys.
 */
#include "printing/records.h"

namespace kestrel::printing {

namespace {
// Keeps the key present with null when there is no value, where PrintOptions leaves the key out
// instead.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace

void to_json(Json& j, const Marker& m) {
    j = Json{{"name", m.name}, {"level", m.level}, {"color", m.color}};
}

void from_json(const Json& j, Marker& m) {
    m.name = j.value("name", std::string());
    // The default covers a missing key only; a value of an incompatible type, null included, makes
    // value() throw.
    m.level = j.value("level", -1);
    m.color = j.value("color", std::string());
}

void to_json(Json& j, const PrinterStatus& s) {
    j = Json::object();
    j["ready"] = or_null(s.ready);
    j["state"] = s.state;
    j["problems"] = s.problems;
    j["warnings"] = s.warnings;
    j["markers"] = s.markers;
    j["jobs"] = s.jobs;
    j["source"] = s.source;
    j["text"] = s.text;
}

void from_json(const Json& j, PrinterStatus& s) {
    // Resets the target first, because `ready` and `markers` are assigned only under a condition
    // and would otherwise keep what a reused record held.
    s = PrinterStatus{};
    // to_json writes an unread status as null; that is no boolean, so `ready` stays empty and the
    // round trip holds.
    if (auto it = j.find("ready"); it != j.end() && it->is_boolean()) s.ready = it->get<bool>();
    s.state = j.value("state", std::string("unknown"));
    s.problems = j.value("problems", std::vector<std::string>{});
    s.warnings = j.value("warnings", std::vector<std::string>{});
    if (auto it = j.find("markers"); it != j.end() && it->is_array())
        s.markers = it->get<std::vector<Marker>>();
    s.jobs = j.value("jobs", 0);
    s.source = j.value("source", std::string());
    s.text = j.value("text", std::string());
}

void to_json(Json& j, const SpoolHandle& h) {
    j = Json::object();
    j["type"] = h.type;
    // from_json reads the absent key back as "", so a handle of another type returns with an empty
    // uri.
    if (h.type == "ipp") j["uri"] = h.uri;
    j["job_id"] = h.job_id;
}

void from_json(const Json& j, SpoolHandle& h) {
    h.type = j.value("type", std::string());
    h.uri = j.value("uri", std::string());
    h.job_id = j.value("job_id", 0);
}

void to_json(Json& j, const Capability& c) {
    j = Json::object();
    j["direct_pdf"] = or_null(c.direct_pdf);
    j["ipp_uri"] = or_null(c.ipp_uri);
    j["host"] = or_null(c.host);
    j["raw_port"] = or_null(c.raw_port);
    j["note"] = c.note;
}

void to_json(Json& j, const Printer& p) {
    j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["is_default"] = p.is_default;
    j["info"] = p.info;
    j["port"] = p.port;
    j["driver"] = p.driver;
    j["caps"] = or_null(p.caps);
    j["status"] = or_null(p.status);
    j["engine"] = p.engine;
}

void to_json(Json& j, const PrintOptions& o) {
    j = Json::object();
    j["orientation"] = o.orientation;
    j["copies"] = o.copies;
    j["scale"] = o.scale;
    // From here on an unset option gets no key at all, so a reader can tell "not requested" from a
    // given value.
    if (o.paper) j["paper"] = *o.paper;
    if (o.pages) j["pages"] = *o.pages;
    if (o.margins_mm) j["margins_mm"] = *o.margins_mm;
    if (o.duplex) j["duplex"] = *o.duplex;
    if (o.color) j["color"] = *o.color;
    if (o.engine) j["engine"] = *o.engine;
}

}  // namespace kestrel::printing
