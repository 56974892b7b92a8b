#pragma once
// release_verify: the checks a release passes before it may replace the program.
//
// An offer must name a newer version and come from the release service's own host over HTTPS
// (check_offer); the downloaded file must have the announced size and SHA-256 and carry an Ed25519
// signature (RFC 8032, pure, verified with OpenSSL) over the signed release message, made with the
// release key (verify_file). Every rejection is a ReleaseError whose text is the user's reason.
// Stateless and thread-safe.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/traced_error.h"

namespace kestrel::maintenance {

using Json = nlohmann::ordered_json;

// A rejected release; the text is the reason shown to the user.
class ReleaseError : public app::TracedError {
  public:
    using TracedError::TracedError;
};

inline constexpr std::string_view MESSAGE_TAG = "velmo-release-v1";
inline constexpr std::string_view NOT_SIGNED = "Новата версия не е подписана — не е инсталирана";

// The product key of signed releases: "kestrel_win" on Windows, "kestrel_linux" elsewhere.
std::string APP_CODE();
// The release public key as the build stores it: base64 text of the 32-byte Ed25519 key.
std::string RELEASE_PUBLIC_KEY();

// Dotted numbers, each part one to six digits, trailing zero parts dropped (2.1.0 reads as 2.1);
// nullopt for anything else. Versions compare as number sequences (std::vector's order).
using Version = std::vector<long>;
std::optional<Version> parse_version(std::string_view text);

// Throws ReleaseError unless the offer is newer than the running version and its download address is
// the release service's own (same host and port, https; http only for a local service).
void check_offer(const Json& offer, std::string_view running_version, std::string_view base_url);

struct FileDigest {
    std::string sha256;  // 64 lower-case hex digits
    std::uintmax_t size = 0;
};
// Reads the file in 1 MiB blocks; throws app::TracedError when it cannot be read.
FileDigest file_digest(const std::filesystem::path& path);

// The five lines that a release signature covers, joined by line feeds.
std::string release_message(std::string_view product_key, std::string_view version, std::string_view sha256,
                            std::uintmax_t size);

// Throws ReleaseError unless the file matches the offer and its signature verifies under the public
// key (base64); a file that cannot be read throws app::TracedError. Returns the file's digest and size.
FileDigest verify_file(const Json& offer, const std::filesystem::path& path, std::string_view product_key,
                       std::string_view public_key_base64 = RELEASE_PUBLIC_KEY());

// Base64 with the standard alphabet and padding; nullopt for any other character or a wrong length.
std::optional<std::string> decode_base64_strict(std::string_view text);
// RFC 8032 pure Ed25519; false for a key that is not 32 bytes or a signature that is not 64.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace kestrel::maintenance
