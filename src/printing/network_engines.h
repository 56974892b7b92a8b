#pragma once
// Where a printer lives on the network, whether it takes PDF directly, and the three ways of sending a
// file without rendering it: Print-Job over IPP, a raw TCP stream to port 9100, a raw spooler job.
//
// Errors: the senders raise when the job was not sent (IppError, SpoolerError, std::runtime_error with
// the user's text); a file that cannot be read raises before anything is sent. No shared state;
// everything blocks and runs on probe threads and print workers.
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "printing/records.h"

namespace kestrel::printing {

// Network info record: every field may be absent; no host means the printer is not on the network.
struct NetworkInfo {
    std::optional<std::string> host;
    std::optional<std::string> uri;  // only when the port itself is an IPP URI
    std::optional<int> raw_port;     // none when the port is known not to be raw (or not known)
    bool operator==(const NetworkInfo&) const = default;
};

// Reads the printer's port: IPP, socket and other URIs; on Windows also any-case http(s), the standard
// TCP/IP port's registry entry and IP_-style port names; elsewhere a bare IPv4 device URI.
NetworkInfo printer_network_info(const Printer& printer);

// Asks the printer's host over IPP which formats it accepts. An IppError counts as no answer; any
// other failure (a malformed answer) is raised to the caller.
Capability probe_direct_pdf(const Printer& printer);
// From the formats a printer lists: whether it takes raw data (a printer language: anything but PDF,
// images, text and the auto-detecting application/octet-stream); none for an empty list.
std::optional<bool> takes_raw_data(const std::vector<std::string>& formats);
// Why raw data must not be sent to this printer: its probed formats say it takes only documents. None
// when it may (or its formats are not known).
std::optional<std::string> raw_data_refusal(const Printer& printer);

// Print-Job with the whole file: "application/octet-stream" for raw data, else "application/pdf".
// The printer's job id, or none. Raises IppError.
std::optional<int> _print_ipp(const std::string& file, const std::string& uri, const PrintOptions& options,
                              const std::string& title, bool raw);

// The bytes sent to port 9100: raw data repeated `copies` times, or the PDF wrapped in PJL.
std::string _raw9100_payload(const std::string& data, const PrintOptions& options, const std::string& title,
                             bool raw);
// Sends the payload to host:port (9100 when none), the file read a piece at a time as it goes (never
// held whole), with a 15 s time-out for connecting and for the printer to take more. Raises on a
// refused, timed-out or broken connection, and SendStopped (tcp_send.h) when `stop` turned true before
// the printer had the whole job.
void _print_raw9100(const std::string& file, const std::string& host, std::optional<int> port,
                    const PrintOptions& options, const std::string& title, bool raw,
                    const std::function<bool()>& stop = {});

// A RAW spooler job with the file written `copies` times (at least once); the spooler's job id.
int _print_raw_windows(const std::string& file, const std::string& printer, int copies,
                       const std::string& title);

// A job's file, open for reading; std::runtime_error "Файлът {path} не може да се прочете" when it cannot
// be opened.
class JobFile {
  public:
    explicit JobFile(const std::string& path);
    std::istream& stream() { return stream_; }
    std::uint64_t size() const { return size_; }

  private:
    std::ifstream stream_;
    std::uint64_t size_ = 0;
};

}  // namespace kestrel::printing
