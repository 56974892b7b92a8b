// Print requests: a site's `print`, local submissions (hot folders, test pages) and reprints.
#include "server/requests.h"

#include <cmath>

#include <QString>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/clock.h"
#include "app/fsutil.h"
#include "app/jobs.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "printing/dispatch.h"
#include "server/codepages.h"
#include "server/content.h"
#include "server/job_updates.h"
#include "server/printer_corrections.h"
#include "server/printer_server.h"
#include "server/short_text.h"
#include "server/test_page.h"

namespace kestrel::server {

namespace {
app::Logger& log() { return app::logger("kestrel"); }

// Whether a field counts as given. Null, "", false, [] and {} count as absent, so a caller moves
// on to its next choice or default; a number counts even when it is 0. A request that is no JSON
// object has no fields, so callers need not check that first.
bool present(const Json& r, const char* key) {
    if (!r.is_object() || !r.contains(key)) return false;
    const Json& v = r[key];
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Strings come back without quotes, anything else as its JSON text, so a printer_id sent as the
// number 7 can still be compared with text ids.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : app::dumps(v); }

// Reads a whole number leniently; nullopt means "not a number", which callers treat as not given.
// JSON fractions are cut toward zero (2.9 gives 2, -2.9 gives -2), but text must be digits with an
// optional sign, so "2.9" is refused.
std::optional<long long> whole(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bound comes before the cast: converting a double outside the range of long long is
        // undefined behaviour, and NaN or infinity has no whole value.
        if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = app::trim(v.get<std::string>());
        size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        // A lone sign fails the first test ("+" has size 1 and start 1). The limit of 15 digits
        // keeps std::stoll from throwing on overflow.
        if (t.size() <= start || t.size() - start > 15 || t.find_first_not_of("0123456789", start) != std::string::npos)
            return std::nullopt;
        return std::stoll(t);
    }
    return std::nullopt;
}

// The result may still be NaN or infinite, so the caller has to test it with isfinite before
// clamping.
std::optional<double> number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        // "5.5" in every locale; a comma is no decimal point here.
        return app::parse_decimal(v.get<std::string>());
    }
    return std::nullopt;
}

// The request's own title, else the URL's last path segment, else "Kestrel"; at most 120 characters.
std::string title_for(const Json& request) {
    std::string title;
    if (present(request, "title")) title = text_of(request["title"]);
    if (title.empty() && present(request, "url")) {
        // The path's last segment: a "/" in the query ("?next=/home") is not part of the path.
        std::string url = text_of(request["url"]);
        std::string path = url.substr(0, url.find_first_of("?#"));
        title = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    }
    if (title.empty()) title = "Kestrel";
    return app::first_chars(title, 120);
}

// Whether the request asks to return at once.
bool no_wait(const Json& mode) {
    // Only false and the text "none" mean no waiting; true, null and other values are passed on as
    // the mode of the waiter.
    return (mode.is_boolean() && !mode.get<bool>()) || mode == "none";
}

constexpr size_t MAX_KEY_CHARS = 128;

// The request's idempotency key: absent, null and "" are none; anything but text of at most 128
// characters is refused.
std::optional<std::string> print_key(const Json& request) {
    if (!request.contains("key") || request["key"].is_null()) return std::nullopt;
    const Json& v = request["key"];
    if (!v.is_string()) throw PrintRequest("Invalid key");
    const std::string& text = v.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped, so a Cyrillic letter of two bytes counts once.
    auto chars = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (static_cast<size_t>(chars) > MAX_KEY_CHARS) throw PrintRequest("Invalid key");
    return text;
}

// The reply of a request that waited: success when the job was sent or printed.
Json outcome_reply(const app::Job& outcome) {
    // Any other state is reported as a failure with the job's own message, so a waiter released in
    // an earlier state would read as failed here.
    bool ok = outcome.state == "sent" || outcome.state == "printed";
    return Json{{"status", ok},
                {"message", ok ? "Print job sent to " + outcome.printer : outcome.message},
                {"job_id", outcome.id},
                {"state", outcome.state},
                {"job", public_job(outcome)}};
}

// A text option of a stored options record; "" when absent or not text.
std::string option_string(const Json& options, const char* key) {
    if (!options.is_object()) return {};
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string options_text(const Json& options) {
    std::string out;
    for (auto& [k, v] : options.items()) out += (out.empty() ? "" : ", ") + k + "=" + text_of(v);
    return out;
}
}  // namespace

// Guards engine names from requests, stored jobs and the configuration. An unknown name is ignored
// by the callers rather than refused, and each keeps the engine it had or its fallback.
bool is_engine(const std::string& key) {
    for (const auto& [k, label] : printing::ENGINES)
        if (k == key) return true;
    return false;
}

bool is_scale(const std::string& key) {
    for (const auto& [k, label] : printing::SCALES)
        if (k == key) return true;
    return false;
}

// Turns loose JSON into options without throwing over a bad value: an unusable field keeps the
// default of PrintOptions. It also reads the stored options of earlier jobs for a reprint. The
// engine is not read here; handle_print and reprint take it over themselves.
printing::PrintOptions parse_options(const Json& r) {
    printing::PrintOptions o;
    std::string orientation;
    // "orientation" wins over "print_orientation" whenever it is present, even if its value is
    // unknown and ends up as "vertical".
    if (present(r, "orientation")) orientation = text_of(r["orientation"]);
    else if (present(r, "print_orientation")) orientation = text_of(r["print_orientation"]);
    if (orientation == "portrait") orientation = "vertical";
    if (orientation == "landscape") orientation = "horizontal";
    o.orientation = (orientation == "vertical" || orientation == "horizontal" || orientation == "auto") ? orientation
                                                                                                        : "vertical";
    // Clamped as long long before the cast to int, so a huge number cannot wrap: 0 becomes 1 and
    // 500 becomes 99.
    if (r.is_object() && r.contains("copies"))
        if (auto n = whole(r["copies"])) o.copies = static_cast<int>(std::clamp<long long>(*n, 1, 99));
    if (r.is_object() && r.contains("scale") && r["scale"].is_string() && is_scale(r["scale"].get<std::string>()))
        o.scale = r["scale"].get<std::string>();
    if (present(r, "paper")) o.paper = app::first_chars(text_of(r["paper"]), 40);
    if (present(r, "pages")) o.pages = app::first_chars(text_of(r["pages"]), 40);
    // A margin of 0 is a real choice and must get through, while null and "" mean not given. NaN
    // is stopped before the clamp, which would let it pass. 80 becomes 50 and -3 becomes 0.
    if (r.is_object() && r.contains("margins_mm") && !r["margins_mm"].is_null() &&
        !(r["margins_mm"].is_string() && r["margins_mm"].get<std::string>().empty()))
        if (auto m = number(r["margins_mm"]); m && std::isfinite(*m)) o.margins_mm = std::clamp(*m, 0.0, 50.0);
    if (r.is_object() && r.contains("duplex") && r["duplex"].is_string()) {
        std::string d = r["duplex"].get<std::string>();
        if (d == "none" || d == "long" || d == "short") o.duplex = d;
    }
    if (r.is_object() && r.contains("color") && r["color"].is_string()) {
        std::string c = r["color"].get<std::string>();
        if (c == "color" || c == "mono") o.color = c;
    }
    return o;
}

// Takes a site's request from checks to reply. What is wrong with the request is thrown as
// PrintRequest before a job exists; later failures are reported through the job's state. The
// origin is a reference used after suspensions, so the caller's string must live until this
// coroutine ends.
net::awaitable<Json> PrinterServer::handle_print(Json request, const std::string& origin,
                                                 const ConnectionPtr& connection, InlineDocuments documents) {
    // A copy, because the request is moved into the preparing coroutine before the mode is read
    // for the last time.
    const Json mode = request.contains("wait") ? request["wait"] : Json("sent");
    const auto key = print_key(request);
    // Looked up before the printer and the content are checked, so a repeat is answered from its
    // earlier job even if that printer has since gone. The other fields of the repeat are not
    // compared with the first request.
    if (key) {
        auto finding = find_keyed_job(origin, *key);
        auto earlier = co_await std::move(finding);
        if (earlier) {
            auto repeat = answer_repeat(*earlier, mode, connection);
            co_return co_await std::move(repeat);
        }
    }
    std::optional<std::string> asked;
    if (present(request, "printer_id")) asked = text_of(request["printer_id"]);
    else if (present(request, "printer_name")) asked = text_of(request["printer_name"]);
    // The same text is tried as id and as name, whichever field it came in; the first printer in
    // the list that matches either is taken.
    auto printer = asked ? find_printer(asked, asked) : std::nullopt;
    // Reached when the asked printer is unknown and also whenever none was asked for, so the
    // default is picked from a freshly read list. The refresh runs in the pool to keep the loop
    // free.
    if (!printer) {
        auto self = this;
        auto refresh = [self] { self->refresh_printers(); };
        co_await in_pool(Lane::quick, refresh);
        if (asked) printer = find_printer(asked, asked);
    }
    // The default stands in only when no printer was named. A named printer that is still not
    // found after the refresh is an error, so the job does not come out somewhere else.
    if (!printer && !asked) printer = default_printer();
    if (!printer) throw PrintRequest("Printer not found");
    if (!present(request, "url") && !present(request, "data") && !present(request, "raw") && !present(request, "raw_base64"))
        throw PrintRequest("Missing url, data or raw");
    std::string url = present(request, "url") ? text_of(request["url"]) : "";
    if (!url.empty()) {
        std::string lower = QString::fromStdString(url).toLower().toStdString();
        if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) throw PrintRequest("Missing or invalid url");
    }
    printing::PrintOptions options = parse_options(request);
    // Set before the printer's corrections are applied, so they work on the engine the request
    // chose.
    if (request.contains("engine") && request["engine"].is_string() && is_engine(request["engine"].get<std::string>()))
        options.engine = request["engine"].get<std::string>();
    std::string corrected =
        apply_printer_settings(options, request, printer_settings(config(), printer->name));
    // Taken after the corrections, so the history row, the log line and a later reprint see the
    // options as corrected, not as asked.
    Json options_json = options;
    // Raw text keeps the code page it was written in, so that printing it again can change it.
    if (std::string encoding = raw_text_encoding(request); !encoding.empty())
        options_json["encoding"] = encoding;
    if (!corrected.empty()) options_json["corrected"] = corrected;

    // The row keeps at most 500 characters of the URL; preparing works from the request, which
    // still has it whole.
    Json fields = {{"origin", origin},
                   {"source", origin.empty() ? "local" : "site"},
                   {"printer", printer->name},
                   {"url", app::first_chars(url, 500)},
                   {"title", title_for(request)},
                   {"state", "queued"},
                   {"copies", options.copies},
                   {"orientation", options.orientation},
                   {"options", options_json}};
    app::Job job;
    if (key) {
        // Another request with the same key may have got here first while this one looked for the printer.
        auto creating = create_keyed_job(std::move(fields), origin, *key);
        auto [keyed, created] = co_await std::move(creating);
        // Not created means the row belongs to the other request, which does the preparing. This
        // one must stop here and only answer, or the document would print twice.
        if (!created) {
            auto repeat = answer_repeat(keyed, mode, connection);
            co_return co_await std::move(repeat);
        }
        job = std::move(keyed);
    } else {
        auto creating = create_job(std::move(fields));
        job = co_await std::move(creating);
    }
    log().info("Печат #{}: {} → {} ({})", job.id, url.empty() ? "данни от сайта" : _link_for_log(url), printer->name,
               options_text(options_json));
    // The subscription and the waiter are set up before preparing starts, so a job that fails or
    // finishes quickly cannot change state unnoticed.
    if (connection) subscribe(job.id, connection);
    auto result = add_waiter(job, mode);
    // Runs as a coroutine of its own: the job goes on whether or not this request waits for it.
    // The request and the documents are moved away here and must not be read below.
    net::co_spawn(*loop.load(), prepare_and_queue(job.id, std::move(request), *printer, std::move(documents)),
                  net::detached);

    if (no_wait(mode))
        co_return Json{{"status", true}, {"message", "Queued"}, {"job_id", job.id}, {"state", "queued"}};
    app::Job outcome = co_await result->wait();
    co_await written_so_far();
    co_return outcome_reply(outcome);
}

// Answers from the earlier job without preparing or queueing anything. The arguments are taken by
// value because the coroutine uses them after it has suspended.
net::awaitable<Json> PrinterServer::answer_repeat(app::Job job, Json mode, ConnectionPtr connection) {
    log().info("Печат #{}: заявката дойде пак със същия ключ — не се печата втори път", job.id);
    const bool finished = is_finished(job);
    if (connection && !finished) subscribe(job.id, connection);
    // The message stays "Queued", but the state is the job's present one, which may already be
    // "printed" or "error".
    if (no_wait(mode))
        co_return Json{{"status", true}, {"message", "Queued"}, {"job_id", job.id}, {"state", job.state}};
    // Waits only if the job has neither finished nor reached what this mode waits for. Otherwise
    // the record at hand is the answer, and a new waiter might have no further change to wake it.
    if (!finished && !answers_waiter(job, mode)) {
        auto result = add_repeat_waiter(job, mode);
        job = co_await result->wait();
    }
    co_await written_so_far();
    co_return outcome_reply(job);
}

// Unlike handle_print, a missing printer or a failed conversion is not thrown: the job is created
// first and then ends in "error", so it shows in the history. The id is returned in those cases
// too.
net::awaitable<std::int64_t> PrinterServer::submit_local(std::string content, std::string content_type,
                                                         std::optional<std::string> printer_name, Json settings,
                                                         std::string title, std::string source, std::string origin,
                                                         std::string kind, JobCallback done) {
    // Matches a given name against names only, not ids. It is called again after the refresh and
    // so sees the new list.
    auto pick = [this, &printer_name] {
        return printer_name ? find_printer(std::nullopt, printer_name) : default_printer();
    };
    auto printer = pick();
    if (!printer) {
        auto self = this;
        auto refresh = [self] { self->refresh_printers(); };
        co_await in_pool(Lane::quick, refresh);
        printer = pick();
    }
    printing::PrintOptions options = parse_options(settings.is_object() ? settings : Json::object());
    std::string corrected =
        printer ? apply_printer_settings(options, printer_settings(config(), printer->name)) : std::string();
    Json options_json = options;
    if (!corrected.empty()) options_json["corrected"] = corrected;
    // With no printer found the row still shows the name that was asked for, or "" when the
    // default was wanted and there is none.
    auto creating = create_job({{"origin", origin},
                                {"source", source},
                                {"printer", printer ? printer->name : printer_name.value_or("")},
                                {"title", app::first_chars(title, 120)},
                                {"state", "queued"},
                                {"copies", options.copies},
                                {"orientation", options.orientation},
                                {"options", options_json}});
    app::Job job = co_await std::move(creating);
    // Registered before the first update, so the callback is in place even for a job that ends at
    // once because its printer is missing.
    if (done) jobs->on_job_done[job.id] = std::move(done);
    if (!printer) {
        update(job.id, {{"state", "error"}, {"message", "Принтерът не е намерен"}});
        co_await written_so_far();
        co_return job.id;
    }
    std::optional<Prepared> prepared;
    // Carries the error out of the catch block: co_await is not allowed inside a handler, and the
    // failure path has to await written_so_far.
    std::string failure;
    try {
        auto ctx = prepare_context(*this, job.id);
        // The closure owns what it uses, with the content moved in, since it runs on a pool thread
        // while this coroutine is suspended.
        auto convert = [ctx, content = std::move(content), content_type, kind] {
            return prepare_content(ctx, content, content_type, kind);
        };
        prepared = co_await in_pool(preparing_lane(kind, content_type), convert);
    } catch (...) {
        failure = app::error_text(std::current_exception());
    }
    if (!prepared) {
        update(job.id, {{"state", "error"}, {"message", "Грешка при подготовката: " + failure}});
        co_await written_so_far();
        co_return job.id;
    }
    auto queueing = queue_prepared(job.id, prepared->file, prepared->kind, prepared->size, printer->name);
    co_await std::move(queueing);
    co_await written_so_far();
    co_return job.id;
}

// Prints the cached file of an earlier job as a new job. Gives nullopt when that file is gone or
// there is no printer at all; a copy that fails later still returns the new job's id, with the job
// in "error".
net::awaitable<std::optional<std::int64_t>> PrinterServer::reprint(std::int64_t job_id,
                                                                   std::optional<std::string> printer_name) {
    auto reading = job_record(job_id);
    auto old = co_await std::move(reading);
    bool cached = false;
    if (old && !old->file.empty()) {
        auto look = [file = app::u8path(old->file)] {
            // The error_code overload answers false for an unreadable path instead of throwing.
            std::error_code ec;
            return fs::is_regular_file(file, ec);
        };
        cached = co_await in_pool(Lane::quick, look);
    }
    if (!cached) {
        log().warning("Отпечатай пак #{}: файлът вече не е в кеша", job_id);
        co_return std::nullopt;
    }
    // Without a given name the job goes to its earlier printer. Here, unlike in handle_print, an
    // unknown name falls back to the default printer, and the list is not refreshed first.
    auto printer = find_printer(std::nullopt, printer_name.value_or(old->printer));
    if (!printer) printer = default_printer();
    if (!printer) co_return std::nullopt;
    std::string kind = old->kind.empty() ? "pdf" : old->kind;
    // The earlier job's options, with the corrections the user set for the printer it goes to now.
    printing::PrintOptions options = parse_options(old->options);
    // The job's own columns win over its options record. Zero copies or an empty orientation means
    // the column holds nothing useful, and the parsed option stays.
    if (old->copies > 0) options.copies = static_cast<int>(old->copies);
    if (!old->orientation.empty()) options.orientation = old->orientation;
    if (std::string engine = option_string(old->options, "engine"); is_engine(engine))
        options.engine = engine;
    // The code page the cached bytes are in now. It is kept apart from the encoding variable,
    // which is handed to the printer's settings and afterwards names the code page to send; the
    // copy step compares the two.
    const std::string written_in = kind == "raw" ? option_string(old->options, "encoding") : std::string();
    std::string encoding = written_in;
    std::string corrected =
        apply_printer_settings_to_copy(options, encoding, printer_settings(config(), printer->name));
    Json options_json = options;
    if (!encoding.empty()) options_json["encoding"] = encoding;
    if (!corrected.empty()) options_json["corrected"] = corrected;
    auto creating = create_job({{"origin", old->origin},
                                {"source", "reprint"},
                                {"printer", printer->name},
                                {"url", old->url},
                                {"title", old->title},
                                {"state", "queued"},
                                {"copies", options.copies},
                                {"orientation", options.orientation},
                                {"options", options_json}});
    app::Job job = co_await std::move(creating);
    fs::path source = app::u8path(old->file);
    // The file is named after the new job, so the row has to exist before the copy: job 57 gives
    // "57.raw" or "57.pdf". The new job gets its own file and does not depend on the earlier
    // one's.
    const std::string name = std::to_string(job.id) + (kind == "raw" ? ".raw" : ".pdf");
    // The cache folder may have to be made, and the copy is disk work: both in the pool.
    auto copying = [source, name, folder = cache_folder, from = written_in, to = encoding] {
        fs::path copy = folder() / name;
        // Same code page, or no raw text at all (both empty): the bytes are copied unchanged. A
        // leftover file of that name is replaced, where copy_file would otherwise report an error.
        if (from == to) {
            fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        } else {
            // Raw text in another printer's code page, as a new job of the same text would be sent.
            std::optional<std::string> bytes = app::read_file(source);
            if (!bytes) throw std::runtime_error("Файлът не се прочете от кеша: " + app::path_text(source));
            // Goes through text, from the old code page to the new one; the old bytes sent as they
            // are would come out as other characters on a printer set to a different page.
            app::write_file_atomic(copy, encode_text(decode_text(*bytes, from), to));
        }
        return copy;
    };
    fs::path copy;
    std::string failure;
    try {
        copy = co_await in_pool(Lane::quick, copying);
    } catch (...) {
        log().exception(fmt::format("Отпечатай пак #{}", job_id));
        failure = app::error_text(std::current_exception());
    }
    if (!failure.empty()) {  // the new job is in the history already: it ends, it does not stay queued
        update(job.id, {{"state", "error"}, {"message", failure}});
        co_await written_so_far();
        co_return job.id;
    }
    log().info("Отпечатай пак #{} → #{} на {}", job_id, job.id, printer->name);
    // Written before queueing, so that messages from the printing itself come after this one and
    // are not overwritten by it.
    update(job.id, {{"message", fmt::format("Повторение на #{}", job_id)}});
    auto queueing = queue_prepared(job.id, copy, kind, static_cast<std::uint64_t>(old->bytes), printer->name);
    co_await std::move(queueing);
    co_await written_so_far();
    co_return job.id;
}

// A test page takes the same road as other local submissions, so it also tries out the printer's
// corrections and the conversion. The engine label passed to the page is the one configured for
// this printer, or the built-in one.
net::awaitable<std::int64_t> PrinterServer::print_test_page(std::string printer_name, std::string orientation,
                                                            std::string kind) {
    TestPage page = test_page(kind, printer_name, orientation, printing::engine_label(engine_for(printer_name)),
                              test_date(app::now()));
    auto op = submit_local(std::move(page.content), page.content_type, printer_name,
                           page.settings.value_or(Json::object()), page.title, std::string(TEST_SOURCE),
                           std::string(TEST_ORIGIN), page.kind_hint);
    std::int64_t id = co_await std::move(op);
    co_return id;
}

}  // namespace kestrel::server
