/*
 * Turns a caught exception into one ordered JSON record and scrubs the extras that travel with it.
 * _build_report drives the work: it takes the working directory as a prefix to strip from paths,
 * inspects the error, fills the fixed fields, merges the scrubbed extras into what is still free
 * and finally drops empty fields. The fingerprint is computed from the type, place and message
 * before extras are merged, so extras do not influence it. scrub walks nested values recursively
 * and asks is_secret_key about names and is_secret_text about strings. The one piece of state kept
 * between calls is the command text, computed on first use.
 */
#include "maintenance/vigil_report.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QSysInfo>
#include <QtGlobal>
#include <algorithm>
#include <ctime>
#include <new>
#include <set>
#include <stdexcept>

#include "app/clock.h"
#include "app/fsutil.h"
#include "maintenance/error_trace.h"

namespace kestrel::maintenance::velmo_vigil {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CUT_MARK = "… [отрязано]";
constexpr std::string_view TOO_DEEP = "[прекалено дълбоко]";
constexpr std::string_view MORE_FIELDS = "[още полета]";
// Depth starts at 0 for an extra's own value, so levels 0 to 6 are sent and anything at level 7 is
// replaced, scalars included.
constexpr int MAX_DEPTH = 6;
// Applies to each object or array separately, not to the whole extra.
constexpr size_t MAX_ENTRIES = 100;
constexpr size_t TRACE_MAX = 8000;
constexpr size_t PREVIOUS_MAX = 5;
constexpr size_t PREVIOUS_MESSAGE_MAX = 500;
constexpr size_t COMMAND_MAX = 300;
constexpr size_t HOSTNAME_MAX = 120;
constexpr size_t FINGERPRINT_TEXT_MAX = 300;
// Placeholder for an unknown file or line in the fingerprint.
constexpr std::string_view UNKNOWN_PLACE = "?";

// clang-format off
const std::set<std::string, std::less<>> SECRET_KEYS = {
    "password", "passwd", "pwd", "pass", "parola", "парола", "password_confirmation", "new_password",
    "old_password", "current_password", "secret", "client_secret", "app_secret", "token", "api_token",
    "access_token", "refresh_token", "csrf_token", "api_key", "apikey", "private_key", "signature",
    "authorization", "auth", "cookie", "cookies", "session", "session_id", "card", "card_number",
    "cardnumber", "cvv", "cvc", "pin", "iban", "egn", "егн", "ssn", "passport"
};
// clang-format on
constexpr std::string_view SECRET_NEEDLES[] = {"password",      "secret", "token", "api_key", "apikey",
                                               "authorization", "cookie", "cvv",   "iban"};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "скрито" is 6 characters
// although it takes 12 bytes.
size_t utf8_length(std::string_view text) {
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

using app::first_chars;

// These character tests are ASCII-only and independent of the locale. They also accept negative
// char values, which the bytes of Cyrillic text can have and which the <cctype> functions must not
// be given.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_token_char(char c) {
    return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Count of characters of `pred` from position i.
size_t run_of(std::string_view s, size_t i, bool (*pred)(char)) {
    size_t n = 0;
    while (i + n < s.size() && pred(s[i + n])) ++n;
    return n;
}

// eyJ… . … . — the three parts of a web token, the first two of at least 10 characters.
bool is_web_token(std::string_view t) {
    // The shortest match is 25 bytes: "eyJ", 10 token characters, a dot, 10 more and the second
    // dot. What follows that dot is not examined.
    if (!t.starts_with("eyJ")) return false;
    size_t i = 3;
    size_t n = run_of(t, i, is_token_char);
    if (n < 10 || i + n >= t.size() || t[i + n] != '.') return false;
    i += n + 1;
    n = run_of(t, i, is_token_char);
    return n >= 10 && i + n < t.size() && t[i + n] == '.';
}

// "Bearer xxxxxxxxxxxxxxxx…" or "Basic …", any case, 16 or more non-blank characters after the blanks.
bool is_auth_header(std::string_view t) {
    // Six bytes cover the longer scheme name; substr accepts a shorter text, which then simply
    // fails both prefix tests.
    std::string lower = ascii_lower(t.substr(0, 6));
    size_t i;
    if (lower.starts_with("bearer"))
        i = 6;
    else if (lower.starts_with("basic"))
        i = 5;
    else
        return false;
    // At least one blank must separate the scheme from the credentials, so a word that merely
    // begins with "basic" does not match here.
    size_t blanks = run_of(t, i, is_space);
    if (blanks == 0) return false;
    i += blanks;
    size_t n = 0;
    while (i + n < t.size() && !is_space(t[i + n])) ++n;
    return n >= 16;
}

bool is_iban(std::string_view t) {
    // Tests the shape alone: two capitals, two digits, then capitals or digits, 15 to 34
    // characters in all. The length test comes first because the next line indexes the first four
    // characters.
    if (t.size() < 15 || t.size() > 34) return false;
    if (!is_upper(t[0]) || !is_upper(t[1]) || !is_digit(t[2]) || !is_digit(t[3])) return false;
    return std::all_of(t.begin() + 4, t.end(), [](char c) { return is_upper(c) || is_digit(c); });
}

// 32 hex digits is the length of an MD5 digest, so MD5, SHA-1 and SHA-256 values in hex are all
// masked.
bool is_long_hex(std::string_view t) {
    return t.size() >= 32 && std::all_of(t.begin(), t.end(), is_hex);
}

// 13 to 19 digits, each optionally followed by one blank or "-".
bool is_card_number(std::string_view t) {
    size_t digits = 0, i = 0;
    while (i < t.size()) {
        // A separator is consumed only right after a digit, so a leading or doubled one lands here
        // and ends the match. "1234 5678 9012 3456" passes with 16 digits.
        if (!is_digit(t[i])) return false;
        ++digits;
        ++i;
        if (i < t.size() && (t[i] == ' ' || t[i] == '-')) ++i;
    }
    return digits >= 13 && digits <= 19;
}

}  // namespace

// Zero and false do not count as empty; _build_report relies on this both when extras compete with
// fixed fields and when it drops empty ones.
bool _is_empty_value(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

namespace {

std::string sha1_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // On a digest failure the result is empty text, and _build_report treats an empty fingerprint
    // like any other empty field.
    if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr)) return {};
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

// Local time as YYYY-MM-DDTHH:MM:SS+HH:MM.
std::string local_timestamp() {
    const std::time_t t = std::time(nullptr);
    std::tm local = app::local_time(t);
#ifdef _WIN32
    // _mkgmtime reads the local fields as if they were UTC, so the difference is the zone offset:
    // local 14:00 at 12:00 UTC gives 7200 seconds, printed as +02:00.
    long offset = static_cast<long>(_mkgmtime(&local) - t);
#else
    long offset = local.tm_gmtoff;
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken out first, because dividing a negative offset would give negative hours
    // and minutes. An offset of -12600 becomes '-' with 12600, hence -03:30.
    offset = offset < 0 ? -offset : offset;
    return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, (offset % 3600) / 60);
}

std::string working_prefix() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    std::string text = app::path_text(cwd);
    if (text.empty() || text.back() == '/' || text.back() == '\\') return text;
    // The closing separator keeps the prefix from matching a sibling directory: "/srv/app/" does
    // not match inside "/srv/app2/main.cpp".
    return text + static_cast<char>(fs::path::preferred_separator);
}

std::string without_working_prefix(std::string text, const std::string& prefix) {
    // An empty prefix must leave here: find would match it at the same position forever while
    // erase removed nothing.
    if (prefix.empty()) return text;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
        text.erase(at, prefix.size());
    return text;
}

std::vector<std::string> command_arguments() {
    std::vector<std::string> args;
#ifdef _WIN32
    // Qt supplies the arguments only once the application object exists; before that the list
    // stays empty.
    if (QCoreApplication::instance()) {
        QStringList all = QCoreApplication::arguments();
        for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
    }
#else
    // The kernel gives the arguments as NUL-terminated strings. "prog", NUL, "--sync", NUL yields
    // just "--sync": the program name is skipped, and the text left after the last NUL is empty,
    // which ends the loop. Empty arguments between two NULs are kept.
    auto bytes = app::read_file("/proc/self/cmdline");
    if (bytes) {
        std::string_view rest = *bytes;
        bool first = true;
        while (!rest.empty()) {
            size_t end = rest.find('\0');
            std::string_view arg = rest.substr(0, end);
            if (!first) args.emplace_back(arg);
            first = false;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
#endif
    return args;
}

std::string command_text() {
    // The initialiser of a local static runs once, even with concurrent callers, so the first
    // report fixes this text for the rest of the process.
    static const std::string text = [] {
        std::string joined;
        for (const auto& a : command_arguments()) {
            if (!joined.empty()) joined += ' ';
            joined += a;
        }
        return first_chars(joined, COMMAND_MAX);
    }();
    return text;
}

std::string hostname_text() {
    return first_chars(QSysInfo::machineHostName().toStdString(), HOSTNAME_MAX);
}

std::string trace_text(const std::exception_ptr& error, const std::string& prefix) {
    auto entries = trace_entries(error);
    // Keeps the last TRACE_FRAMES entries: with 42 entries start is 12 and entries 12 to 41
    // remain. The size test comes before the subtraction because an unsigned result would wrap for
    // short traces.
    size_t start = entries.size() > static_cast<size_t>(TRACE_FRAMES) ? entries.size() - TRACE_FRAMES : 0;
    std::string text;
    for (size_t i = start; i < entries.size(); ++i) {
        if (!text.empty()) text += '\n';
        text += entries[i];
    }
    // The prefix goes before the cut, so the limit is spent on text that is really sent.
    return cut(without_working_prefix(std::move(text), prefix), TRACE_MAX);
}

// Nullopt means the place is unknown, which fingerprint writes as "?"; that differs from an origin
// whose file name is empty. The prefix is removed at the start only, so the file field does not
// depend on where the program's directory lies.
std::optional<std::string> origin_file(const ErrorInfo& info, const std::string& prefix) {
    if (!info.origin) return std::nullopt;
    std::string file = info.origin->file;
    if (!prefix.empty() && file.starts_with(prefix)) file.erase(0, prefix.size());
    return file;
}

Json previous_chain(const std::exception_ptr& error, const std::string& prefix) {
    Json out = Json::array();
    // Starts at the error before the reported one, which has its own fields in the report, and
    // stops after PREVIOUS_MAX steps however long the chain is.
    std::exception_ptr e = earlier_error(error);
    while (e && out.size() < PREVIOUS_MAX) {
        ErrorInfo info = inspect_error(e);
        Json rec = Json::object();
        rec["type"] = info.type;
        // An error without a message is shown by its type, as in the main record.
        rec["message"] = first_chars(info.message.empty() ? info.type : info.message, PREVIOUS_MESSAGE_MAX);
        auto file = origin_file(info, prefix);
        if (file && !file->empty()) rec["file"] = *file;
        rec["line"] = info.origin ? info.origin->line : 0;
        out.push_back(std::move(rec));
        e = earlier_error(e);
    }
    return out;
}

}  // namespace

Json _build_report(const std::exception_ptr& error, const Json& extras, const ReportContext& s) {
    const std::string prefix = working_prefix();
    ErrorInfo info = inspect_error(error);
    std::string message = cut(info.message.empty() ? info.type : info.message);
    std::optional<std::string> file = origin_file(info, prefix);
    std::optional<int> line;
    if (info.origin) line = info.origin->line;
    // A non-empty text under "url" in the extras marks the error as coming from a web request. The
    // contains test must precede the lookup, because operator[] on a const object requires the key
    // to exist.
    bool http = extras.is_object() && extras.contains("url") && extras["url"].is_string() &&
                !extras["url"].get_ref<const std::string&>().empty();

    Json r = Json::object();
    r["fingerprint"] = fingerprint(info.type, file, line, message);
    r["occurred_at"] = local_timestamp();
    r["count"] = 1;
    r["type"] = info.type;
    r["message"] = message;
    r["file"] = file.value_or("");
    r["line"] = line.value_or(0);
    r["severity"] = severity(info.type, error_kind(error));
    r["runtime"] = http ? "http" : "console";
    r["environment"] = s.environment;
    r["app_version"] = s.release ? Json(*s.release) : Json();
    r["hostname"] = hostname_text();
    r["runtime_version"] = runtime_version();
    r["framework"] = s.service ? Json(*s.service) : Json();
    r["sdk"] = SDK;
    r["trace"] = trace_text(error, prefix);
    r["previous"] = previous_chain(error, prefix);
    r["command"] = command_text();
    if (extras.is_object()) {
        for (auto it = extras.begin(); it != extras.end(); ++it) {
            // Extras fill gaps but never replace a field that has a value: "message" from the
            // extras is ignored when the report has one, while "app_version" is taken when no
            // release is configured. An extra "line" always loses, since 0 is not empty.
            if (r.contains(it.key()) && !_is_empty_value(r[it.key()])) continue;
            // The key is judged here because scrub receives only the value. A secret key masks its
            // whole value, whatever its type, without descending into it.
            r[it.key()] = is_secret_key(it.key()) ? Json(MASK) : scrub(it.value(), 0);
        }
    }
    // Copying in order keeps the fixed fields ahead of new extras, since the ordered JSON type
    // remembers insertion order.
    Json out = Json::object();
    for (auto it = r.begin(); it != r.end(); ++it) {
        bool keep_number = it.key() == "count" || it.key() == "line";
        if (keep_number || !_is_empty_value(it.value())) out[it.key()] = it.value();
    }
    return out;
}

std::string cut(std::string_view text, std::size_t limit) {
    if (utf8_length(text) <= limit) return std::string(text);
    // The mark is added on top of the limit, so the result is longer than `limit` by the 12
    // characters of the mark.
    return first_chars(text, limit) + std::string(CUT_MARK);
}

std::string fingerprint(std::string_view type, std::optional<std::string> file, std::optional<int> line,
                        std::string_view message) {
    // Each run of digits becomes one N and each run of blanks one space, so errors that differ
    // only in numbers share a fingerprint: "row 17 of 250" and "row 8 of 31" both give "row N of
    // N".
    std::string normal;
    for (size_t i = 0; i < message.size();) {
        if (is_digit(message[i])) {
            normal += 'N';
            i += run_of(message, i, is_digit);
        } else if (is_space(message[i])) {
            normal += ' ';
            i += run_of(message, i, is_space);
        } else {
            normal += message[i++];
        }
    }
    // Shortened after normalising, so the length of a number does not shift where the text ends.
    normal = first_chars(normal, FINGERPRINT_TEXT_MAX);
    std::string place_file = file ? *file : std::string(UNKNOWN_PLACE);
    std::string place_line = line ? std::to_string(*line) : std::string(UNKNOWN_PLACE);
    return sha1_hex(fmt::format("{}|{}|{}|{}", type, place_file, place_line, normal));
}

ErrorKind error_kind(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is not allowed, so null is answered before the try.
    if (!error) return ErrorKind::other;
    try {
        // Rethrowing is how the handlers get at the dynamic type; derived classes match too, such
        // as std::bad_array_new_length under std::bad_alloc. The final catch-all keeps every other
        // thrown type from escaping.
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return ErrorKind::out_of_memory;
    } catch (const std::invalid_argument&) {
        return ErrorKind::invalid_value;
    } catch (const std::domain_error&) {
        return ErrorKind::invalid_value;
    } catch (const std::out_of_range&) {
        return ErrorKind::failed_lookup;
    } catch (...) {
        return ErrorKind::other;
    }
}

std::string severity(std::string_view type_name, ErrorKind kind) {
    std::string_view name = type_name;
    // Keeps what follows the last "::", so "db::SqliteError" is compared as "SqliteError".
    if (auto colon = name.rfind("::"); colon != std::string_view::npos) name.remove_prefix(colon + 2);
    // The database failures: the usual driver names and this program's own SQLite error.
    if (kind == ErrorKind::out_of_memory || name == "OperationalError" || name == "InterfaceError" ||
        name == "DatabaseError" || name == "SqliteError")
        return "critical";
    if (kind == ErrorKind::invalid_value || kind == ErrorKind::failed_lookup ||
        name.ends_with("ValidationError"))
        return "warning";
    return "error";
}

bool is_secret_key(std::string_view key) {
    // QString lowers Cyrillic as well, which ascii_lower would not, so "Парола" finds its entry.
    std::string k = QString::fromStdString(app::trim(key)).toLower().toStdString();
    if (SECRET_KEYS.contains(k)) return true;
    // Unifying separators lets one needle cover several spellings: "X-Api-Key" becomes "x_api_key"
    // and contains "api_key". Short names such as "pin" are matched only as whole keys, since as
    // needles they would also hit "shipping".
    std::replace(k.begin(), k.end(), '-', '_');
    std::replace(k.begin(), k.end(), ' ', '_');
    return std::any_of(std::begin(SECRET_NEEDLES), std::end(SECRET_NEEDLES),
                       [&](std::string_view needle) { return k.find(needle) != std::string::npos; });
}

bool is_egn(std::string_view t) {
    if (t.size() != 10 || !std::all_of(t.begin(), t.end(), is_digit)) return false;
    static constexpr int WEIGHTS[] = {2, 4, 8, 5, 10, 9, 7, 3, 6};
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += (t[i] - '0') * WEIGHTS[i];
    int check = sum % 11;
    // A remainder of 10 does not fit in one digit and counts as 0. For 1234567890 the weighted sum
    // is 285, 285 % 11 is 10, and the resulting 0 equals the last digit.
    if (check == 10) check = 0;
    return check == t[9] - '0';
}

bool is_secret_text(std::string_view text) {
    // Blanks around the value are removed first, because the patterns are tested from the very
    // first character.
    std::string t = app::trim(text);
    return is_web_token(t) || is_auth_header(t) || is_iban(t) || is_long_hex(t) || is_card_number(t) ||
           is_egn(t);
}

Json scrub(const Json& value, int depth) {
    // Tested before the type, so it also bounds the recursion through nested objects and arrays.
    if (depth > MAX_DEPTH) return TOO_DEEP;
    switch (value.type()) {
        case Json::value_t::object: {
            Json out = Json::object();
            size_t n = 0;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // The first 100 fields are copied; the 101st is replaced by a single "…" entry
                // that tells the reader more existed. Arrays are shortened to 100 items without
                // such an entry.
                if (n++ == MAX_ENTRIES) {
                    out["…"] = MORE_FIELDS;
                    break;
                }
                out[it.key()] = is_secret_key(it.key()) ? Json(MASK) : scrub(it.value(), depth + 1);
            }
            return out;
        }
        case Json::value_t::array: {
            Json out = Json::array();
            for (size_t i = 0; i < value.size() && i < MAX_ENTRIES; ++i)
                out.push_back(scrub(value[i], depth + 1));
            return out;
        }
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return is_secret_text(text) ? std::string(MASK) : cut(text);
        }
        case Json::value_t::null:
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value;
        default:
            // Reached by the JSON library's remaining kinds, such as binary data, which are sent
            // as their type name in brackets.
            return fmt::format("[{}]", value.type_name());
    }
}

// Clang is tested first because it also defines __GNUC__. The language year comes from the middle
// digits of __cplusplus: 202002 / 100 is 2020, and 2020 % 100 is 20.
std::string runtime_version() {
#if defined(__clang__)
    std::string compiler = fmt::format("clang {}", __clang_version__);
#elif defined(__GNUC__)
    std::string compiler = fmt::format("g++ {}", __VERSION__);
#elif defined(_MSC_VER)
    std::string compiler = fmt::format("MSVC {}", _MSC_VER);
#else
    std::string compiler = "C++";
#endif
    return fmt::format("C++{} {}, Qt {}", __cplusplus / 100 % 100, compiler, qVersion());
}

}  // namespace kestrel::maintenance::velmo_vigil
