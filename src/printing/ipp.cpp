// IPP/1.1 wire format (RFC 8010), the operations built on it, and the media keyword of a paper.
// The HTTP side is in ipp_transport.cpp.
#include "printing/ipp.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/fsutil.h"
#include "app/logging.h"
#include "printing/gdi_settings.h"

namespace kestrel::printing {

// candidate_uris keeps this order and find_printer stops at the first path that works, so the
// order decides which URI is chosen for a printer that answers on several.
const std::vector<std::string> COMMON_PATHS = {"/ipp/print", "/ipp", "/ipp/printer", "/printers/print", "/"};

const std::vector<std::pair<int, std::string>> PRINTER_STATES = {
    {3, "idle"}, {4, "processing"}, {5, "stopped"}};

const std::vector<std::pair<int, std::string>> JOB_STATES = {
    {3, "pending"},  {4, "held"},    {5, "processing"}, {6, "stopped"},
    {7, "canceled"}, {8, "aborted"}, {9, "completed"}};

// Keys must be upper case because media_keyword upper-cases its input before comparing. The names
// are the same as in WIN_PAPER; a paper added only there would not be found by name here.
const std::vector<std::pair<std::string, std::string>> MEDIA = {
    {"A3", "iso_a3_297x420mm"}, {"A4", "iso_a4_210x297mm"},       {"A5", "iso_a5_148x210mm"},
    {"A6", "iso_a6_105x148mm"}, {"LETTER", "na_letter_8.5x11in"}, {"LEGAL", "na_legal_8.5x14in"},
};

namespace {

constexpr std::string_view USER_NAME = "kestrel";
// One id serves every request: each answer comes back on the HTTP exchange of its own request, and
// _parse skips the id instead of matching it.
constexpr std::uint32_t REQUEST_ID = 1;
constexpr std::uint16_t FIRST_ERROR_STATUS = 0x0400;  // client-error and above (RFC 8011 section B.1)

app::Logger& log() {
    return app::logger("kestrel.ipp");
}

// High byte first, as IPP requires: 0x0102 becomes the bytes 01 02.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The caller must have checked that two bytes exist at `at`. The casts to unsigned char keep bytes
// from 0x80 up from being sign-extended into the result.
std::uint16_t get16(std::string_view data, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                      static_cast<unsigned char>(data[at + 1]));
}

// Needs four readable bytes at `at`. The bits are gathered unsigned and reinterpreted as signed at
// the end, so FF FF FF FE reads as -2.
std::int32_t get32(std::string_view data, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return static_cast<std::int32_t>(v);
}

std::string hex_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Iterating as unsigned char keeps c >> 4 within 0 to 15, a valid index into digits; 0x1F
    // becomes "1f".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// Lengths travel in two bytes, so 65535 is the longest that fits. Without this check the cast in
// _attr would cut the length short and the receiver would lose its place in the request.
void check_length(std::size_t length, std::string_view name) {
    if (length > std::numeric_limits<std::uint16_t>::max())
        throw IppError(fmt::format("IPP атрибутът {} е твърде дълъг", name));
}

// Value decoding by tag (RFC 8010 section 3.9); anything not read as a number is text or hex.
IppValue decode_value(std::uint8_t tag, std::string_view bytes) {
    // A number of an unexpected size is not an error: it falls through to the text or hex cases
    // below. Callers that look for an integer then find a string and treat the value as absent.
    if ((tag == INTEGER || tag == ENUM) && bytes.size() == 4) return get32(bytes, 0);
    if (tag == BOOLEAN && bytes.size() == 1) return bytes[0] != 0;
    if (tag == RANGE && bytes.size() == 8) return IppRange{get32(bytes, 0), get32(bytes, 4)};
    // This range includes RANGE (0x33), so a range that is not 8 bytes long ends up here as hex.
    if (tag >= 0x30 && tag <= 0x3F) return hex_text(bytes);
    return app::repair_utf8(bytes);
}

// Renders a value the way Python prints it, so a list of texts stays unambiguous in one line. With
// `quoted` the text it's becomes 'it\'s'; without it text is returned as it is. Numbers, booleans
// and ranges ignore `quoted`.
std::string python_repr(const IppValue& v, bool quoted) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                return x ? "True" : "False";
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                return std::to_string(x);
            } else if constexpr (std::is_same_v<T, IppRange>) {
                return fmt::format("({}, {})", x.first, x.second);
            } else {
                if (!quoted) return x;
                std::string out = "'";
                for (char c : x) {
                    if (c == '\\' || c == '\'') out += '\\';
                    out += c;
                }
                return out + "'";
            }
        },
        v);
}

// Null when the attribute is missing or its first value is not text. The pointer refers into
// `attrs`, so it is valid only as long as that map lives and is not appended to.
const std::string* first_text(const IppAttributes& attrs, std::string_view name) {
    auto* values = attrs.find(name);
    if (!values || values->empty()) return nullptr;
    return std::get_if<std::string>(&values->front());
}

// Integers and enums both decode to int32 and are accepted; a boolean or text in first place
// counts as absent, and later values are not looked at.
std::optional<std::int32_t> first_int(const IppAttributes& attrs, std::string_view name) {
    auto* values = attrs.find(name);
    if (!values || values->empty()) return std::nullopt;
    if (auto* i = std::get_if<std::int32_t>(&values->front())) return *i;
    return std::nullopt;
}

// The text values of an attribute without "" and "none" (state reasons).
std::vector<std::string> reason_list(const IppAttributes& attrs, std::string_view name) {
    std::vector<std::string> out;
    // Values that are not text are skipped, and a missing attribute gives an empty list, the same
    // result as a printer that reports only "none".
    if (auto* values = attrs.find(name))
        for (auto& v : *values)
            if (auto* s = std::get_if<std::string>(&v); s && !s->empty() && *s != "none") out.push_back(*s);
    return out;
}

std::string lookup_state(const std::vector<std::pair<int, std::string>>& table, int value) {
    for (auto& [k, text] : table)
        if (k == value) return text;
    return "unknown";
}

void check_status(const IppResponse& response) {
    if (response.status >= FIRST_ERROR_STATUS)
        throw IppError(fmt::format("IPP статус 0x{:04x}", response.status));
}

// Goes into the operation group, which _request starts with charset, language and printer-uri.
// get_job_attributes builds its own list instead, because its user name can vary.
std::vector<IppAttr> user_attrs() {
    return {{NAME, "requesting-user-name", std::string(USER_NAME)}};
}

// The first characters of a printer's text, invalid UTF-8 replaced first.
std::string first_chars(std::string_view text, std::size_t count) {
    return app::first_chars(app::repair_utf8(text), count);
}

}  // namespace

// ---- Attribute map ----

void IppAttributes::append(const std::string& name, IppValue value) {
    // The index stores the position the new entry is about to take, so it must be read before
    // entries_ grows. Entries are not removed or reordered, which keeps stored positions valid. A
    // name seen before keeps its first place and gains one more value.
    auto [it, inserted] = index_.try_emplace(name, entries_.size());
    if (inserted) entries_.emplace_back(name, std::vector<IppValue>{});
    entries_[it->second].second.push_back(std::move(value));
}

// The pointer leads into entries_; a later append may reallocate that vector and leave the pointer
// dangling.
const std::vector<IppValue>* IppAttributes::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// ---- Wire format ----

std::string _attr(std::uint8_t tag, std::string_view name, const IppValue& value) {
    std::string bytes;
    // RANGE and BOOLEAN are chosen by tag because their layout differs. The other tags follow the
    // kind of the value: an integer becomes four bytes, text its own bytes. A bool under a tag
    // other than BOOLEAN therefore reaches the final throw.
    if (tag == RANGE) {
        auto* range = std::get_if<IppRange>(&value);
        if (!range) throw std::invalid_argument("rangeOfInteger needs a pair of integers");
        put32(bytes, static_cast<std::uint32_t>(range->first));
        put32(bytes, static_cast<std::uint32_t>(range->second));
    } else if (tag == BOOLEAN) {
        if (auto* b = std::get_if<bool>(&value)) {
            bytes += static_cast<char>(*b ? 1 : 0);
        } else if (auto* i = std::get_if<std::int32_t>(&value)) {
            bytes += static_cast<char>(*i ? 1 : 0);
        } else {
            throw std::invalid_argument("boolean needs a truth value");
        }
    } else if (auto* i = std::get_if<std::int32_t>(&value)) {
        put32(bytes, static_cast<std::uint32_t>(*i));
    } else if (auto* s = std::get_if<std::string>(&value)) {
        // Invalid UTF-8 is replaced before the length is checked, since the replacement can change
        // the number of bytes.
        bytes = app::repair_utf8(*s);
    } else {
        throw std::invalid_argument("value of the wrong kind for its tag");
    }
    check_length(name.size(), name);
    check_length(bytes.size(), name);
    std::string out;
    // Five bytes of framing: one for the tag and two for each length. INTEGER "copies" with value
    // 2 takes 5 + 6 + 4 = 15 bytes.
    out.reserve(5 + name.size() + bytes.size());
    out += static_cast<char>(tag);
    put16(out, static_cast<std::uint16_t>(name.size()));
    out += name;
    put16(out, static_cast<std::uint16_t>(bytes.size()));
    out += bytes;
    return out;
}

std::string _request(std::uint16_t operation, std::string_view uri,
                     const std::vector<IppAttr>& operation_attrs, const std::vector<IppAttr>& job_attrs) {
    std::string out = {0x01, 0x01};  // version 1.1
    put16(out, operation);
    put32(out, REQUEST_ID);
    out += static_cast<char>(OPERATION_TAG);
    // IPP fixes the start of this group: charset first, natural language second. The target URI
    // follows, and the caller's attributes come after it, so a job-id lands behind printer-uri.
    out += _attr(CHARSET, "attributes-charset", std::string("utf-8"));
    out += _attr(LANGUAGE, "attributes-natural-language", std::string("en"));
    out += _attr(URI, "printer-uri", std::string(uri));
    for (auto& a : operation_attrs) out += _attr(a.tag, a.name, a.value);
    // With no job attributes the group tag is left out too, so queries carry no empty job group.
    if (!job_attrs.empty()) {
        out += static_cast<char>(JOB_TAG);
        for (auto& a : job_attrs) out += _attr(a.tag, a.name, a.value);
    }
    out += static_cast<char>(END_TAG);
    return out;
}

IppResponse _parse(std::string_view data) {
    // The fixed header is 8 bytes: version (0 to 1), status (2 to 3) and request id (4 to 7).
    // Attributes start at 8, and only the status is used from the header.
    if (data.size() < 8) throw IppError("Празен отговор от принтера");
    IppResponse response;
    response.status = get16(data, 2);
    std::size_t pos = 8;
    // A two-byte length and that many bytes: the attribute's name, then its value.
    auto read_field = [&] {
        auto cut_short = [] { return IppDecodeError("Отговорът на принтера е прекъснат насред атрибут"); };
        // pos never passes data.size(), so the subtraction cannot wrap. Comparing what is left
        // with what is needed guards get16 and substr against reading beyond the input.
        if (data.size() - pos < 2) throw cut_short();
        const std::size_t length = get16(data, pos);
        pos += 2;
        if (data.size() - pos < length) throw cut_short();
        std::string_view field = data.substr(pos, length);
        pos += length;
        return field;
    };
    std::optional<std::string> current;
    while (pos < data.size()) {
        auto tag = static_cast<std::uint8_t>(data[pos++]);
        // Must come before the delimiter test, because END_TAG is itself below 0x10. Whatever
        // follows the end tag is ignored, and input that stops after a complete attribute without
        // an end tag is accepted.
        if (tag == END_TAG) break;
        if (tag < 0x10) continue;  // a group delimiter: groups are not kept apart
        std::string_view name = read_field();
        std::string_view value = read_field();
        // An empty name is one more value of the attribute before it (RFC 8010 section 3.1.5).
        if (!name.empty()) current = app::repair_utf8(name);
        // A nameless value before any named attribute belongs to nothing and is dropped. Both
        // fields are read by then, so pos already stands at the next tag.
        if (!current) continue;
        // Attributes of the same name from different groups collect under one entry; get_job_ids
        // relies on this.
        response.attributes.append(*current, decode_value(tag, value));
    }
    return response;
}

std::string printer_state_text(int value) {
    return lookup_state(PRINTER_STATES, value);
}
std::string job_state_text(int value) {
    return lookup_state(JOB_STATES, value);
}

// ---- Operations ----

std::vector<std::string> candidate_uris(const std::string& host, int port) {
    std::vector<std::string> out;
    for (auto& path : COMMON_PATHS) out.push_back(fmt::format("ipp://{}:{}{}", host, port, path));
    return out;
}

// Throws IppError for an error status, which find_printer takes as "not this path". A good answer
// without the attribute gives an empty list, not an error.
std::vector<std::string> get_formats(const std::string& uri) {
    auto attrs = user_attrs();
    attrs.push_back({KEYWORD, "requested-attributes", std::string("document-format-supported")});
    auto response = _post(uri, _request(GET_PRINTER_ATTRIBUTES, uri, attrs), {}, QUERY_TIMEOUT);
    check_status(response);
    std::vector<std::string> formats;
    if (auto* values = response.attributes.find("document-format-supported"))
        for (auto& v : *values)
            if (auto* s = std::get_if<std::string>(&v)) formats.push_back(*s);
    return formats;
}

std::optional<std::pair<std::string, std::vector<std::string>>> find_printer(const std::string& host) {
    // One short connection test first, so a host that does not listen costs a single time-out
    // instead of one per candidate path.
    if (!port_open(host, 631, PORT_TIMEOUT)) return std::nullopt;
    for (auto& uri : candidate_uris(host, 631)) {
        try {
            // An answer with an empty format list still counts as found. Only IppError moves on to
            // the next path; an IppDecodeError leaves the loop and reaches the caller.
            return std::make_pair(uri, get_formats(uri));
        } catch (const IppError&) {
            // not this path; try the next one
        }
    }
    return std::nullopt;
}

IppPrinterState get_printer_status(const std::string& uri) {
    static const char* const asked[] = {
        "printer-state",         "printer-state-reasons", "printer-is-accepting-jobs",
        "printer-state-message", "marker-names",          "marker-levels",
        "marker-colors",         "marker-types",          "queued-job-count"};
    auto attrs = user_attrs();
    bool first = true;
    for (const char* name : asked) {
        // Only the first keyword carries the attribute name. The empty names that follow mark
        // further values of it, so these keywords form one attribute and must stay next to each
        // other.
        attrs.push_back({KEYWORD, first ? "requested-attributes" : "", std::string(name)});
        first = false;
    }
    auto response = _post(uri, _request(GET_PRINTER_ATTRIBUTES, uri, attrs), {}, QUERY_TIMEOUT);
    check_status(response);
    const auto& a = response.attributes;

    IppPrinterState st;
    // Whatever the printer leaves out, or sends as another type, keeps the default of
    // IppPrinterState: state "unknown", accepting true, an empty message and nothing queued.
    if (auto state = first_int(a, "printer-state")) st.state = printer_state_text(*state);
    st.reasons = reason_list(a, "printer-state-reasons");
    if (auto* values = a.find("printer-is-accepting-jobs"); values && !values->empty())
        if (auto* b = std::get_if<bool>(&values->front())) st.accepting = *b;
    if (auto* message = first_text(a, "printer-state-message")) st.message = *message;
    st.queued = first_int(a, "queued-job-count").value_or(0);

    // The i-th name pairs with the i-th level and the i-th colour.
    const auto* names = a.find("marker-names");
    const auto* levels = a.find("marker-levels");
    const auto* colors = a.find("marker-colors");
    if (names) {
        for (std::size_t i = 0; i < names->size(); ++i) {
            Marker m;
            // Names set the number of markers. Rendering through python_repr gives a name even
            // when the value is not text.
            m.name = python_repr((*names)[i], false);
            // The level and colour lists may be shorter than the names. A marker without a
            // matching entry keeps its default, and so does one whose entry has another type.
            if (levels && i < levels->size())
                if (auto* level = std::get_if<std::int32_t>(&(*levels)[i])) m.level = *level;
            if (colors && i < colors->size())
                if (auto* color = std::get_if<std::string>(&(*colors)[i])) m.color = *color;
            st.markers.push_back(std::move(m));
        }
    }
    return st;
}

std::vector<IppAttr> _print_job_attributes(const PrintOptions* options, std::string_view document_format) {
    PrintOptions none;
    // Null options behave like a default PrintOptions, so the rest needs no null checks.
    const PrintOptions& o = options ? *options : none;
    std::vector<IppAttr> job;
    // Layout settings only mean something to a printer that lays out the PDF itself.
    if (document_format == "application/pdf") {
        // In IPP 3 is portrait and 4 is landscape; any orientation other than "horizontal" sends
        // 3.
        job.push_back({ENUM, "orientation-requested", o.orientation == "horizontal" ? 4 : 3});
        // The chain ends in "fit", so an unrecognised scale is sent as that too.
        std::string scaling = o.scale == "none"     ? "none"
                              : o.scale == "fill"   ? "fill"
                              : o.scale == "shrink" ? "auto-fit"
                                                    : "fit";
        job.push_back({KEYWORD, "print-scaling", scaling});
        if (auto media = media_keyword(o.paper)) job.push_back({KEYWORD, "media", *media});
        bool first = true;
        // Ranges form one attribute: the first is named and the rest have an empty name. Two
        // ranges, 1 to 3 and 5 to 5, give "page-ranges" (1, 3) and a nameless (5, 5). With no
        // ranges the attribute is not sent at all.
        for (auto [from, to] : parse_ranges(o.pages)) {
            job.push_back({RANGE, first ? "page-ranges" : "", IppRange{from, to}});
            first = false;
        }
        if (o.duplex) {
            if (*o.duplex == "long") job.push_back({KEYWORD, "sides", std::string("two-sided-long-edge")});
            if (*o.duplex == "short") job.push_back({KEYWORD, "sides", std::string("two-sided-short-edge")});
            if (*o.duplex == "none") job.push_back({KEYWORD, "sides", std::string("one-sided")});
        }
        if (o.color) {
            if (*o.color == "mono") job.push_back({KEYWORD, "print-color-mode", std::string("monochrome")});
            if (*o.color == "color") job.push_back({KEYWORD, "print-color-mode", std::string("color")});
        }
    }
    // Sent for every document format, unlike the layout settings. One copy is left out, so a plain
    // non-PDF job has no job attributes and print_document does not try it twice.
    if (o.copies > 1) job.push_back({INTEGER, "copies", o.copies});
    return job;
}

std::optional<int> print_document(const std::string& uri, const IppDocument& document,
                                  const std::string& job_name, const std::string& document_format,
                                  const PrintOptions* options, std::chrono::milliseconds timeout) {
    auto attrs = user_attrs();
    attrs.push_back({NAME, "job-name", first_chars(job_name, 200)});
    attrs.push_back({MIME, "document-format", document_format});
    auto job = _print_job_attributes(options, document_format);

    auto response = _post(uri, _request(PRINT_JOB, uri, attrs, job), document, timeout);
    // Any error status leads here, not just one about attributes. A job with duplex and 3 copies
    // is sent again with copies=3 alone; a job without copies goes again with no job group. The
    // printer then applies its own defaults to what was dropped.
    if (response.status >= FIRST_ERROR_STATUS && !job.empty()) {
        // Many printers refuse a job over one setting they do not know; copies alone is the safe subset.
        log().debug("IPP отказ 0x{:04x} с настройките — опитвам без тях", response.status);
        std::vector<IppAttr> copies;
        for (auto& a : job)
            if (a.name == "copies") copies.push_back(a);
        response = _post(uri, _request(PRINT_JOB, uri, attrs, copies), document, timeout);
    }
    // Judges whichever answer came last: the first one, or the one from the second attempt.
    if (response.status >= FIRST_ERROR_STATUS)
        throw IppError(fmt::format("Принтерът отказа заявката (IPP статус 0x{:04x})", response.status));
    // A missing job-id is not a failure: the printer accepted the job but it cannot be followed by
    // id.
    return first_int(response.attributes, "job-id");
}

IppJobState get_job_state(const std::string& uri, int job_id, bool printer_message) {
    // A job is addressed by the printer's URI together with its id, so job-id has to follow the
    // printer-uri that _request writes.
    std::vector<IppAttr> attrs = {{INTEGER, "job-id", job_id}};
    for (auto& a : user_attrs()) attrs.push_back(a);
    attrs.push_back({KEYWORD, "requested-attributes", std::string("job-state")});
    attrs.push_back({KEYWORD, "", std::string("job-state-reasons")});
    attrs.push_back({KEYWORD, "", std::string("job-state-message")});
    if (printer_message) attrs.push_back({KEYWORD, "", std::string("job-printer-state-message")});
    auto response = _post(uri, _request(GET_JOB_ATTRIBUTES, uri, attrs), {}, JOB_TIMEOUT);
    check_status(response);
    IppJobState st;
    if (auto state = first_int(response.attributes, "job-state")) st.state = job_state_text(*state);
    st.reasons = reason_list(response.attributes, "job-state-reasons");
    if (auto* message = first_text(response.attributes, "job-state-message")) st.message = *message;
    if (auto* message = first_text(response.attributes, "job-printer-state-message"))
        st.printer_message = *message;
    return st;
}

bool cancel_job(const std::string& uri, int job_id) {
    std::vector<IppAttr> attrs = {{INTEGER, "job-id", job_id}};
    for (auto& a : user_attrs()) attrs.push_back(a);
    auto response = _post(uri, _request(CANCEL_JOB, uri, attrs), {}, JOB_TIMEOUT);
    // A refusal, such as for a job that has already finished, is reported as false instead of
    // thrown. Exceptions from _post still pass through.
    return response.status < FIRST_ERROR_STATUS;
}

IppAttributes get_job_attributes(const std::string& uri, int job_id, const std::vector<std::string>& names,
                                 const std::string& user) {
    std::vector<IppAttr> attrs = {
        {INTEGER, "job-id", job_id},
        {NAME, "requesting-user-name", user.empty() ? std::string(USER_NAME) : user}};
    // An empty `names` sends no requested-attributes at all, which leaves the choice of attributes
    // to the printer.
    for (std::size_t i = 0; i < names.size(); ++i)
        attrs.push_back({KEYWORD, i == 0 ? "requested-attributes" : "", names[i]});
    auto response = _post(uri, _request(GET_JOB_ATTRIBUTES, uri, attrs), {}, JOB_TIMEOUT);
    check_status(response);
    // response.attributes is a member of a local, which a return does not move by itself; without
    // std::move the whole map would be copied.
    return std::move(response.attributes);
}

std::vector<int> get_job_ids(const std::string& uri, const std::string& which) {
    auto attrs = user_attrs();
    attrs.push_back({KEYWORD, "which-jobs", which});
    attrs.push_back({KEYWORD, "requested-attributes", std::string("job-id")});
    auto response = _post(uri, _request(GET_JOBS, uri, attrs), {}, JOB_TIMEOUT);
    check_status(response);
    // Groups are not kept, but every job group holds its own job-id once: the values are the jobs.
    std::vector<int> ids;
    // No jobs means no job-id attribute, and the result is then an empty list.
    if (auto* values = response.attributes.find("job-id"))
        for (auto& v : *values)
            if (auto* id = std::get_if<std::int32_t>(&v)) ids.push_back(*id);
    return ids;
}

// ---- Logging of answers ----

std::string _describe_attributes(const IppAttributes& attributes) {
    std::string out;
    std::size_t shown = 0;
    for (auto& [name, values] : attributes.entries()) {
        // The test uses the count before the increment, so 14 attributes are written and the
        // fifteenth ends the loop.
        if (shown++ == 14) break;
        if (!out.empty()) out += ", ";
        out += name + "=";
        if (values.size() == 1) {
            // A single value stands bare and several go in brackets with text quoted: copies=2,
            // but sides=['a', 'b'].
            out += python_repr(values.front(), false);
        } else {
            out += "[";
            for (std::size_t i = 0; i < values.size(); ++i)
                out += (i ? ", " : "") + python_repr(values[i], true);
            out += "]";
        }
    }
    return out;
}

// ---- Media keyword ----

std::optional<std::string> media_keyword(std::optional<std::string_view> paper) {
    if (!paper || paper->empty()) return std::nullopt;
    // Known names win over sizes: " a4 " becomes "A4" and yields iso_a4_210x297mm without reaching
    // parse_size_mm.
    std::string key = upper_ascii(app::trim(*paper));
    for (auto& [name, keyword] : MEDIA)
        if (name == key) return keyword;
    if (auto size = parse_size_mm(paper)) {
        // {:g} drops trailing zeros, so 100 by 62.5 gives custom_100x62.5mm_100x62.5mm. The
        // dimensions appear twice because the first set serves as the name and the second as the
        // size.
        std::string dims = fmt::format("{:g}x{:g}mm", size->first, size->second);
        return fmt::format("custom_{}_{}", dims, dims);
    }
    return std::nullopt;
}

}  // namespace kestrel::printing
