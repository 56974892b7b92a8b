// Converting documents into PDF against the usual outside converters, measured in the same run on the
// same input, each as a whole operation (ours: read the file, convert in this process, write the PDF;
// theirs: start the program, which does the same):
//   text  — a 200-page plain text (8,800 lines, Latin and Cyrillic) against CUPS's texttopdf filter,
//           given CHARSET=utf-8 as CUPS gives it (or it writes the Cyrillic as garbage);
//   image — a 2400 × 1600 photo-like PNG against img2pdf;
//   html  — a long HTML document against wkhtmltopdf.
// Each figure is the median of repeated runs, ours and theirs alternating, with the lowest and highest
// run beside it; the ratio is ours / theirs (below 1: ours is faster). Ours is warm (in this process);
// theirs pays a process start each time, so each converter is also timed on an input of next to
// nothing, and the warm ratio sets ours against theirs less that start-up. Where the document has text,
// pdftotext must find it in both PDFs. A converter that is not installed is skipped.
//
// Then the peak memory of preparing a 48 MiB document sent inline as base64, against the size of that
// payload (the base64 text), measured in a child process of its own.
//
//     kestrel_content_bench [--runs N] [--only text|image|html]
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "figures.h"
#include "server/content.h"
#include "server/convert_process.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using kestrel::app::Json;
using kestrel::bench::median;
using kestrel::bench::seconds;

// Starts the program with its output thrown away and waits for it; false when it fails.
bool run_program(const std::vector<std::string>& argv, const fs::path& stdout_file = {}) {
    std::fflush(stdout);  // or the child writes our buffered lines again
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::FILE* out = std::freopen(stdout_file.empty() ? "/dev/null" : stdout_file.c_str(), "w", stdout);
        std::FILE* err = std::freopen("/dev/null", "w", stderr);
        if (!out || !err) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool installed(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    return run_program({"sh", "-c", "command -v " + program});
}

struct Case {
    std::string name;
    fs::path input;
    std::string content_type;
    std::string their_name;
    std::vector<std::string> theirs;   // the outside converter's command line
    fs::path their_stdout;             // where the converter writes its PDF when it writes to standard output
    fs::path their_pdf;                // the PDF it writes
    std::vector<std::string> startup;  // the same converter on an input of next to nothing
    std::string must_hold;             // text that both PDFs must give back (pdftotext); empty: no check
};

// The text pdftotext extracts from a PDF, empty when it cannot.
std::string extracted_text(const fs::path& pdf, const fs::path& dir) {
    fs::path text = dir / "extracted.txt";
    if (!run_program({"pdftotext", "-enc", "UTF-8", pdf.string(), text.string()})) return {};
    return kestrel::app::read_file(text).value_or("");
}

// Whether every font of the PDF is embedded (pdffonts' "emb" column): a font left to the printer, such
// as a standard Courier, cannot draw Cyrillic.
bool fonts_embedded(const fs::path& pdf, const fs::path& dir) {
    fs::path list = dir / "fonts.txt";
    if (!run_program({"pdffonts", pdf.string()}, list)) return false;
    std::istringstream lines(kestrel::app::read_file(list).value_or(""));
    std::string line;
    int fonts = 0;
    for (int n = 0; std::getline(lines, line); ++n) {
        if (n < 2) continue;  // the heading and its rule
        std::istringstream words(line);
        std::vector<std::string> columns{std::istream_iterator<std::string>(words), {}};
        if (columns.size() < 6) continue;
        if (columns[columns.size() - 5] != "yes") return false;  // emb sub uni object ID from the end
        ++fonts;
    }
    return fonts > 0;
}

std::string figure(const std::vector<double>& runs) {
    auto [low, high] = kestrel::bench::spread(runs);
    return fmt::format("{:7.3f} s ({:.3f}–{:.3f})", median(runs), low, high);
}

// The one case to run (--only NAME), empty for every case.
std::string g_only;

void compare(const Case& c, const fs::path& out, int runs) {
    if (!g_only.empty() && g_only != c.name) return;
    if (!installed(c.theirs[0] == "env" ? c.theirs[2] : c.theirs[0])) {
        fmt::print("{:<6} skipped: {} is not installed\n", c.name, c.their_name);
        return;
    }
    std::vector<double> ours, theirs, startup;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(seconds([&] {
            std::string content = kestrel::app::read_file(c.input).value();
            // As a job converts: HTML in the helper process, the rest in this one.
            kestrel::server::ConvertJob job;
            job.content = content;
            job.content_type = c.content_type;
            job.output = out;
            job.fonts = kestrel::server::unicode_fonts();
            job.converter = KESTREL_CONVERTER;
            kestrel::server::convert_in_bounds(job);
        }));
        bool ok = true;
        theirs.push_back(seconds([&] { ok = run_program(c.theirs, c.their_stdout); }));
        if (!ok) {
            fmt::print("{:<6} skipped: {} failed\n", c.name, c.their_name);
            return;
        }
        fs::path tiny = c.their_stdout.empty() ? fs::path() : out.parent_path() / "tiny.pdf";
        startup.push_back(seconds([&] { run_program(c.startup, tiny); }));
    }
    // Both must hold the text; a baseline that prints garbage is no baseline. A PDF without a ToUnicode
    // map (texttopdf's) gives no text back, but prints right when it embeds its fonts.
    if (!c.must_hold.empty()) {
        for (const auto& [who, pdf] :
             {std::pair{"ours", out}, std::pair{c.their_name.c_str(), c.their_pdf}}) {
            bool holds = extracted_text(pdf, out.parent_path()).find(c.must_hold) != std::string::npos;
            bool embedded = fonts_embedded(pdf, out.parent_path());
            fmt::print("{:<6} {:<11} text extracted: {:<3}  every font embedded: {}\n", c.name, who,
                       holds ? "yes" : "no", embedded ? "yes" : "NO");
        }
    }
    double a = median(ours), b = median(theirs), warm = std::max(0.0, b - median(startup));
    fmt::print("{:<6} ours {}   {:<11} {}   ratio {:5.2f}\n", c.name, figure(ours), c.their_name,
               figure(theirs), a / b);
    fmt::print("{:<6} {} start-up alone {}; less its start-up {:.3f} s: warm ratio {:5.2f}\n", c.name,
               c.their_name, figure(startup), warm, warm > 0 ? a / warm : 0.0);
}

std::string text_200_pages() {
    std::string text;
    for (int i = 1; i <= 8800; ++i)
        text +=
            fmt::format("Ред {} — The quick brown fox jumps over the lazy dog; бързата кафява лисица.\n", i);
    return text;
}

QByteArray photo_png() {
    QImage image(2400, 1600, QImage::Format_RGB32);
    std::mt19937 rng(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 255 / image.width() + rng() % 16) & 0xFF, (y * 255 / image.height()) & 0xFF,
                           ((x + y) / 16 + rng() % 8) & 0xFF);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

std::string long_html() {
    std::string html = "<html><head><meta charset='utf-8'></head><body><h1>Отчет</h1>";
    for (int i = 1; i <= 1500; ++i)
        html += fmt::format(
            "<p>Абзац <b>{}</b>: lorem ipsum dolor sit amet, consectetur adipiscing elit.<br>"
            "Втори ред на абзаца.</p>",
            i);
    return html + "<pre>край</pre></body></html>";
}

long rss_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// In a child: the peak resident memory of preparing a 48 MiB PDF sent as base64 in `data`, counted from
// before the request exists, against the payload.
void memory_of_inline_document(const fs::path& dir) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid != 0) {
        ::waitpid(pid, nullptr, 0);
        return;
    }
    constexpr std::size_t DOCUMENT = 48u << 20;
    long before = rss_kib("VmRSS:");
    std::size_t payload = 0;
    {
        std::string document = "%PDF-1.4\n";
        std::mt19937 rng(1);
        document.resize(DOCUMENT);
        for (std::size_t i = 9; i < DOCUMENT; ++i) document[i] = static_cast<char>(rng());
        QByteArray encoded =
            QByteArray::fromRawData(document.data(), static_cast<qsizetype>(document.size())).toBase64();
        payload = static_cast<std::size_t>(encoded.size());
        Json request = {{"data", encoded.toStdString()}};
        encoded.clear();
        std::string().swap(document);
        // The request as the server holds it when preparation starts.
        std::ofstream("/proc/self/clear_refs") << "5";  // start the peak from here (Linux)
        long start = rss_kib("VmRSS:");

        kestrel::server::WorkerPool pool;
        kestrel::server::PrepareContext ctx;
        ctx.job_id = 1;
        ctx.pool = &pool;
        ctx.cache_dir = dir;
        net::io_context io;
        auto done =
            net::co_spawn(io, kestrel::server::prepare(std::move(ctx), std::move(request)), net::use_future);
        io.run();
        done.get();
        long peak = rss_kib("VmHWM:");
        double mib = 1024.0;
        fmt::print(
            "memory inline base64: payload {:.1f} MiB, request held {:.1f} MiB, peak while preparing "
            "{:.1f} MiB above the start = {:.2f} × the payload\n",
            payload / (mib * mib), (start - before) / mib, (peak - before) / mib,
            (peak - before) * 1024.0 / static_cast<double>(payload));
    }
    std::fflush(stdout);
    ::_exit(0);
}

// In a child: the peak resident memory of converting a 5600 × 5600 1-bit PNG (a few kilobytes), with the
// image ceiling lifted so that it converts.
void memory_of_mono_image(const fs::path& dir) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid != 0) {
        ::waitpid(pid, nullptr, 0);
        return;
    }
    QImage mono(5600, 5600, QImage::Format_Mono);
    mono.fill(1);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    mono.save(&buffer, "PNG");
    mono = QImage();
    std::ofstream("/proc/self/clear_refs") << "5";
    long start = rss_kib("VmRSS:");
    kestrel::server::ImageLimits limits;
    limits.max_pixels = limits.total_pixels = 100'000'000;
    kestrel::server::convert_to_pdf(std::string_view(png.constData(), png.size()), "image/png",
                                    dir / "mono.pdf", std::nullopt, limits);
    long peak = rss_kib("VmHWM:");
    fmt::print(
        "memory 5600 × 5600 1-bit PNG ({} bytes): peak while converting {:.1f} MiB above the start = "
        "{:.1f} bytes a pixel\n",
        png.size(), (peak - start) / 1024.0, (peak - start) * 1024.0 / (5600.0 * 5600.0));
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::string(argv[i]) == "--only")
            g_only = argv[i + 1];
    QGuiApplication app(argc, argv);

    fs::path dir = fs::temp_directory_path() / fmt::format("kestrel-content-bench-{}", ::getpid());
    fs::create_directories(dir);
    kestrel::app::write_file_atomic(dir / "text.txt", text_200_pages());
    QByteArray png = photo_png();
    kestrel::app::write_file_atomic(dir / "photo.png", std::string_view(png.constData(), png.size()));
    kestrel::app::write_file_atomic(dir / "page.html", long_html());
    fs::path out = dir / "ours.pdf", theirs = dir / "theirs.pdf";

    fmt::print("content → PDF, median of {} runs, ratio = ours / theirs\n", runs);
    kestrel::app::write_file_atomic(dir / "tiny.txt", "x\n");
    kestrel::app::write_file_atomic(dir / "tiny.html", "<p>x</p>");
    QImage dot(1, 1, QImage::Format_RGB32);
    dot.fill(Qt::white);
    dot.save(QString::fromStdString((dir / "tiny.png").string()));
    // CUPS hands its filters CHARSET=utf-8; without it texttopdf reads the text as Latin-1 and writes
    // the Cyrillic as garbage in a Courier it does not embed.
    auto texttopdf = [&](const fs::path& input) {
        return std::vector<std::string>{
            "env", "CHARSET=utf-8", "/usr/lib/cups/filter/texttopdf", "1", "bench", "text", "1",
            "",    input.string()};
    };
    compare({"text", dir / "text.txt", "text/plain", "texttopdf", texttopdf(dir / "text.txt"), theirs, theirs,
             texttopdf(dir / "tiny.txt"), "Ред 8800 — The quick brown fox jumps over the lazy dog; бързата"},
            out, runs);
    compare({"image",
             dir / "photo.png",
             "image/png",
             "img2pdf",
             {"img2pdf", (dir / "photo.png").string(), "-o", theirs.string()},
             {},
             theirs,
             {"img2pdf", (dir / "tiny.png").string(), "-o", (dir / "tiny.pdf").string()},
             {}},
            out, runs);
    compare({"html",
             dir / "page.html",
             "text/html",
             "wkhtmltopdf",
             {"wkhtmltopdf", "-q", (dir / "page.html").string(), theirs.string()},
             {},
             theirs,
             {"wkhtmltopdf", "-q", (dir / "tiny.html").string(), (dir / "tiny.pdf").string()},
             "Абзац 1500"},
            out, runs);
    if (g_only.empty()) {
        memory_of_inline_document(dir);
        memory_of_mono_image(dir);
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
