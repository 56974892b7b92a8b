#include "printing/records.h"

namespace kestrel::printing {

void to_json(Json& j, const Marker& m) {
    j = Json{{"name", m.name}, {"level", m.level}, {"color", m.color}};
}

void from_json(const Json& j, Marker& m) {
    m.name = j.value("name", std::string());
    m.level = j.value("level", -1);
    m.color = j.value("color", std::string());
}

void to_json(Json& j, const PrinterStatus& s) {
    j = Json::object();
    j["ready"] = s.ready ? Json(*s.ready) : Json(nullptr);
    j["state"] = s.state;
    j["problems"] = s.problems;
    j["warnings"] = s.warnings;
    j["markers"] = s.markers;
    j["jobs"] = s.jobs;
    j["source"] = s.source;
    j["text"] = s.text;
}

void from_json(const Json& j, PrinterStatus& s) {
    s = PrinterStatus{};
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
    if (h.type == "ipp") j["uri"] = h.uri;
    j["job_id"] = h.job_id;
}

void from_json(const Json& j, SpoolHandle& h) {
    h.type = j.value("type", std::string());
    h.uri = j.value("uri", std::string());
    h.job_id = j.value("job_id", 0);
}

}  // namespace kestrel::printing
