// printer_network_info and probe_direct_pdf: what a printer's port says about its place on the network,
// and whether it answers over IPP with PDF among its formats.
#include <algorithm>
#include <charconv>
#include <regex>

#include "app/fsutil.h"
#include "app/logging.h"
#include "app/platform.h"
#include "printing/ipp.h"
#include "printing/network_engines.h"
#include "printing/spooler.h"

namespace kestrel::printing {

namespace {

const std::regex IPP_PORT(R"(^(ipps?)://([^/:]+)(?::(\d+))?(/.*)?$)");
const std::regex SOCKET_PORT(R"(^socket://([^/:]+)(?::(\d+))?)");
const std::regex OTHER_URI(R"(^(?:https?|lpd)://([^/:]+))");
const std::regex HTTP_ANY_CASE(R"(^https?://([^/:]+))", std::regex::icase);
const std::regex WINDOWS_IP_PORT(R"(^(?:IP_)?(\d{1,3}(?:\.\d{1,3}){3})(?:_\d+)?$)");
const std::regex BARE_IPV4(R"(^\d{1,3}(?:\.\d{1,3}){3}$)");

// A port number as written; one too long for an int becomes 0, which the sender refuses.
int port_number(const std::string& digits) {
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// The standard TCP/IP port's registry entry; none when it is missing, unreadable or names no host.
std::optional<NetworkInfo> from_tcp_port(const std::string& port) {
    std::optional<TcpPortEntry> entry;
    try {
        entry = spooler()->read_tcp_port(port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!entry) return std::nullopt;
    std::string host = !entry->host_name.empty() ? entry->host_name : entry->ip_address;
    if (host.empty()) return std::nullopt;
    const int number = entry->port_number ? static_cast<int>(entry->port_number) : 9100;
    const std::uint32_t protocol = entry->protocol ? entry->protocol : 1;
    NetworkInfo info{host, std::nullopt, std::nullopt};
    if (protocol == 1) info.raw_port = number;  // 2 is LPR: not raw
    return info;
}

}  // namespace

NetworkInfo printer_network_info(const Printer& printer) {
    const std::string port = app::trim(printer.port);
    if (port.empty()) return {};
    std::smatch m;

    if (std::regex_match(port, m, IPP_PORT)) {
        const std::string path = m[4].matched ? m[4].str() : "/ipp/print";
        const std::string number = m[3].matched ? m[3].str() : "631";
        return {m[2].str(), m[1].str() + "://" + m[2].str() + ":" + number + path, std::nullopt};
    }
    if (std::regex_search(port, m, SOCKET_PORT)) {
        return {m[1].str(), std::nullopt, m[2].matched ? port_number(m[2].str()) : 9100};
    }
    if (std::regex_search(port, m, OTHER_URI)) return {m[1].str(), std::nullopt, std::nullopt};

    if (app::is_windows()) {
        if (std::regex_search(port, m, HTTP_ANY_CASE)) return {m[1].str(), std::nullopt, std::nullopt};
        if (auto info = from_tcp_port(port)) return *info;
        if (std::regex_match(port, m, WINDOWS_IP_PORT)) return {m[1].str(), std::nullopt, 9100};
    } else if (std::regex_match(port, BARE_IPV4)) {
        return {port, std::nullopt, std::nullopt};
    }
    return {};
}

std::optional<bool> takes_raw_data(const std::vector<std::string>& formats) {
    if (formats.empty()) return std::nullopt;
    // PDF, images and plain text are documents the printer lays out itself, and application/octet-stream
    // asks it to tell which of its formats a file is; anything else (PCL, PostScript, a label language)
    // is a printer language, taken as it comes.
    return std::any_of(formats.begin(), formats.end(), [](const std::string& format) {
        return format != "application/pdf" && format != "application/octet-stream" &&
               !format.starts_with("image/") && !format.starts_with("text/");
    });
}

std::optional<std::string> raw_data_refusal(const Printer& printer) {
    if (!printer.caps || printer.caps->raw_data != false) return std::nullopt;
    return "Принтерът приема само PDF — за RAW данни (ZPL, ESC/POS…) добавете опашка „raw“ за него";
}

Capability probe_direct_pdf(const Printer& printer) {
    const NetworkInfo info = printer_network_info(printer);
    Capability cap;
    cap.host = info.host;
    cap.raw_port = info.raw_port;
    cap.note = "Локален (USB) или неизвестен порт";
    if (!info.host) return cap;
    const std::string& host = *info.host;

    std::optional<std::pair<std::string, std::vector<std::string>>> found;
    try {
        if (info.uri)
            found = std::make_pair(*info.uri, get_formats(*info.uri));
        else
            found = find_printer(host);
    } catch (const IppError& e) {
        app::logger("kestrel").info("IPP проверка на {}: {}", host, e.what());
    }
    if (!found) {
        cap.note = host + ": няма IPP";
        return cap;
    }
    cap.ipp_uri = found->first;
    const auto& formats = found->second;
    cap.direct_pdf = std::find(formats.begin(), formats.end(), "application/pdf") != formats.end();
    cap.raw_data = takes_raw_data(formats);
    cap.note = host + (*cap.direct_pdf ? ": приема PDF" : ": IPP без PDF");
    return cap;
}

}  // namespace kestrel::printing
