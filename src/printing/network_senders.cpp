// The senders that pass a file on unchanged (or wrapped in PJL): IPP Print-Job, a raw TCP stream to
// port 9100, and a RAW job through the Windows spooler.
#if defined(_WIN32) && !defined(NOGDI)
#define NOGDI  // Asio brings in <windows.h>, whose <wingdi.h> defines ERROR, a log level's name here
#endif
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/logging.h"
#include "printing/engine_limits.h"
#include "printing/gdi_engine.h"
#include "printing/gdi_settings.h"
#include "printing/ipp.h"
#include "printing/lp_engine.h"
#include "printing/network_engines.h"
#include "printing/spooler.h"

namespace kestrel::printing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// UEL, the Universal Exit Language command that opens and closes every PJL job.
constexpr std::string_view UEL = "\x1b%-12345X";

// One character per code point: ASCII stays, everything else (and each invalid byte) becomes "?".
// Control characters and the double quote also become "?" in the job name: a title is outside input,
// and a line break or quote in it would end the PJL line and let it inject commands of its own.
std::string pjl_ascii(std::string_view text, bool job_name) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xE  ? 3
                             : (c >> 3) == 0x1E ? 4
                                                : 1;
        bool valid = i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) length = 1;
        if (c < 0x80 && !(job_name && (c < 0x20 || c == 0x7F || c == '"')))
            out += static_cast<char>(c);
        else
            out += '?';
        i += length;
    }
    return out;
}

std::vector<std::string> pjl_lines(const PrintOptions& options, const std::string& title, int copies) {
    std::vector<std::string> lines;
    lines.push_back("@PJL JOB NAME=\"" + pjl_ascii(first_chars(title, 40), true) + "\"");
    lines.push_back(fmt::format("@PJL SET COPIES={}", copies));
    lines.push_back(std::string("@PJL SET ORIENTATION=") +
                    (options.orientation == "horizontal" ? "LANDSCAPE" : "PORTRAIT"));
    if (options.paper) {
        const std::string paper = upper_ascii(*options.paper);
        if (win_paper_code(paper)) lines.push_back("@PJL SET PAPER=" + paper);
    }
    if (options.duplex == "long" || options.duplex == "short") {
        lines.push_back("@PJL SET DUPLEX=ON");
        lines.push_back(std::string("@PJL SET BINDING=") +
                        (options.duplex == "long" ? "LONGEDGE" : "SHORTEDGE"));
    } else if (options.duplex == "none") {
        lines.push_back("@PJL SET DUPLEX=OFF");
    }
    if (options.color == "mono") lines.push_back("@PJL SET RENDERMODE=GRAYSCALE");
    return lines;
}

// Runs one asynchronous step on `io` for at most `limit`; a step still running then is stopped with
// `cancel` and reported as timed out.
template <class Start, class Cancel>
boost::system::error_code within(net::io_context& io, std::chrono::milliseconds limit, Start start,
                                 Cancel cancel) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec) { result = ec; });
    io.restart();
    io.run_for(limit);
    if (result) return *result;
    cancel();
    io.restart();
    io.run();
    return net::error::timed_out;
}

void send_stream(const std::string& host, int port, std::string_view payload) {
    if (port < 1 || port > 65535)
        throw std::runtime_error(fmt::format("Невалиден порт {} за {}", port, host));
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits::RAW9100_TIMEOUT);
    net::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;

    auto close_socket = [&] {
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    auto ec = within(
        io, limit,
        [&](auto done) {
            resolver.async_resolve(host, std::to_string(port),
                                   [&, done](boost::system::error_code e, auto results) {
                                       endpoints = results;
                                       done(e);
                                   });
        },
        [&] { resolver.cancel(); });
    if (!ec)
        ec = within(
            io, limit,
            [&](auto done) {
                net::async_connect(socket, endpoints,
                                   [done](boost::system::error_code e, const tcp::endpoint&) { done(e); });
            },
            close_socket);
    if (ec) throw std::runtime_error(fmt::format("Няма връзка с {}:{} ({})", host, port, ec.message()));

    // Each send has its own time-out, as a printer takes a large job in pieces at its own pace.
    constexpr std::size_t CHUNK = 64 * 1024;
    for (std::size_t at = 0; at < payload.size(); at += CHUNK) {
        auto piece = payload.substr(at, CHUNK);
        ec = within(
            io, limit,
            [&](auto done) {
                net::async_write(socket, net::buffer(piece.data(), piece.size()),
                                 [done](boost::system::error_code e, std::size_t) { done(e); });
            },
            close_socket);
        if (ec)
            throw std::runtime_error(
                fmt::format("Изпращането към {}:{} прекъсна ({})", host, port, ec.message()));
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

std::string read_job_file(const std::string& file) {
    auto data = app::read_file(app::u8path(file));
    if (!data) throw std::runtime_error("Файлът " + file + " не може да се прочете");
    return std::move(*data);
}

std::optional<int> _print_ipp(const std::string& file, const std::string& uri, const PrintOptions& options,
                              const std::string& title, bool raw) {
    const std::string data = read_job_file(file);
    return print_document(uri, data, title, raw ? "application/octet-stream" : "application/pdf", &options,
                          PRINT_TIMEOUT);
}

std::string _raw9100_payload(const std::string& data, const PrintOptions& options, const std::string& title,
                             bool raw) {
    const int copies = std::max(options.copies, 1);
    std::string payload;
    if (raw) {
        payload.reserve(data.size() * static_cast<std::size_t>(copies));
        for (int i = 0; i < copies; ++i) payload += data;
        return payload;
    }
    std::string lines;
    for (const auto& line : pjl_lines(options, title, copies)) {
        if (!lines.empty()) lines += "\r\n";
        lines += line;
    }
    payload.reserve(data.size() + lines.size() + 80);
    payload += UEL;
    payload += "@PJL\r\n";
    payload += pjl_ascii(lines, false);
    payload += "\r\n@PJL ENTER LANGUAGE=PDF\r\n";
    payload += data;
    payload += UEL;
    payload += "@PJL EOJ\r\n";
    payload += UEL;
    return payload;
}

void _print_raw9100(const std::string& file, const std::string& host, std::optional<int> port,
                    const PrintOptions& options, const std::string& title, bool raw) {
    const std::string payload = _raw9100_payload(read_job_file(file), options, title, raw);
    const int target = port.value_or(9100);
    app::logger("kestrel").debug("9100 → {}:{}, {} байта", host, target, payload.size());
    send_stream(host, target, payload);
}

int _print_raw_windows(const std::string& file, const std::string& printer, int copies,
                       const std::string& title) {
    const std::string data = read_job_file(file);
    copies = std::max(copies, 1);
    auto sp = spooler();
    OpenedPrinter opened(*sp, printer);
    const int job_id = sp->start_doc_printer(opened.handle(), spool_document_name(title));
    try {
        sp->start_page_printer(opened.handle());
        for (int i = 0; i < copies; ++i) sp->write_printer(opened.handle(), data);
        sp->end_page_printer(opened.handle());
    } catch (...) {
        try {
            sp->end_doc_printer(opened.handle());
        } catch (...) {
            // the write failure is the one to report
        }
        throw;
    }
    sp->end_doc_printer(opened.handle());
    app::logger("kestrel").debug("RAW → {}: {} байта × {}, задача {}", printer, data.size(), copies, job_id);
    return job_id;
}

}  // namespace kestrel::printing
