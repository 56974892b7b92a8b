// Site access and pairing: the admission rules of a new connection and the shared wait for the user.
#include "server/access.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>

#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "server/printer_server.h"

namespace kestrel::server {

namespace {

// Decides whether a new connection may stay, and holds it open while the user answers for an
// unknown site. A connection without an origin is judged by its token alone; one with an origin
// passes the block list, the server's own page, the access mode and the allow list, in that order,
// and what is left undecided goes to pairing. Pending pairings live in a map keyed by normalised
// origin, so connections of one site share a record and its code. A decision removes the record
// from the map and wakes the waiters through their timers, while a time-out removes it from the
// waiting side. The map and the records have no lock and rely on running on the server loop.
app::Logger& log() {
    return app::logger("kestrel");
}

// Returns -1 for a non-digit, which the caller tests before it combines two digits into a byte.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a "%" without two hex digits stays as it is.
std::string decode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Tolerates a hand-edited configuration: a value that is not an array gives an empty list, and
// entries that are not strings are skipped. Entries are normalised like the incoming origin,
// because the later comparison is exact.
std::vector<std::string> origin_list(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& entry : value)
        if (entry.is_string()) out.push_back(app::normalize_origin(entry.get<std::string>()));
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& origin) {
    return std::find(list.begin(), list.end(), origin) != list.end();
}

std::string now_millis() {
    using namespace std::chrono;
    return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void send_event(Connection& connection, const Json& event) {
    connection.send(app::dumps(event));
}

}  // namespace

bool PrinterServer::is_own_page(const std::string& origin) const {
    const unsigned short port = listening_port.load();
    if (port == 0) return false;
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"})
        if (origin == fmt::format("http://{}:{}", host, port)) return true;
    return false;
}

// Explains a refusal without deciding anything. The block list is looked at first, as in
// authorize, so an origin in both lists gets the advice that helps. An empty text means there is
// no list entry to suggest.
std::string PrinterServer::refusal_hint(std::string_view origin, const std::string& path) const {
    const std::string key = app::normalize_origin(origin);
    if (key.empty() || key == "null") return "";
    if (contains(origin_list(config().value("blocked_origins", Json::array())), key))
        return fmt::format("Сайтът {} е блокиран: махнете го от „blocked_origins“ в {}", key, path);
    if (contains(origin_list(config().value("allowed_origins", Json::array())), key)) return "";
    return fmt::format(
        "Сайтът {} не е допуснат. За да го допуснете: {} --allow-site {} (или добавете го в "
        "„allowed_origins“ в {}; работещата програма го прилага сама)",
        key, app::APP_ID, key, path);
}

// ---- the shared one-shot result -------------------------------------------------------------------

PendingPairing::PendingPairing(std::string id_, std::string code_, std::string origin_)
    : id(std::move(id_)), code(std::move(code_)), origin(std::move(origin_)) {}

bool PendingPairing::resolve(std::string decision) {
    if (decision_) return false;
    decision_ = std::move(decision);
    // The list is emptied before the timers are cancelled, so the loop walks a private copy. The
    // decision is stored earlier still, since a woken waiter reads it to tell a decision from a
    // time-out.
    for (auto& weak : std::exchange(waiting_, {}))
        if (auto timer = weak.lock()) timer->cancel();
    return true;
}

// The coroutine uses this object after it resumes, so the caller must keep the record alive for
// the whole wait; _pair does so with its shared pointer.
net::awaitable<std::string> PendingPairing::wait_for(std::chrono::milliseconds wait) {
    if (decision_) co_return *decision_;
    auto executor = co_await net::this_coro::executor;
    auto timer = std::make_shared<net::steady_timer>(executor, wait);
    // Drops entries of waits that have ended, so a record joined repeatedly does not collect dead
    // pointers.
    std::erase_if(waiting_, [](const auto& weak) { return weak.expired(); });
    waiting_.push_back(timer);
    // Cancelled by a decision, or expired: the decision tells which.
    auto [ec] = co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    (void)ec;
    co_return decision_ ? *decision_ : std::string("timeout");
}

// ---- helpers --------------------------------------------------------------------------------------

std::string pairing_code() {
    // Rejection sampling keeps every code equally likely: 65536 is not a multiple of 10000.
    for (;;) {
        unsigned char bytes[2];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source");
        unsigned value = bytes[0] * 256u + bytes[1];
        // 60000 is six full rounds of 10000, so each code has exactly six source values. Bytes
        // 0x00 0x2A give 42 and "0042"; 0xEA 0x60 give 60000 and are drawn again.
        if (value < 60000) return fmt::format("{:04d}", value % 10000);
    }
}

// Splits on "&" and "=" before decoding, so an encoded separator stays part of its value:
// "/?a=1&token=x%26y" gives "x&y" for "token". The first match wins even when its value is empty.
std::string query_value(std::string_view target, std::string_view name) {
    auto question = target.find('?');
    if (question == std::string_view::npos) return "";
    std::string_view query = target.substr(question + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        if (decode_component(key) != name) continue;
        return eq == std::string_view::npos ? std::string() : decode_component(pair.substr(eq + 1));
    }
    return "";
}

std::string presented_token(const Connection& connection) {
    std::string token = connection.header("X-Kestrel-Token");
    if (!token.empty()) return token;
    std::string authorization = connection.header("Authorization");
    // Lower-casing serves only the comparison of the scheme; the token is cut from the original
    // text after the 7 characters of "bearer ", so its case survives. A blank token falls through
    // to the query.
    if (app::lower_ascii(authorization).starts_with("bearer "))
        token = app::trim(std::string_view(authorization).substr(7));
    if (!token.empty()) return token;
    return query_value(connection.target(), "token");
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp does not stop at the first difference, so timing does not show how much of a
    // guess was right.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string decision_text(std::string_view decision) {
    if (decision == "always") return "разрешен";
    if (decision == "once") return "разрешен веднъж";
    if (decision == "deny") return "отказан";
    if (decision == "block") return "блокиран";
    if (decision == "timeout") return "няма отговор";
    return std::string(decision);
}

// ---- PrinterServer: admission ---------------------------------------------------------------------

std::string PrinterServer::access_mode() const {
    const Json value = config().value("access_mode", Json());
    std::string mode = value.is_string() ? value.get<std::string>() : std::string();
    if (mode.empty()) mode = "ask";
    if (mode == "list" || mode == "all") return mode;
    // An unknown mode ("ALL", "Ask") is the default; without a desktop nobody can answer a pairing.
    if (mode != "ask") log().warning("Непознат режим на достъп „{}“ — ползва се „ask“", mode);
    // Pairing needs somebody to answer, so without a desktop "ask" becomes "list" and unlisted
    // sites are refused at once instead of waiting.
    return site->interactive ? "ask" : "list";
}

bool PrinterServer::local_token_ok(const Connection& connection) const {
    return local_token_matches(presented_token(connection));
}

bool local_token_matches(const std::string& token) {
    if (token.empty()) return false;
    try {
        return same_secret(token, app::local_token());
    } catch (const std::exception& e) {
        log().warning("Локалният ключ не може да се прочете: {}", e.what());
        return false;
    }
}

net::awaitable<bool> PrinterServer::authorize(Connection& connection, std::string_view raw_origin) {
    if (raw_origin.empty()) {
        // The token file is read (or first written) on the disk: in the pool, not on the loop.
        auto check = [token = presented_token(connection)] { return local_token_matches(token); };
        if (co_await in_pool(check)) co_return true;
        log().warning("Връзка без Origin и без верен ключ — отказана");
        co_return false;
    }
    const std::string origin = app::normalize_origin(raw_origin);
    if (origin == "null") {
        log().warning("Връзка с Origin „null“ — отказана");
        co_return false;
    }
    // Comes before every admitting rule, so a blocked origin is refused even in mode "all".
    if (contains(origin_list(config().value("blocked_origins", Json())), origin)) co_return false;
    if (is_own_page(origin)) co_return true;
    const std::string mode = access_mode();
    if (mode == "all" || contains(origin_list(config().value("allowed_origins", Json())), origin))
        co_return true;
    if (mode == "list") co_return false;
    bool admitted = co_await _pair(connection, origin);
    co_return admitted;
}

// Both references must outlive the suspension; authorize keeps them valid because it awaits this
// call.
net::awaitable<bool> PrinterServer::_pair(Connection& connection, const std::string& origin) {
    std::shared_ptr<PendingPairing> record;
    if (auto it = site->pairing.find(origin); it != site->pairing.end()) {
        record = it->second;  // another tab of the site is waiting already: same code, same dialog
    } else {
        record = std::make_shared<PendingPairing>(now_millis(), pairing_code(), origin);
        site->pairing[origin] = record;
        log().info("Сайтът {} иска достъп (код {})", origin, record->code);
        emit("pairing", Json{{"id", record->id}, {"origin", origin}, {"code", record->code}});
    }

    send_event(connection, Json{{"event", "pairing"},
                                {"state", "pending"},
                                {"code", record->code},
                                {"message", std::string(PAIRING_MESSAGE)}});
    if (!connection.is_open()) co_return false;

    // Each connection waits its own full period, counted from when it joined.
    std::string decision = co_await record->wait_for(site->pairing_wait);
    if (decision == "timeout" && !record->decision()) {
        // Only the record still pending closes its dialog: a newer pairing of the same origin (begun
        // after an earlier time-out) keeps its own dialog open.
        if (auto it = site->pairing.find(origin); it != site->pairing.end() && it->second == record) {
            site->pairing.erase(it);
            emit("pairing_closed", Json{{"origin", origin}});
        }
    }

    const bool admitted = admits(decision);
    send_event(connection, Json{{"event", "pairing"}, {"state", admitted ? "approved" : "denied"}});
    log().info("Сайтът {}: {}", origin, decision_text(decision));
    co_return admitted;
}

void PrinterServer::resolve_pairing(const std::string& raw_origin, const std::string& decision) {
    const std::string origin = app::normalize_origin(raw_origin);
    auto it = site->pairing.find(origin);
    if (it == site->pairing.end()) return;  // timed out or decided already
    // The record is moved out before its entry is erased, so it survives for the resolve call.
    // With the entry gone, a later connection of this origin starts a new pairing with a new code.
    auto record = std::move(it->second);
    site->pairing.erase(it);
    record->resolve(decision);
}

}  // namespace kestrel::server
