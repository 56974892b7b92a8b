/*
 * Decides whether an offered release may be installed, in two stages that each throw at the first
 * broken rule. check_offer looks only at the offer's JSON: it orders the versions, then compares
 * scheme, host and port of the download address with those of the service. verify_file works on
 * the downloaded file: it hashes it, compares size and digest with the offer, and checks the
 * signature over a message rebuilt from the measured values. The stages share no state and
 * verify_file repeats neither the version ordering nor the address rule, so a caller needs both.
 */
#include "maintenance/release_verify.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/fsutil.h"
#include "app/platform.h"
#include "app/release_identity.h"

namespace kestrel::maintenance {

namespace {

constexpr size_t HASH_BLOCK = 1 << 20;

// A value of the offer as written there: text as itself, other JSON as its JSON text, absent as "".
std::string written(const Json& offer, const char* key) {
    // A missing version comes out as "" and is then refused by parse_version, so callers need no
    // separate test for absence.
    if (!offer.is_object() || !offer.contains(key) || offer[key].is_null()) return {};
    const Json& v = offer[key];
    // A version given as the JSON number 2.1 becomes the text "2.1" and parses like the string
    // would.
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Tells absent from empty, which written() cannot: a key holding "" counts as present, null as
// absent. It also guards offer[key], since reading a missing key from a const JSON object is
// undefined in nlohmann::json.
bool has(const Json& offer, const char* key) {
    return offer.is_object() && offer.contains(key) && !offer[key].is_null();
}

// Changes ASCII letters alone and ignores the locale, so bytes of multi-byte characters pass
// through untouched.
std::string lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The parts of an address that the checks look at, read the way common URL splitters read them.
struct Address {
    std::string scheme;  // lower case
    std::string host;    // lower case, empty when none
    std::string port;    // as written, empty when none
};

// Never fails: whatever cannot be read leaves its field empty, and check_offer refuses a download
// without a scheme or host. The text is consumed from the left, so scheme, user part, host and
// port must be cut off in this order.
Address split_address(std::string_view url) {
    Address a;
    std::string_view rest = url;
    size_t colon = rest.find(':');
    size_t stop = rest.find_first_of("/?#");
    // A colon ends a scheme only when it comes before the first slash, question mark or hash;
    // otherwise it belongs to the path or query. "localhost:80" therefore reads as scheme
    // "localhost" with no host.
    if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
        std::string_view scheme = rest.substr(0, colon);
        bool valid = std::isalpha(static_cast<unsigned char>(scheme[0]));
        for (char c : scheme)
            valid =
                valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
        if (valid) {
            a.scheme = lower(std::string(scheme));
            rest.remove_prefix(colon + 1);
        }
    }
    if (!rest.starts_with("//")) return a;
    rest.remove_prefix(2);
    std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
    // Cuts at the last '@', so user text that itself contains '@' is not taken for the host:
    // "a@b@localhost:80" leaves "localhost:80".
    if (size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
    if (netloc.starts_with("[")) {
        // Colons inside brackets belong to an IPv6 address, so the port is searched for after the
        // closing bracket: "[::1]:8080" gives host "::1" and port "8080". Without a closing
        // bracket the whole remainder becomes the host.
        size_t close = netloc.find(']');
        a.host = lower(std::string(netloc.substr(1, close == std::string_view::npos ? close : close - 1)));
        if (close != std::string_view::npos) {
            std::string_view after = netloc.substr(close + 1);
            if (size_t c = after.find(':'); c != std::string_view::npos)
                a.port = std::string(after.substr(c + 1));
        }
    } else {
        size_t c = netloc.find(':');
        a.host = lower(std::string(netloc.substr(0, c)));
        if (c != std::string_view::npos) a.port = std::string(netloc.substr(c + 1));
    }
    return a;
}

// The explicit port, or nullopt when none is written; throws when it is not a port number.
std::optional<long> explicit_port(const Address& a) {
    // A bare trailing colon, as in "localhost:", also leaves the port empty and counts as none
    // written.
    if (a.port.empty()) return std::nullopt;
    // Allowing digits alone rules out signs and spaces, and five of them at most keep std::stol
    // within range: 99999 still converts and is refused by the next check.
    if (a.port.size() > 5 || a.port.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("port");
    long port = std::stol(a.port);
    if (port > 65535) throw std::invalid_argument("port");
    return port;
}

// Fills in the scheme's default, so an https address without a port equals one that spells out
// 443.
std::optional<long> effective_port(const Address& a, std::optional<long> port) {
    if (port) return port;
    if (a.scheme == "https") return 443;
    if (a.scheme == "http") return 80;
    return std::nullopt;
}

// Expects the lower-case host from split_address. The ".test" ending is reserved for testing and
// is not delegated in public DNS.
bool is_local_host(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host.ends_with(".test");
}

// Two digits per byte keep leading zeros (0x0a gives "0a"); verify_file compares this text with
// the announced digest, so width and case matter.
std::string hex(const unsigned char* bytes, size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

// '=' has no value here, so padding anywhere but at the end makes the decoder refuse the text.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string APP_CODE() {
    return app::is_windows() ? "kestrel_win" : "kestrel_linux";
}

std::string RELEASE_PUBLIC_KEY() {
    return app::build::release_key();
}

// Splits at dots and refuses an empty part, so "", "1." and "1..2" all fail. The six-digit limit
// keeps std::stol from overflowing.
std::optional<Version> parse_version(std::string_view text) {
    std::string t = app::trim(text);
    Version parts;
    size_t start = 0;
    for (;;) {
        size_t dot = t.find('.', start);
        std::string part = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        parts.push_back(std::stol(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
    // Without the dropped zeros, 2.1.0 would rank above 2.1, because a longer vector with an equal
    // start compares greater. One part always stays, so "0.0" becomes {0}.
    return parts;
}

void check_offer(const Json& offer, std::string_view running_version, std::string_view base_url) {
    const std::string version = written(offer, "version");
    auto offered = parse_version(version);
    if (!offered) throw ReleaseError(fmt::format("Непозната версия „{}“ — не е инсталирана", version));
    // An equal version is refused as well: offering 2.1.0 to a running 2.1 compares {2,1} with
    // {2,1}.
    if (auto running = parse_version(running_version); running && !(*offered > *running))
        throw ReleaseError(
            fmt::format("Версия {} не е по-нова от {} — не е инсталирана", version, running_version));

    Address download = split_address(written(offer, "download_url"));
    Address service = split_address(base_url);
    // Plain http needs both addresses to use it and the service to be local; the host comparison
    // below then ties the download to that same local host.
    bool local_http = download.scheme == "http" && service.scheme == "http" && is_local_host(service.host);
    if (download.scheme != "https" && !local_http)
        throw ReleaseError("Адресът на новата версия не е https — не е инсталирана");

    std::optional<long> download_port, service_port;
    // Both ports are parsed inside the try, so a malformed one on either side reaches the user as
    // a ReleaseError rather than as std::invalid_argument.
    try {
        download_port = explicit_port(download);
        service_port = explicit_port(service);
    } catch (const std::invalid_argument&) {
        throw ReleaseError("Адресът на новата версия не се чете — не е инсталирана");
    }
    // The empty checks matter because two addresses without a host would otherwise compare equal.
    bool same = !download.host.empty() && !service.host.empty() && download.host == service.host &&
                effective_port(download, download_port) == effective_port(service, service_port);
    if (!same)
        throw ReleaseError(
            fmt::format("Новата версия е от чужд адрес ({}) — не е инсталирана", download.host));
}

FileDigest file_digest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw app::TracedError(fmt::format("{}: {}", app::path_text(path), std::strerror(errno)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || !EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr)) {
        EVP_MD_CTX_free(ctx);
        throw app::TracedError("SHA-256 не е наличен");
    }
    std::vector<char> block(HASH_BLOCK);
    FileDigest out;
    // The last read usually hits the end and puts the stream in a failed state, yet gcount still
    // reports the bytes it delivered; they are hashed before the loop condition ends the loop. An
    // empty file leaves with size 0.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        auto n = static_cast<size_t>(in.gcount());
        if (n == 0) break;
        EVP_DigestUpdate(ctx, block.data(), n);
        out.size += n;
    }
    // Tests bad() and not fail(), because reaching the end normally sets the fail bit too. The raw
    // context has to be freed before each throw.
    if (in.bad()) {
        EVP_MD_CTX_free(ctx);
        throw app::TracedError(fmt::format("{}: грешка при четене", app::path_text(path)));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    out.sha256 = hex(md, len);
    return out;
}

// Signer and verifier must build identical bytes: the size is decimal and no line feed follows it.
// Changing the order, a separator or the tag invalidates existing signatures.
std::string release_message(std::string_view product_key, std::string_view version, std::string_view sha256,
                            std::uintmax_t size) {
    return fmt::format("{}\n{}\n{}\n{}\n{}", MESSAGE_TAG, product_key, version, sha256, size);
}

// Collects six bits per character and emits a byte once eight are there. For "eA==" pad is 2, 'e'
// is 30 and 'A' is 0: the buffer holds 1920 in 12 bits, 1920 >> 4 gives 120 ('x'), and the 4 spare
// bits are dropped. Empty text decodes to an empty string, not nullopt.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size() - pad; ++i) {
        int v = base64_value(text[i]);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()),
                                                public_key.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named and the message goes in with one call. The
    // results are compared with 1 because OpenSSL may report an error as a negative number, which
    // a plain truth test would take as success.
    bool ok =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

FileDigest verify_file(const Json& offer, const std::filesystem::path& path, std::string_view product_key,
                       std::string_view public_key_base64) {
    // An absent format field is accepted and handled as "v1".
    if (has(offer, "signed_message_version") && written(offer, "signed_message_version") != "v1")
        throw ReleaseError(fmt::format("Непознат формат на подписа ({}) — не е инсталирана",
                                       written(offer, "signed_message_version")));
    // The version enters the signed message exactly as written, so "2.1.0" is not shortened to 2.1
    // there; parsing only validates it.
    const std::string version = written(offer, "version");
    if (!parse_version(version))
        throw ReleaseError(fmt::format("Непозната версия „{}“ — не е инсталирана", version));

    FileDigest file = file_digest(path);
    if (file.size == 0) throw ReleaseError("Свалената версия е празна — не е инсталирана");
    // The announced size is optional, but when present it must be a JSON integer: 1024.0 or "1024"
    // does not match. A negative value is refused before the cast, which would wrap it to a huge
    // number.
    if (has(offer, "size")) {
        const Json& size = offer["size"];
        bool matches =
            size.is_number_integer() && !size.is_number_float() &&
            (size.is_number_unsigned() ? size.get<std::uintmax_t>() == file.size
                                       : size.get<long long>() >= 0 &&
                                             static_cast<std::uintmax_t>(size.get<long long>()) == file.size);
        if (!matches)
            throw ReleaseError(
                fmt::format("Свалената версия е с друг размер ({} вместо {}) — не е инсталирана", file.size,
                            written(offer, "size")));
    }
    // The digest is mandatory; upper-case hex is accepted because the offer's text is lowered
    // first.
    if (!has(offer, "sha256") || !offer["sha256"].is_string() ||
        lower(offer["sha256"].get<std::string>()) != file.sha256)
        throw ReleaseError("Свалената версия е повредена (SHA-256 не съвпада) — не е инсталирана");

    if (!has(offer, "signature") ||
        (offer["signature"].is_string() && offer["signature"].get<std::string>().empty()))
        throw ReleaseError(std::string(NOT_SIGNED));
    // A signature that is not a string stays nullopt and is reported as unreadable, just like bad
    // base64.
    std::optional<std::string> signature, key;
    if (offer["signature"].is_string())
        signature = decode_base64_strict(app::trim(offer["signature"].get<std::string>()));
    key = decode_base64_strict(public_key_base64);
    if (!signature || !key) throw ReleaseError(std::string(NOT_SIGNED) + " (подписът не се чете)");

    // Uses the measured digest and size, so a valid signature covers the bytes on disk even when
    // the offer announced no size.
    std::string message = release_message(product_key, version, file.sha256, file.size);
    if (!ed25519_verify(*key, message, *signature))
        throw ReleaseError(std::string(NOT_SIGNED) + " (подписът не съвпада)");
    return file;
}

}  // namespace kestrel::maintenance
