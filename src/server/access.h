#pragma once
// Site access: who may open a WebSocket to the local server, and the pairing exchange through which the
// user admits a site that is in neither list.
//
// A connection is admitted or refused once, when it opens. Local programs (no Origin) prove themselves
// with the local token; browsers are judged by their normalised origin, the configured lists and the
// access mode; in mode `ask` a site waits for the user's decision, which every waiting connection of that
// origin shares. The operations themselves are members of PrinterServer (access.cpp): `access_mode`,
// `local_token_ok`, `authorize`, `resolve_pairing`.
//
// Thread safety: everything here runs on the server loop; decisions reach it through `soon`.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection.h"

namespace kestrel::server {

// What the connection shows while it waits for the user.
inline constexpr std::string_view PAIRING_MESSAGE = "Потвърдете достъпа в Velmo Kestrel";

// One site waiting for the user's answer, shared by every connection of that origin (other tabs).
class PendingPairing {
  public:
    PendingPairing(std::string id, std::string code, std::string origin);

    const std::string id;      // creation time in milliseconds since the Unix epoch, as text
    const std::string code;    // four digits shown on both sides, "0000".."9999"
    const std::string origin;  // normalised

    // The one-shot result: the first decision sticks and releases every waiting connection at once.
    // False when a decision was already set.
    bool resolve(std::string decision);
    const std::optional<std::string>& decision() const { return decision_; }

    // Waits until a decision arrives or `wait` has passed for this caller; the decision, or "timeout".
    // The end of one caller's wait leaves the shared result untouched.
    boost::asio::awaitable<std::string> wait_for(std::chrono::milliseconds wait);

  private:
    std::optional<std::string> decision_;
    // The timers of the connections waiting right now; a decision cancels them, which wakes them.
    // Weak: a waiting coroutine owns its timer and may be dropped with the loop.
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiting_;
};

// A pairing code: a cryptographically random whole number 0..9999, zero-padded to four digits.
std::string pairing_code();

// The token a connection presents, from its first non-empty source: the X-Kestrel-Token header (as
// sent), an Authorization header "Bearer …" (trimmed), the first `token` of the query (decoded); "".
std::string presented_token(const Connection& connection);

// Whether a presented token is the current local token; false for "" and when the token file cannot be
// read (with a warning). Reads, and the first time writes, the token file: blocking, not on the loop.
bool local_token_matches(const std::string& token);

// The first value of a query parameter of a request target, percent-decoded ("+" is a blank, as in
// forms); "" when absent.
std::string query_value(std::string_view target, std::string_view name);

// Equality of two byte strings in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

// The log word for a decision: "разрешен", "разрешен веднъж", "отказан", "блокиран", "няма отговор".
std::string decision_text(std::string_view decision);

// Whether a decision admits the site now.
inline bool admits(std::string_view decision) {
    return decision == "always" || decision == "once";
}

}  // namespace kestrel::server
