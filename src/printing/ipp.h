#pragma once
// The program's own IPP/1.1 client: it encodes requests and decodes responses itself (RFC 8010) and
// carries them over HTTP POST with libcurl (RFC 8010 section 4). It asks printers and CUPS what they
// accept and what state they are in, sends jobs, follows and cancels them.
//
// Errors: IppError carries the text a person reads. A usable answer that ends inside an attribute raises
// IppDecodeError instead, which callers that catch only IppError let pass.
//
// Thread safety: no shared state; any number of threads may call at once. Every operation blocks for at
// most its time-out (for connecting and for each wait for data) times the number of URLs tried. Never
// call from the server's event loop.
#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "printing/page_text.h"
#include "printing/records.h"

namespace kestrel::printing {

// Operation ids (RFC 8011 section 5.4.15).
inline constexpr std::uint16_t PRINT_JOB = 0x0002;
inline constexpr std::uint16_t CANCEL_JOB = 0x0008;
inline constexpr std::uint16_t GET_JOB_ATTRIBUTES = 0x0009;
inline constexpr std::uint16_t GET_JOBS = 0x000A;
inline constexpr std::uint16_t GET_PRINTER_ATTRIBUTES = 0x000B;

// Delimiter tags (RFC 8010 section 3.5.1).
inline constexpr std::uint8_t OPERATION_TAG = 0x01;
inline constexpr std::uint8_t JOB_TAG = 0x02;
inline constexpr std::uint8_t END_TAG = 0x03;

// Value tags the encoder writes (RFC 8010 section 3.5.2).
inline constexpr std::uint8_t INTEGER = 0x21;
inline constexpr std::uint8_t BOOLEAN = 0x22;
inline constexpr std::uint8_t ENUM = 0x23;
inline constexpr std::uint8_t RANGE = 0x33;
inline constexpr std::uint8_t NAME = 0x42;
inline constexpr std::uint8_t KEYWORD = 0x44;
inline constexpr std::uint8_t URI = 0x45;
inline constexpr std::uint8_t CHARSET = 0x47;
inline constexpr std::uint8_t LANGUAGE = 0x48;
inline constexpr std::uint8_t MIME = 0x49;

// Time-outs of the operations (each applies to connecting and to each wait for data).
inline constexpr std::chrono::milliseconds PORT_TIMEOUT{1500};
inline constexpr std::chrono::milliseconds QUERY_TIMEOUT{3000};  // printer attributes
inline constexpr std::chrono::milliseconds JOB_TIMEOUT{5000};    // job attributes, cancel
inline constexpr std::chrono::milliseconds PRINT_TIMEOUT{120'000};

// The most a printer may answer; a larger answer is treated as a transport failure.
inline constexpr std::size_t MAX_ANSWER_BYTES = 8 * 1024 * 1024;

// Resource paths tried on a printer whose IPP path is not known yet, in order.
extern const std::vector<std::string> COMMON_PATHS;
// printer-state enum to text; anything else is "unknown".
extern const std::vector<std::pair<int, std::string>> PRINTER_STATES;
// job-state enum to text; anything else is "unknown".
extern const std::vector<std::pair<int, std::string>> JOB_STATES;
// Paper name (upper case) to IPP media keyword.
extern const std::vector<std::pair<std::string, std::string>> MEDIA;

class IppError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A usable answer that ends inside an attribute.
class IppDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using IppRange = std::pair<std::int32_t, std::int32_t>;
// One decoded or encoded value: integer or enum, boolean, rangeOfInteger, or text.
using IppValue = std::variant<std::int32_t, bool, IppRange, std::string>;

// An attribute to send; an empty name marks an additional value of the attribute before it.
struct IppAttr {
    std::uint8_t tag;
    std::string name;
    IppValue value;
};

// Attribute name to its values, in the order names first appear; groups are not kept.
class IppAttributes {
  public:
    using Entry = std::pair<std::string, std::vector<IppValue>>;
    void append(const std::string& name, IppValue value);
    // The values of that name, or null when it never appeared.
    const std::vector<IppValue>* find(std::string_view name) const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

  private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct IppResponse {
    std::uint16_t status = 0;  // the status code of a response (the operation id of a request)
    IppAttributes attributes;
};

// What a printer says about itself (get_printer_status).
struct IppPrinterState {
    std::string state = "unknown";
    std::vector<std::string> reasons;
    bool accepting = true;
    std::string message;
    int queued = 0;
    std::vector<Marker> markers;
};

// What a printer says about one job (get_job_state).
struct IppJobState {
    std::string state = "unknown";
    std::vector<std::string> reasons;
    std::string message;
    // CUPS: the last message of the backend that sent the job on (job-printer-state-message).
    std::string printer_message;
};

// ---- Wire format (RFC 8010 sections 3.1 to 3.9) ----

// One attribute: tag, name length, name, value length, value. Throws IppError for a name or value
// longer than the 2-byte length allows, std::invalid_argument for a value of the wrong kind for its tag.
std::string _attr(std::uint8_t tag, std::string_view name, const IppValue& value);
// A whole request with request id 1: the fixed three operation attributes, the further ones, the job
// group when there are job attributes, and the end tag.
std::string _request(std::uint16_t operation, std::string_view uri,
                     const std::vector<IppAttr>& operation_attrs = {},
                     const std::vector<IppAttr>& job_attrs = {});
// Decodes a response (or a request: its operation id lands in `status`). Never reads past the input.
IppResponse _parse(std::string_view data);

// The debug rendering of an answer: its first 14 attributes as name=value, joined by ", ".
std::string _describe_attributes(const IppAttributes& attributes);

// Text of a printer-state or job-state enum.
std::string printer_state_text(int value);
std::string job_state_text(int value);

// ---- Transport (RFC 8010 section 4) ----

// The HTTP URLs tried for an IPP URI, in order.
std::vector<std::string> _http_urls(std::string_view uri);
// The document of a request: bytes in memory, or an open file of a known size that is read a piece at a
// time as it is sent (a job file is never held whole).
struct IppDocument {
    std::string_view bytes;
    std::istream* file = nullptr;
    std::uint64_t file_size = 0;

    IppDocument() = default;
    IppDocument(std::string_view in_memory) : bytes(in_memory) {}
    IppDocument(const std::string& in_memory) : bytes(in_memory) {}
    IppDocument(const char* in_memory) : bytes(in_memory) {}
    IppDocument(std::istream& open_file, std::uint64_t size) : file(&open_file), file_size(size) {}
    std::uint64_t size() const { return file ? file_size : bytes.size(); }
};

// Posts head + document to each URL in turn and returns the first usable answer, decoded. A file that
// can no longer be read while it is sent ends the request with IppError at once.
IppResponse _post(std::string_view uri, std::string_view head, const IppDocument& document,
                  std::chrono::milliseconds timeout);

// ---- Operations ----

bool port_open(const std::string& host, int port = 631, std::chrono::milliseconds timeout = PORT_TIMEOUT);
std::vector<std::string> candidate_uris(const std::string& host, int port = 631);
std::vector<std::string> get_formats(const std::string& uri);
// The first candidate URI of the host that answers, with its formats; none when no URI answers.
std::optional<std::pair<std::string, std::vector<std::string>>> find_printer(const std::string& host);
IppPrinterState get_printer_status(const std::string& uri);
// Print-Job; the printer's job id, or none when it sent none.
std::optional<int> print_document(const std::string& uri, const IppDocument& document,
                                  const std::string& job_name = "Kestrel",
                                  const std::string& document_format = "application/pdf",
                                  const PrintOptions* options = nullptr,
                                  std::chrono::milliseconds timeout = PRINT_TIMEOUT);
// With `printer_message` (CUPS queues) it also asks for job-printer-state-message.
IppJobState get_job_state(const std::string& uri, int job_id, bool printer_message = false);
// True when the printer accepted the cancel.
bool cancel_job(const std::string& uri, int job_id);
// Get-Job-Attributes asking for `names`: the whole answer. Raises IppError for an error status. `user`
// (default "kestrel") is the requesting-user-name: CUPS shows a job's name only to its owner.
IppAttributes get_job_attributes(const std::string& uri, int job_id, const std::vector<std::string>& names,
                                 const std::string& user = "");
// Get-Jobs for the printer's jobs of one which-jobs kind ("completed": completed, canceled or aborted;
// "not-completed": the others): their ids, in the order the printer lists them. Raises IppError for an
// error status.
std::vector<int> get_job_ids(const std::string& uri, const std::string& which);

// The job attributes Print-Job sends for these options and document format, in order.
std::vector<IppAttr> _print_job_attributes(const PrintOptions* options, std::string_view document_format);

// The IPP media keyword of a paper: a known name's keyword, or a custom size read by parse_size_mm.
std::optional<std::string> media_keyword(std::optional<std::string_view> paper);

}  // namespace kestrel::printing
