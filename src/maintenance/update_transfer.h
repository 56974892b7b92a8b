#pragma once
// update_transfer: the self-updater's network side, without Qt. Asks the release service for its latest
// offer and downloads a release to a file, both over libcurl on the calling thread (the updater runs each
// on a short-lived thread of its own).
//
// The release service answers GET {base}/{product key}/latest.json with the offer document described in
// docs/update-offers.md: {"offer": {...} | null, "check_after": seconds (optional)}.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "maintenance/release_verify.h"

namespace kestrel::maintenance {

// What the release service answered: its offer (or none) and the pause it asks for before the next
// question (0 when it names none).
struct OfferAnswer {
    std::optional<Json> offer;
    long check_after = 0;
};

struct TransferOptions {
    std::string user_agent;                   // "VelmoKestrelUpdater/{product key}/{version}"
    long timeout_seconds = 120;               // the whole transfer
    std::string ca_file;                      // trusted certificates in PEM instead of the system's (tests)
    const std::atomic<bool>* stop = nullptr;  // set: the transfer ends at once
};

// The User-Agent of the updater's requests.
std::string updater_user_agent(std::string_view running_version);

// The address of the offer document under the service's base URL.
std::string offer_url(std::string_view base_url, std::string_view product_key);

// Throws app::TracedError when the service cannot be reached, answers with an error status, or answers
// something that is not an offer document.
OfferAnswer fetch_offer(std::string_view base_url, const TransferOptions& options);

// Reads an offer document; throws app::TracedError when it is not one.
OfferAnswer parse_offer_document(std::string_view body);

// Downloads url to target (replacing an earlier file) in 256 KiB pieces, hashing as it arrives. When the
// offer announces a size, a body that grows past it ends the transfer at once with the size
// ReleaseError. Network, HTTP and disk failures throw app::TracedError; the partial file is removed.
FileDigest download_release(const Json& offer, const std::filesystem::path& target,
                            const TransferOptions& options);

}  // namespace kestrel::maintenance
