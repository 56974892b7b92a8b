#pragma once
// Site access state: the pairings waiting for the user's answer, whether a user can answer at all, and
// how long a connection waits. The rules themselves are PrinterServer's (access.cpp).
//
// Thread rule: owned by the server loop; PrinterServer holds it as `LoopOwned<SiteAccess>`. The desktop
// sets `interactive` before the server thread starts and sends its answers through `soon`.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "server/access.h"
#include "server/refusals.h"

namespace kestrel::server {

struct SiteAccess {
    // Normalised origin → the site's pending pairing.
    std::map<std::string, std::shared_ptr<PendingPairing>> pairing;
    // Whether a user can answer pairing requests.
    bool interactive = false;
    // How long a connection waits for the user's answer (tests shorten it).
    std::chrono::milliseconds pairing_wait{180'000};
    // Refused connections written per origin and interval.
    RefusalLog refusals;
};

}  // namespace kestrel::server
