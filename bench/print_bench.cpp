// What print_file costs over the plain way of sending the same job, measured in the same run on the
// same 1-page and 50-page PDFs:
//   ipp     — print_file with engine "ipp" to ippeveprinter against ipptool sending Print-Job there;
//   builtin — print_file with engine "builtin" (lp into a CUPS queue) against running that lp directly;
//   raw9100 — print_file with engine "raw9100" to a loopback sink against writing the same bytes to it
//             (and against reading the file first, then writing them, which print_file cannot avoid).
// Each figure is the median of repeated runs, ours and theirs alternating (the printer is let finish
// between runs, outside the timing); the ratio is ours / theirs (below 1: ours is faster). A figure
// whose peer is missing (ippeveprinter, cupsd) is skipped with the reason.
//
//     kestrel_print_bench [--runs N]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/fsutil.h"
#include "app/logging.h"
#include "figures.h"
#include "print_sink.h"
#include "printing/child_process.h"
#include "printing/dispatch.h"
#include "printing/ipp.h"
#include "printing/lp_engine.h"
#include "printing/network_engines.h"

namespace {

namespace fs = std::filesystem;
namespace pr = kestrel::printing;
using kestrel::bench::median;
using kestrel::bench::seconds;
using namespace std::chrono_literals;

void report(const std::string& name, const std::string& theirs, const std::vector<double>& a,
            const std::vector<double>& b) {
    double ours = median(a), their = median(b);
    fmt::print("  {:<18} ours {:8.2f} ms   {:<9} {:8.2f} ms   ratio {:.2f}x (median of {})\n", name,
               ours * 1000, theirs, their * 1000, ours / their, a.size());
}

void write_pdf(const fs::path& path, int pages) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    for (int i = 0; i < pages; ++i) {
        if (i) writer.newPage();
        for (int line = 0; line < 40; ++line)
            painter.drawText(QPointF(40, 60 + line * 18),
                             QString("Страница %1, ред %2: Фактура № 12/2024").arg(i + 1).arg(line));
    }
}

// Runs a program to its end, output discarded; false when it fails.
bool run(const std::vector<std::string>& argv) {
    try {
        return pr::run_child(argv, 120s).exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool connects(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// ippeveprinter whose jobs end at once (print command /bin/true), stopped with the object.
class EvePrinter {
  public:
    explicit EvePrinter(const fs::path& spool) : port_(free_port()) {
        fs::create_directories(spool);
        std::vector<std::string> argv = {"ippeveprinter",
                                         "-p",
                                         std::to_string(port_),
                                         "-n",
                                         "localhost",
                                         "-f",
                                         "application/pdf,application/octet-stream",
                                         "-c",
                                         "/bin/true",
                                         "-d",
                                         spool.string(),
                                         "Kestrel Bench " + std::to_string(::getpid())};
        std::fflush(stdout);  // or the child writes our buffered lines again
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::freopen("/dev/null", "w", stdout);
            ::freopen("/dev/null", "w", stderr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        for (int i = 0; i < 150 && !connects(port_); ++i) std::this_thread::sleep_for(100ms);
    }
    ~EvePrinter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && connects(port_); }
    std::string uri() const { return "ipp://localhost:" + std::to_string(port_) + "/ipp/print"; }
    // Waits until the printer has finished every job (it takes one at a time).
    void settle() const {
        for (int i = 0; i < 400; ++i) {
            try {
                auto st = pr::get_printer_status(uri());
                if (st.state == "idle" && st.queued == 0) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(5ms);
        }
    }

  private:
    int port_;
    pid_t pid_ = -1;
};

// Connect, write every byte, close: the plain way of sending to port 9100.
void write_to_socket(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

struct Document {
    std::string label;
    fs::path path;
};

void bench_ipp(const std::vector<Document>& docs, int runs, const fs::path& work) {
    if (!pr::find_program("ippeveprinter") || !pr::find_program("ipptool")) {
        fmt::print("  ipp skipped: ippeveprinter or ipptool is not installed\n");
        return;
    }
    EvePrinter printer(work / "spool");
    if (!printer.running()) {
        fmt::print("  ipp skipped: ippeveprinter did not start (is avahi-daemon running?)\n");
        return;
    }
    // The same request print_file sends for default options: job name, format, orientation, scaling.
    auto test = work / "print-job.test";
    kestrel::app::write_file_atomic(
        test,
        "{\n OPERATION Print-Job\n GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
        " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
        " ATTR name requesting-user-name kestrel\n ATTR name job-name Kestrel\n"
        " ATTR mimeMediaType document-format application/pdf\n GROUP job-attributes-tag\n"
        " ATTR enum orientation-requested 3\n ATTR keyword print-scaling fit\n FILE $filename\n"
        " STATUS successful-ok\n}\n");
    kestrel::app::Config config = kestrel::app::Config::object();
    for (const auto& doc : docs) {
        std::vector<double> ours, theirs;
        for (int i = 0; i < runs; ++i) {
            pr::Printer p;
            p.name = "Bench";
            p.caps = pr::Capability{true, printer.uri(), "localhost", std::nullopt, ""};
            std::string engine;
            ours.push_back(
                seconds([&] { engine = pr::print_file(doc.path.string(), p, "ipp", config).engine; }));
            if (engine != "ipp") {
                fmt::print("  ipp skipped: the printer refused a job\n");
                return;
            }
            printer.settle();
            bool ok = false;
            theirs.push_back(seconds([&] {
                ok = run({"ipptool", "-f", doc.path.string(), printer.uri(), test.string()});
            }));
            if (!ok) {
                fmt::print("  ipp skipped: ipptool failed\n");
                return;
            }
            printer.settle();
        }
        report("ipp " + doc.label, "ipptool", ours, theirs);
    }
}

void bench_builtin(const std::vector<Document>& docs, int runs, const fs::path& work) {
    if (!pr::find_program("lp") || !run({"lpstat", "-r"})) {
        fmt::print("  builtin skipped: no CUPS scheduler answers\n");
        return;
    }
    if (!pr::find_program("ippeveprinter")) {
        fmt::print("  builtin skipped: ippeveprinter is not installed\n");
        return;
    }
    EvePrinter printer(work / "queue-spool");
    const std::string queue = "kestrel_bench_" + std::to_string(::getpid());
    if (!printer.running() || !run({"lpadmin", "-p", queue, "-E", "-v", printer.uri(), "-o",
                                    "printer-is-shared=false", "-m", "everywhere"})) {
        fmt::print("  builtin skipped: the CUPS queue could not be made\n");
        return;
    }
    // The queue takes jobs but does not print them: only the hand-over to CUPS is measured.
    run({"cupsdisable", queue});
    kestrel::app::Config config = kestrel::app::Config::object();
    pr::Printer p;
    p.name = queue;
    for (const auto& doc : docs) {
        std::vector<double> ours, theirs;
        const auto command = pr::_lp_command(doc.path.string(), queue, pr::PrintOptions{}, "Kestrel", false);
        for (int i = 0; i < runs; ++i) {
            ours.push_back(seconds([&] { pr::print_file(doc.path.string(), p, "builtin", config); }));
            theirs.push_back(seconds([&] { run(command); }));
        }
        report("builtin " + doc.label, "lp", ours, theirs);
    }
    run({"cancel", "-a", queue});
    run({"lpadmin", "-x", queue});
}

void bench_raw9100(const std::vector<Document>& docs, int runs) {
    kestrel::bench::Sink sink;
    kestrel::app::Config config = kestrel::app::Config::object();
    pr::Printer p;
    p.name = "Bench";
    p.port = "socket://127.0.0.1:" + std::to_string(sink.port());
    for (const auto& doc : docs) {
        const std::string bytes =
            pr::_raw9100_payload(pr::read_job_file(doc.path.string()), pr::PrintOptions{}, "Kestrel", false);
        std::vector<double> ours, theirs, read_then_write;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(seconds([&] { pr::print_file(doc.path.string(), p, "raw9100", config); }));
            theirs.push_back(seconds([&] { write_to_socket(sink.port(), bytes); }));
            // The same, but reading the file first as print_file must: what is left is the framing.
            read_then_write.push_back(seconds([&] {
                auto data = pr::read_job_file(doc.path.string());
                write_to_socket(sink.port(), bytes);
            }));
        }
        report("raw9100 " + doc.label, "socket", ours, theirs);
        report("raw9100 " + doc.label, "read+sock", ours, read_then_write);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    kestrel::app::logger("kestrel").set_level(kestrel::app::Level::info);  // the program's own default

    fs::path work = fs::temp_directory_path() / ("kestrel-print-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::vector<Document> docs = {{"1 page", work / "one.pdf"}, {"50 pages", work / "fifty.pdf"}};
    write_pdf(docs[0].path, 1);
    write_pdf(docs[1].path, 50);
    fmt::print(
        "print_file against the plain way, median of {} runs, ratio = ours / theirs ({} and {} bytes)\n",
        runs, fs::file_size(docs[0].path), fs::file_size(docs[1].path));
    bench_ipp(docs, runs, work);
    bench_builtin(docs, runs, work);
    bench_raw9100(docs, runs);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
