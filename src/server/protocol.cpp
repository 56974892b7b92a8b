// The WebSocket protocol: admission, one reply per request in order, and the actions sites use.
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/clock.h"
#include "app/fsutil.h"
#include "app/jobs.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "app/platform.h"
#include "server/job_updates.h"
#include "server/listener.h"
#include "server/printer_server.h"
#include "server/short_text.h"

namespace kestrel::server {

namespace {

app::Logger& log() { return app::logger("kestrel"); }

const Json FEATURES = Json::array({"queue", "status", "raw", "paper", "copies", "pairing", "jobs", "data"});

// The whole number a site sent: numbers are truncated, texts must be written as whole numbers; absent,
// null, false and "" count as `fallback`. Anything else throws with the reason.
std::int64_t whole_number(const Json& request, const char* key, std::int64_t fallback) {
    if (!request.contains(key)) return fallback;
    const Json& v = request[key];
    if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get<std::string>().empty()))
        return fallback;
    if (v.is_boolean()) return 1;
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0 ? fallback : v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9e18) throw std::runtime_error("cannot convert float to integer");
        if (std::trunc(d) == 0) return fallback;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string text = app::trim(v.get<std::string>());
        size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        bool digits = text.size() > start && text.size() - start <= 18 &&
                      text.find_first_not_of("0123456789", start) == std::string::npos;
        if (!digits)
            throw std::runtime_error(fmt::format("invalid literal for int() with base 10: '{}'", v.get<std::string>()));
        std::int64_t n = std::stoll(text);
        return n == 0 ? fallback : n;
    }
    throw std::runtime_error(fmt::format("int() argument must be a string or a number, not '{}'", v.type_name()));
}

std::optional<std::string> text_field(const Json& request, const char* key) {
    if (!request.contains(key) || request[key].is_null()) return std::nullopt;
    const Json& v = request[key];
    std::string text = v.is_string() ? v.get<std::string>() : app::dumps(v);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

Json public_printer(const PrinterServer& server, const printing::Printer& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["is_default"] = p.is_default;
    j["info"] = p.info;
    j["direct_pdf"] = (p.caps && p.caps->direct_pdf) ? Json(*p.caps->direct_pdf) : Json(nullptr);
    j["ready"] = (p.status && p.status->ready) ? Json(*p.status->ready) : Json(nullptr);
    j["status"] = p.status ? p.status->text : std::string("Неизвестно");
    j["problems"] = p.status ? Json(p.status->problems) : Json::array();
    j["warnings"] = p.status ? Json(p.status->warnings) : Json::array();
    Json markers = Json::array();
    if (p.status)
        for (const auto& m : p.status->markers) markers.push_back(Json(m));
    j["markers"] = markers;
    j["queued"] = server.queue_size(p.name);
    return j;
}

net::awaitable<std::int64_t> PrinterServer::store_event(std::string origin, std::string action, std::string state,
                                                        std::string message) {
    Json fields = {{"origin", origin}, {"action", action}, {"state", state}, {"message", message},
                   {"finished", app::now()}};
    auto create = [fields](app::JobStore& store) { return store.create(fields); };
    app::Job job = co_await in_store(create);
    emit("job", app::to_json(job));
    co_return job.id;
}

net::awaitable<void> PrinterServer::record_refusal(std::string origin, const Connection& connection) {
    static constexpr std::string_view REFUSED = "Сайтът няма достъп (Настройки → Достъп на сайтове)";
    // A program without an origin that offers a wrong key is another refusal than one that offers none.
    const std::string key = origin.empty() ? (presented_token(connection).empty() ? "" : "\ntoken")
                                           : app::normalize_origin(origin);
    auto decision = site->refusals.refused(key);
    if (!decision.write) co_return;
    if (decision.previous && decision.previous->job_id != 0) {
        const std::int64_t id = decision.previous->job_id;
        const auto more = decision.previous->more;
        std::string message = fmt::format("{} (и още {} отказа след това)", REFUSED, more);
        store_thread->post([id, message](app::JobStore& store) { store.update(id, {{"message", message}}); });
        log().warning("Отказани още {} връзки от {}", more, _short(origin, 200));
    }
    log().warning("Отказана връзка от {}", _short(origin, 200));
    auto recording = store_event(origin, "connect", "denied", std::string(REFUSED));
    std::int64_t row = co_await std::move(recording);
    site->refusals.wrote(key, row);
}

net::awaitable<void> PrinterServer::handle_connection(std::shared_ptr<WsSession> connection) {
    const std::string origin = connection->header("Origin");
    const std::string address = connection->peer();
    const std::string agent = connection->header("User-Agent");
    const bool site = !origin.empty();
    Connection& peer = *connection;
    bool admitted = co_await authorize(peer, origin);
    if (!admitted) {
        auto recording = record_refusal(origin, peer);
        co_await std::move(recording);
        connection->close(beast::websocket::close_code::policy_error, "Origin not allowed");
        co_return;
    }

    emit("clients", ++clients);
    log().info("Нова връзка от {} ({})", site ? origin : "без Origin", address);
    log().debug("Браузър: {}", agent.empty() ? "—" : agent);
    const std::string who = site ? origin : address;

    for (;;) {
        auto message = co_await connection->receive();
        if (!message) break;
        log().debug("← {}: {}", who, _masked(*message, 600));
        ConnectionPtr sender = connection;
        Json reply = co_await handle_message(*message, origin, sender);
        std::string text = app::dumps(reply);
        log().debug("→ {}: {}", who, _masked(text, 1500));
        connection->send(std::move(text));
    }

    if (!connection->end_reason().empty())
        log().debug("Връзката с {} прекъсна: {}", who, connection->end_reason());
    emit("clients", --clients);
    unsubscribe(connection);
    log().info("Затворена връзка от {}", who);
}

net::awaitable<Json> PrinterServer::handle_message(const std::string& text, const std::string& origin,
                                                   const ConnectionPtr& connection) {
    Json request;
    try {
        request = app::parse_json(text);
    } catch (const std::exception&) {
        request = Json();
    }
    if (!request.is_object()) co_return Json{{"status", false}, {"message", "Invalid JSON format"}};

    const std::string action =
        request.contains("action") && request["action"].is_string() ? request["action"].get<std::string>() : "";
    Json reply = Json::object();
    if (request.contains("request_id")) reply["request_id"] = request["request_id"];

    auto answer = [&reply](Json fields) {
        for (auto& [k, v] : fields.items()) reply[k] = v;
        return reply;
    };

    std::exception_ptr failure;
    try {
        if (action == "ping") {
            co_return answer({{"status", true},
                              {"message", "pong"},
                              {"app", app::APP_NAME},
                              {"system", app::os_display_name()},
                              {"version", app::APP_VERSION},
                              {"features", FEATURES}});
        }
        if (action == "list_printers") {
            auto self = this;
            auto refresh = [self] { return self->refresh_printers(); };
            auto list = co_await in_pool(refresh);
            Json printers_json = Json::array();
            for (const auto& p : list) printers_json.push_back(public_printer(*this, p));
            co_return answer({{"status", true}, {"message", "Printers loaded successfully"}, {"printers", printers_json}});
        }
        if (action == "printer_status") {
            auto asked = text_field(request, "printer_id");
            if (!asked) asked = text_field(request, "printer_name");
            auto printer = asked ? find_printer(asked, asked) : default_printer();
            if (!printer) co_return answer({{"status", false}, {"message", "Printer not found"}});
            auto self = this;
            std::string printer_name = printer->name;
            auto query = [self, printer_name] { self->refresh_status(printer_name, true); };
            co_await in_pool(query);
            auto fresh = find_printer(std::nullopt, printer_name);
            co_return answer({{"status", true}, {"printer", public_printer(*this, fresh ? *fresh : *printer)}});
        }
        if (action == "print") {
            Json result = co_await handle_print(request, origin, connection);
            co_return answer(result);
        }
        if (action == "job_status" || action == "cancel") {
            std::int64_t id = whole_number(request, "job_id", 0);
            auto reading = job_record(id);
            auto job = co_await std::move(reading);
            if (!job || (!origin.empty() && job->origin != origin)) co_return answer({{"status", false}, {"message", "Job not found"}});
            if (action == "job_status") co_return answer({{"status", true}, {"job", public_job(*job)}});
            bool ok = co_await cancel_job(id);
            co_return answer({{"status", ok}, {"message", ok ? "Canceled" : "Too late to cancel"}});
        }
        if (action == "jobs") {
            std::int64_t limit = std::clamp<std::int64_t>(whole_number(request, "limit", 20), 1, 200);
            std::vector<app::Job> kept;
            auto read = [](app::JobStore& store) { return store.recent(1000); };
            auto recent = co_await in_store(read);
            for (auto& job : recent)
                if (job.action == "print" && (origin.empty() || job.origin == origin)) kept.push_back(std::move(job));
            Json list = Json::array();
            size_t from = kept.size() > static_cast<size_t>(limit) ? kept.size() - limit : 0;
            for (size_t i = from; i < kept.size(); ++i) list.push_back(public_job(kept[i]));
            co_return answer({{"status", true}, {"jobs", list}});
        }
        co_return answer({{"status", false}, {"message", "Invalid action"}});
    } catch (const PrintRequest& e) {
        co_return answer({{"status", false}, {"message", e.what()}});
    } catch (...) {
        failure = std::current_exception();
    }
    log().exception(fmt::format("Грешка при '{}'", action), failure);
    co_return answer({{"status", false}, {"message", "Error: " + app::error_text(failure)}});
}

}  // namespace kestrel::server
