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
#include "server/message_json.h"
#include "server/printer_server.h"
#include "server/short_text.h"

namespace kestrel::server {

namespace {

app::Logger& log() { return app::logger("kestrel"); }

// Larger messages are parsed in the worker pool.
constexpr std::size_t PARSE_ON_LOOP_BYTES = 64 * 1024;

// The fields of a ping's reply, built once; the system is filled in each time (tests play other systems).
const Json& ping_fields() {
    static const Json fields = {
        {"status", true},
        {"message", "pong"},
        {"app", app::APP_NAME},
        {"system", nullptr},
        {"version", app::APP_VERSION},
        {"features", Json::array({"queue", "status", "raw", "paper", "copies", "pairing", "jobs", "data"})}};
    return fields;
}

// The whole number a site sent: numbers are truncated, texts must be written as whole numbers; absent,
// null, false and "" count as `fallback`. Anything else throws with the reason.
std::int64_t whole_number(const Json& request, const char* key, std::int64_t fallback) {
    if (!request.contains(key)) return fallback;
    const Json& v = request[key];
    if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get<std::string>().empty()))
        return fallback;
    if (v.is_boolean()) return 1;
    // A zero counts as absent, here and in the forms below, so `"limit": 0` gives the fallback 20;
    // negative numbers pass through for the caller to handle.
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0 ? fallback : v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Checked before the cast, because converting NaN, an infinity or a value outside int64 is
        // undefined in C++. The bound 9e18 lies just under the int64 maximum of about 9.22e18.
        if (!std::isfinite(d) || std::fabs(d) > 9e18) throw std::runtime_error("cannot convert float to integer");
        // Truncation goes toward zero: 0.7 becomes 0 and yields the fallback, while -2.9 becomes
        // -2.
        if (std::trunc(d) == 0) return fallback;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string text = app::trim(v.get<std::string>());
        size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        // A sign is allowed but not counted among the 18 digits, and at least one digit must
        // follow it, so "-" fails. Any 18-digit number fits in int64, so `stoll` below cannot
        // overflow; a longer text is refused even when leading zeros make its value small.
        bool digits = text.size() > start && text.size() - start <= 18 &&
                      text.find_first_not_of("0123456789", start) == std::string::npos;
        if (!digits)
            throw std::runtime_error(fmt::format("invalid literal for int() with base 10: '{}'", v.get<std::string>()));
        std::int64_t n = std::stoll(text);
        return n == 0 ? fallback : n;
    }
    // Arrays and objects end here. `handle_request` catches this error like the ones above, logs
    // it and answers with "Error: " and its text.
    throw std::runtime_error(fmt::format("int() argument must be a string or a number, not '{}'", v.type_name()));
}

// Reads a field as text: a value that is not a string is taken as its JSON text, so 12 becomes
// "12" and false becomes "false". Absent, null and "" all give nullopt, which lets the caller go
// on to another field or a default.
std::optional<std::string> text_field(const Json& request, const char* key) {
    if (!request.contains(key) || request[key].is_null()) return std::nullopt;
    const Json& v = request[key];
    std::string text = v.is_string() ? v.get<std::string>() : app::dumps(v);
    if (text.empty()) return std::nullopt;
    return text;
}

// The request in a message; a discarded value when it is not JSON.
net::awaitable<Json> read_request(WorkerPool& pool, std::string text) {
    // The lambda refers to `text` in this coroutine's frame, which lives until the awaited pool
    // call has finished.
    auto parse = [&text] {
        Json parsed = parse_message(text);
        std::string().swap(text);  // the request holds what is needed from here on
        return parsed;
    };
    // Parsing a large document takes the loop for a long while: every other site would wait.
    if (text.size() > PARSE_ON_LOOP_BYTES) co_return co_await in_pool(pool, Lane::quick, parse);
    co_return parse();
}

// Rejects anything but an object first, so a discarded parse goes on to `handle_request` for its
// error reply, and `pong_text` can look up fields without checking.
bool is_ping(const Json& request) {
    if (!request.is_object()) return false;
    auto it = request.find("action");
    return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == "ping";
}

// The text of a ping's reply, as dumps writes handle_request's answer: all but the request_id is
// rendered once per loop thread (and again should the system's name change), so the most frequent
// request costs no more than reading it.
std::string pong_text(const Json& request) {
    thread_local std::string system, tail;
    std::string now = app::os_display_name();
    if (tail.empty() || now != system) {
        Json fields = ping_fields();
        fields["system"] = now;
        tail = app::dumps(fields).substr(1);  // without its "{"
        system = std::move(now);
    }
    // For request_id 7 the text is `{"request_id": 7, ` followed by `tail`, which brings the
    // remaining fields and the closing brace. Without a request_id, `tail` follows the opening
    // brace directly.
    std::string text = "{";
    if (auto it = request.find("request_id"); it != request.end()) {
        text += "\"request_id\": ";
        text += app::dumps(*it);
        text += ", ";
    }
    text += tail;
    return text;
}

}  // namespace

// Must run on the loop thread, because `queued_jobs` reads the loop-owned jobs in flight;
// `handle_request` calls it after its pool work has resumed there.
Json public_printer(const PrinterServer& server, const printing::Printer& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["is_default"] = p.is_default;
    j["info"] = p.info;
    // Null means not known, as opposed to false: there is no probe result, or the result left this
    // open. `ready` below follows the same rule for the status.
    j["direct_pdf"] = (p.caps && p.caps->direct_pdf) ? Json(*p.caps->direct_pdf) : Json(nullptr);
    j["ready"] = (p.status && p.status->ready) ? Json(*p.status->ready) : Json(nullptr);
    j["status"] = p.status ? p.status->text : std::string("Неизвестно");
    j["problems"] = p.status ? Json(p.status->problems) : Json::array();
    j["warnings"] = p.status ? Json(p.status->warnings) : Json::array();
    Json markers = Json::array();
    if (p.status)
        for (const auto& m : p.status->markers) markers.push_back(Json(m));
    j["markers"] = markers;
    j["queued"] = server.queued_jobs(p);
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
    // Refusals that `refusals` coalesces leave no row and no log line, so a client that keeps
    // reconnecting does not fill the history.
    if (!decision.write) co_return;
    // The row of the earlier refusal gets the count of those that followed it, for example 7 more.
    // This needs the row id that `wrote` hands over at the end of a call; with id 0 there is no
    // row to amend.
    if (decision.previous && decision.previous->job_id != 0) {
        const std::int64_t id = decision.previous->job_id;
        const auto more = decision.previous->more;
        std::string message = fmt::format("{} (и още {} отказа след това)", REFUSED, more);
        store_thread->post([id, message](app::JobStore& store) { store.update(id, {{"message", message}}); });
        log().warning("Отказани още {} връзки от {}", more, _short(origin, 200));
    }
    log().warning("Отказана връзка от {}", _short(origin, 200));
    // Finding the file looks at the disk (and may create the data folder): not on the loop.
    auto locate = [] {
        try {
            return app::path_text(app::config_path());
        } catch (const std::exception&) {
            return std::string("config.json");
        }
    };
    const std::string config_file = co_await in_pool(Lane::quick, locate);
    if (auto hint = refusal_hint(origin, config_file); !hint.empty()) log().warning("{}", hint);
    auto recording = store_event(origin, "connect", "denied", std::string(REFUSED));
    std::int64_t row = co_await std::move(recording);
    // Handed over once the row exists, so that a later refusal under the same key can add its
    // count to this row.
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

    // Counted after admission, so refused connections do not enter the number; the decrement after
    // the loop balances it.
    emit("clients", ++clients);
    if (site)
        log().info("Нова връзка от {} ({})", origin, address);
    else
        log().info("Нова връзка без Origin ({})", address);
    log().debug("Браузър: {}", agent.empty() ? "—" : agent);
    const std::string who = site ? origin : address;

    const bool debug = log().enabled_for(app::Level::debug);
    for (;;) {
        // The next message is read after the reply to the last one has been handed to `send`,
        // which keeps replies in request order. A long-running request therefore holds back the
        // later ones of this connection, while other connections go on.
        auto message = co_await connection->receive();
        if (!message) break;
        // The preview walks the whole text: only when someone reads it.
        if (debug) log().debug("← {}: {}", who, _masked(message->text, 600));
        // `handle_request` takes the pointer by reference and may suspend. A temporary converted
        // in the call would be gone before `handling` is awaited, so a named variable holds it.
        ConnectionPtr sender = connection;
        Json request = co_await read_request(*pool, std::move(message->text));
        InlineDocuments documents = InlineDocuments::attach(request, std::move(message->documents));
        std::string text;
        // A ping skips `handle_request` and uses the prepared text; the ping branch there serves
        // callers of `handle_message`.
        if (is_ping(request)) {
            text = pong_text(request);
        } else {
            auto handling = handle_request(std::move(request), origin, sender, std::move(documents));
            Json reply = co_await std::move(handling);
            text = app::dumps(reply);
        }
        if (debug) log().debug("→ {}: {}", who, _masked(text, 1500));
        connection->send(std::move(text));
    }

    if (!connection->end_reason().empty())
        log().debug("Връзката с {} прекъсна: {}", who, connection->end_reason());
    emit("clients", --clients);
    unsubscribe(connection);
    log().info("Затворена връзка от {}", who);
}

net::awaitable<Json> PrinterServer::handle_message(std::string text, const std::string& origin,
                                                   const ConnectionPtr& connection) {
    Json request = co_await read_request(*pool, std::move(text));
    co_return co_await handle_request(std::move(request), origin, connection);
}

net::awaitable<Json> PrinterServer::handle_request(Json request, const std::string& origin,
                                                   const ConnectionPtr& connection,
                                                   InlineDocuments documents) {
    if (request.is_discarded() || !request.is_object())
        co_return Json{{"status", false}, {"message", "Invalid JSON format"}};

    // A missing or non-text action becomes "", matches no branch and ends in "Invalid action".
    const std::string action =
        request.contains("action") && request["action"].is_string() ? request["action"].get<std::string>() : "";
    Json reply = Json::object();
    if (request.contains("request_id")) reply["request_id"] = request["request_id"];

    // Moves `reply` out, so it can be used once per request; the paths below return its result at
    // once.
    auto answer = [&reply](Json fields) {
        for (auto it = fields.begin(); it != fields.end(); ++it) reply[it.key()] = std::move(it.value());
        return std::move(reply);
    };

    std::exception_ptr failure;
    try {
        if (action == "ping") {
            Json fields = ping_fields();
            fields["system"] = app::os_display_name();
            co_return answer(std::move(fields));
        }
        if (action == "list_printers") {
            auto self = this;
            auto refresh = [self] { return self->refresh_printers(); };
            // Reading the system's printers blocks, so it runs in the pool; the JSON is built
            // after the await, back on the loop.
            auto list = co_await in_pool(Lane::quick, refresh);
            Json printers_json = Json::array();
            for (const auto& p : list) printers_json.push_back(public_printer(*this, p));
            co_return answer({{"status", true}, {"message", "Printers loaded successfully"}, {"printers", printers_json}});
        }
        if (action == "printer_status") {
            // `printer_id` wins over `printer_name`, and the chosen text is matched against both
            // ids and names. An unknown printer is reported as not found; the default is used when
            // neither field is given.
            auto asked = text_field(request, "printer_id");
            if (!asked) asked = text_field(request, "printer_name");
            auto printer = asked ? find_printer(asked, asked) : default_printer();
            if (!printer) co_return answer({{"status", false}, {"message", "Printer not found"}});
            auto self = this;
            std::string printer_name = printer->name;
            auto query = [self, printer_name] { self->refresh_status(printer_name, true); };
            co_await in_pool(Lane::quick, query);
            // `printer` is a copy from before the query, while the new status is in the registry's
            // record. If the list was replaced meanwhile and the name is gone, the older copy is
            // reported.
            auto fresh = find_printer(std::nullopt, printer_name);
            co_return answer({{"status", true}, {"printer", public_printer(*this, fresh ? *fresh : *printer)}});
        }
        if (action == "print") {
            auto printing = handle_print(std::move(request), origin, connection, std::move(documents));
            Json result = co_await std::move(printing);
            co_return answer(result);
        }
        if (action == "job_status" || action == "cancel") {
            std::int64_t id = whole_number(request, "job_id", 0);
            auto reading = job_record(id);
            auto job = co_await std::move(reading);
            // A site gets the same answer for another origin's job as for an unknown one, so the
            // reply does not reveal that the id exists. A program without an origin may reach
            // every job.
            if (!job || (!origin.empty() && job->origin != origin)) co_return answer({{"status", false}, {"message", "Job not found"}});
            if (action == "job_status") co_return answer({{"status", true}, {"job", public_job(*job)}});
            bool ok = co_await cancel_job(id);
            co_return answer({{"status", ok}, {"message", ok ? "Canceled" : "Too late to cancel"}});
        }
        if (action == "jobs") {
            // Zero or absent gives 20, -5 gives 1 and 500 gives 200.
            std::int64_t limit = std::clamp<std::int64_t>(whole_number(request, "limit", 20), 1, 200);
            std::vector<app::Job> kept;
            // The origin filter runs after this read, so a site whose prints lie beyond these 1000
            // rows can get fewer than `limit`.
            auto read = [](app::JobStore& store) { return store.recent(1000); };
            auto recent = co_await in_store(read);
            for (auto& job : recent)
                if (job.action == "print" && (origin.empty() || job.origin == origin)) kept.push_back(std::move(job));
            Json list = Json::array();
            // Keeps the tail, in the order the store returned: with 50 kept and a limit of 20,
            // entries 30 to 49 are sent.
            size_t from = kept.size() > static_cast<size_t>(limit) ? kept.size() - limit : 0;
            for (size_t i = from; i < kept.size(); ++i) list.push_back(public_job(kept[i]));
            co_return answer({{"status", true}, {"jobs", list}});
        }
        if (action == "subscribe") {
            // true turns a kind of event on, false off; a kind not named stays as it was.
            auto wanted = [&request](const char* key) -> std::optional<bool> {
                if (request.contains(key) && request[key].is_boolean()) return request[key].get<bool>();
                return std::nullopt;
            };
            if (auto on = wanted("jobs")) watch_site_jobs(origin, connection, *on);
            if (auto on = wanted("printers")) watch_printers(connection, *on);
            // The reply tells the state after the changes, read from the watcher sets, so a kind
            // not named shows its earlier setting.
            auto site = jobs->site_watchers.find(origin);
            bool jobs_on =
                connection && site != jobs->site_watchers.end() && site->second.contains(connection);
            bool printers_on = connection && jobs->printer_watchers.contains(connection);
            co_return answer(
                {{"status", true}, {"message", "Subscribed"}, {"jobs", jobs_on}, {"printers", printers_on}});
        }
        co_return answer({{"status", false}, {"message", "Invalid action"}});
    } catch (const PrintRequest& e) {
        // A refused print is an ordinary answer: its text goes to the site without the "Error: "
        // prefix, and no error is logged here.
        co_return answer({{"status", false}, {"message", e.what()}});
    } catch (...) {
        failure = std::current_exception();
    }
    log().exception(fmt::format("Грешка при '{}'", action), failure);
    co_return answer({{"status", false}, {"message", "Error: " + app::error_text(failure)}});
}

}  // namespace kestrel::server
