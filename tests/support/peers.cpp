/*
 * Drives real printing programs for tests: it checks whether they are usable, runs ippeveprinter
 * as a child process, and creates and deletes CUPS queues. The *_missing() functions return the
 * reason a peer cannot be used, or nullopt when it can. Names carry a unique suffix so that
 * printers and queues of parallel tests do not collide.
 */
#include "support/peers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kestrel::test {

namespace fs = std::filesystem;

namespace {

bool on_path(const std::string& program) {
    // Searches fixed directories instead of PATH, which for ordinary users often lacks the sbin
    // ones.
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"})
        if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string unique_suffix() {
    static std::atomic<int> counter{0};
    // The process id separates test programs and the counter separates uses within one: process
    // 4711 gets "4711_0", then "4711_1".
    return std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

}  // namespace

bool peers_required() {
    const char* v = std::getenv("KESTREL_REQUIRE_PEERS");
    // Any value other than "1" counts as not required.
    return v && std::string(v) == "1";
}

CommandResult run_command(std::vector<std::string> argv, int timeout_ms) {
    Child child(std::move(argv));
    CommandResult result;
    auto status = child.wait(timeout_ms);
    // -1 stands for a child that gave no status within the time, so callers testing for 0 treat it
    // as a failure.
    result.status = status.value_or(-1);
    result.output = child.output();
    return result;
}

std::optional<std::string> cups_missing() {
    if (!on_path("lpadmin") || !on_path("lp")) return "CUPS is not installed (lpadmin, lp)";
    if (!wait_for_port(631, 500, "127.0.0.1"))
        return "cupsd is not running on localhost:631 (run scripts/test-peers.sh)";
    return std::nullopt;
}

std::optional<std::string> ippeveprinter_missing() {
    if (!on_path("ippeveprinter")) return "ippeveprinter is not installed (package cups-ipp-utils)";
    if (run_command({"avahi-daemon", "--check"}, 5000).status != 0)
        return "avahi-daemon is not running; ippeveprinter needs it (run scripts/test-peers.sh)";
    return std::nullopt;
}

// ---- IppEvePrinter ----

IppEvePrinter::IppEvePrinter(Options options) : port_(free_port()), name_("Kestrel Test " + unique_suffix()) {
    std::string format_list;
    // Joins with commas and no leading one: "application/pdf,image/jpeg".
    for (auto& f : options.formats) format_list += (format_list.empty() ? "" : ",") + f;
    std::vector<std::string> argv = {"ippeveprinter", "-p", std::to_string(port_), "-n", "localhost"};
    if (options.attributes.empty()) {
        argv.insert(argv.end(), {"-f", format_list});
    } else {
        // ippeveprinter takes either -f or an attributes file, not both.
        std::string conf = "ATTR mimeMediaType document-format-supported " + format_list + "\n";
        for (auto& line : options.attributes) conf += line + "\n";
        write_text(conf_.path() / "printer.conf", conf);
        argv.insert(argv.end(), {"-a", (conf_.path() / "printer.conf").string()});
    }
    // -k keeps the job files and -d says where; received() depends on both.
    argv.insert(argv.end(), {"-k", "-d", spool_.path().string()});
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    // The printer's name is the positional argument and goes last, after the extra options.
    argv.push_back(name_);
    // Kept so that restart() brings back the same printer, with its port, name and spool
    // directory.
    argv_ = std::move(argv);
    restart();
}

void IppEvePrinter::kill9() {
    if (!child_) return;
    // SIGKILL cannot be caught, so the printer gets no chance to clean up, as in a crash.
    child_->signal(SIGKILL);
    child_->wait(5000);
    child_.reset();
    running_ = false;
}

bool IppEvePrinter::restart() {
    // The old process has to be gone first, or the new one could not bind the same port.
    kill9();
    child_ = std::make_unique<Child>(argv_);
    running_ = wait_for_port(port_, 15000, "127.0.0.1");
    return running_;
}

IppEvePrinter::~IppEvePrinter() {
    if (child_) {
        child_->signal(SIGTERM);
        child_->wait(5000);
    }
}

std::string IppEvePrinter::error() const {
    // After kill9() there is no child, and the output part is empty.
    return "ippeveprinter did not start on port " + std::to_string(port_) + ": " +
           (child_ ? child_->output() : "");
}

std::string IppEvePrinter::uri() const {
    return "ipp://localhost:" + std::to_string(port_) + "/ipp/print";
}

std::vector<fs::path> IppEvePrinter::received() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception. Empty files are left out, so one counts once it has its first bytes, not when it
    // is complete.
    for (auto& entry : fs::recursive_directory_iterator(spool_.path(), ec))
        if (entry.is_regular_file(ec) && entry.file_size(ec) > 0) files.push_back(entry.path());
    return files;
}

bool IppEvePrinter::wait_for_files(std::size_t count, int timeout_ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The files are counted before the clock is checked, so even a time-out of 0 looks once.
    while (received().size() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// ---- CupsQueue ----

CupsQueue::CupsQueue(const std::string& device_uri, const std::string& model)
    : name_("kestrel_test_" + unique_suffix()) {
    // The place of -E matters: after -p it enables the queue and lets it accept jobs, while before
    // it lpadmin would take it as a request for encryption.
    std::vector<std::string> argv = {"lpadmin", "-p", name_, "-E", "-v", device_uri};
    // Not shared: the scheduler has nothing to announce over DNS-SD for a queue that lives for one test.
    argv.insert(argv.end(), {"-o", "printer-is-shared=false"});
    if (!model.empty()) {
        argv.push_back("-m");
        argv.push_back(model);
    }
    // Under load the driver made from the printer's answers has come out without PDF, and the queue
    // then refused every PDF ("Unsupported document-format"): such a queue is made again.
    const auto ppd = std::filesystem::path("/etc/cups/ppd") / (name_ + ".ppd");
    for (int attempt = 1;; ++attempt) {
        auto result = run_command(argv, 60000);
        ok_ = result.status == 0;
        if (!ok_) {
            error_ = "lpadmin failed (" + std::to_string(result.status) + "): " + result.output;
            return;
        }
        // Just an "everywhere" queue whose PPD exists without PDF is made again, at most three
        // times in all with a second between. After the third, ok_ stays true even if PDF is still
        // absent.
        if (model != "everywhere" || !std::filesystem::exists(ppd) ||
            read_text(ppd).find("application/pdf") != std::string::npos || attempt == 3)
            return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

CupsQueue::~CupsQueue() {
    // A queue that lpadmin failed to make is not deleted.
    if (ok_) run_command({"lpadmin", "-x", name_}, 30000);
}

}  // namespace kestrel::test
