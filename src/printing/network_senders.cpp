// The senders that pass a file on unchanged (or wrapped in PJL): IPP Print-Job, a raw TCP stream to
// port 9100, and a RAW job through the Windows spooler.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/logging.h"
#include "printing/engine_limits.h"
#include "printing/gdi_settings.h"
#include "printing/ipp.h"
#include "printing/lp_engine.h"
#include "printing/network_engines.h"
#include "printing/spooler.h"
#include "printing/tcp_send.h"

namespace kestrel::printing {

namespace {

// The spooler gets the file a piece at a time: jobs reach tens of megabytes.
constexpr std::size_t SPOOL_PIECE = 1 << 20;

// One copy of the job's file into the open spooler document. An empty file is one empty write, as the
// spooler has always been given.
void write_job_file(Spooler& spooler, PrinterHandle printer, JobFile& job, const std::string& path) {
    std::istream& in = job.stream();
    in.clear();
    in.seekg(0);
    if (job.size() == 0) {
        spooler.write_printer(printer, {});
        return;
    }
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(job.size(), SPOOL_PIECE)), '\0');
    for (std::uint64_t left = job.size(); left > 0;) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, piece.size()));
        in.read(piece.data(), want);
        if (in.gcount() != want) throw std::runtime_error("Файлът " + path + " не може да се прочете");
        spooler.write_printer(printer, std::string_view(piece.data(), static_cast<std::size_t>(want)));
        left -= static_cast<std::uint64_t>(want);
    }
}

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

// The PJL before and after the PDF bytes.
std::pair<std::string, std::string> pjl_frame(const PrintOptions& options, const std::string& title,
                                              int copies) {
    std::string lines;
    for (const auto& line : pjl_lines(options, title, copies)) {
        if (!lines.empty()) lines += "\r\n";
        lines += line;
    }
    std::string head;
    head += UEL;
    head += "@PJL\r\n";
    head += pjl_ascii(lines, false);
    head += "\r\n@PJL ENTER LANGUAGE=PDF\r\n";
    std::string tail;
    tail += UEL;
    tail += "@PJL EOJ\r\n";
    tail += UEL;
    return {head, tail};
}

// The parts for port 9100 in order: the body (the job's data) `copies` times, or the PJL head, the PDF
// and the PJL tail (kept in `frame`, which must outlive the parts).
std::vector<SendPart> raw9100_parts(const SendPart& body, const PrintOptions& options,
                                    const std::string& title, bool raw,
                                    std::pair<std::string, std::string>& frame) {
    const int copies = std::max(options.copies, 1);
    if (raw) return std::vector<SendPart>(static_cast<std::size_t>(copies), body);
    frame = pjl_frame(options, title, copies);
    return {SendPart{frame.first, {}}, body, SendPart{frame.second, {}}};
}

}  // namespace

JobFile::JobFile(const std::string& path) : stream_(app::u8path(path), std::ios::binary | std::ios::ate) {
    const auto end = stream_ ? static_cast<std::streamoff>(stream_.tellg()) : std::streamoff(-1);
    if (end < 0) throw std::runtime_error("Файлът " + path + " не може да се прочете");
    size_ = static_cast<std::uint64_t>(end);
    stream_.seekg(0);
}

std::optional<int> _print_ipp(const std::string& file, const std::string& uri, const PrintOptions& options,
                              const std::string& title, bool raw) {
    JobFile job(file);
    return print_document(uri, IppDocument(job.stream(), job.size()), title,
                          raw ? "application/octet-stream" : "application/pdf", &options, PRINT_TIMEOUT);
}

std::string _raw9100_payload(const std::string& data, const PrintOptions& options, const std::string& title,
                             bool raw) {
    std::pair<std::string, std::string> frame;
    std::string payload;
    for (const auto& part : raw9100_parts(SendPart{data, {}}, options, title, raw, frame))
        payload += part.bytes;
    return payload;
}

void _print_raw9100(const std::string& file, const std::string& host, std::optional<int> port,
                    const PrintOptions& options, const std::string& title, bool raw,
                    const std::function<bool()>& stop) {
    // The file is read a piece at a time as it is sent, framed or repeated: never held whole.
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(app::u8path(file), ec);
    if (ec || !std::ifstream(app::u8path(file), std::ios::binary))
        throw std::runtime_error("Файлът " + file + " не може да се прочете");
    std::pair<std::string, std::string> frame;
    const auto parts = raw9100_parts(SendPart{{}, file}, options, title, raw, frame);
    std::uint64_t size = 0;
    for (const auto& part : parts) size += part.file.empty() ? part.bytes.size() : file_size;
    const int target = port.value_or(9100);
    app::logger("kestrel").debug("9100 → {}:{}, {} байта", host, target, size);
    if (target < 1 || target > 65535)
        throw std::runtime_error(fmt::format("Невалиден порт {} за {}", target, host));
    tcp_send(host, target, parts,
             std::chrono::duration_cast<std::chrono::milliseconds>(limits::RAW9100_TIMEOUT), stop);
}

int _print_raw_windows(const std::string& file, const std::string& printer, int copies,
                       const std::string& title) {
    JobFile job(file);
    copies = std::max(copies, 1);
    auto sp = spooler();
    OpenedPrinter opened(*sp, printer);
    const int job_id = sp->start_doc_printer(opened.handle(), spool_document_name(title));
    try {
        sp->start_page_printer(opened.handle());
        for (int i = 0; i < copies; ++i) write_job_file(*sp, opened.handle(), job, file);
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
    app::logger("kestrel").debug("RAW → {}: {} байта × {}, задача {}", printer, job.size(), copies, job_id);
    return job_id;
}

}  // namespace kestrel::printing
