#pragma once
// Real print peers for tests: an ippeveprinter started on a free loopback port with its own spool
// folder, and CUPS queues made and removed with lpadmin. scripts/test-peers.sh starts the system
// services they need (D-Bus, Avahi, cupsd).
//
// When a peer is missing a test is skipped with the reason, unless KESTREL_REQUIRE_PEERS=1 asks for it
// to fail instead:  KESTREL_REQUIRE_PEER(kestrel::test::cups_missing());
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrel::test {

// Why the local CUPS server cannot be used, or none when it answers on localhost:631.
std::optional<std::string> cups_missing();
// Why ippeveprinter cannot run (not installed, or no Avahi daemon for its DNS-SD), or none.
std::optional<std::string> ippeveprinter_missing();
// KESTREL_REQUIRE_PEERS=1: a missing peer fails the test instead of skipping it.
bool peers_required();

#define KESTREL_REQUIRE_PEER(missing)                                        \
    do {                                                                     \
        if (auto kestrel_missing_ = (missing)) {                             \
            if (::kestrel::test::peers_required())                           \
                FAIL() << *kestrel_missing_ << " (KESTREL_REQUIRE_PEERS=1)"; \
            GTEST_SKIP() << *kestrel_missing_;                               \
        }                                                                    \
    } while (0)

struct CommandResult {
    int status = -1;  // exit status, -1 when it did not end in time
    std::string output;
};
// Runs a program (no shell) with its output collected.
CommandResult run_command(std::vector<std::string> argv, int timeout_ms = 60000);

// ippeveprinter -p PORT -n localhost -f FORMATS -k -d SPOOL NAME, stopped with the object.
class IppEvePrinter {
  public:
    struct Options {
        std::vector<std::string> formats = {"application/pdf", "application/octet-stream"};
        // Printer attributes in ipptool syntax ("ATTR integer marker-levels 75,40"); when given, they
        // are loaded with -a and the formats become document-format-supported there.
        std::vector<std::string> attributes;
        std::vector<std::string> extra_args;
    };
    IppEvePrinter() : IppEvePrinter(Options{}) {}
    explicit IppEvePrinter(Options options);
    ~IppEvePrinter();
    IppEvePrinter(const IppEvePrinter&) = delete;
    IppEvePrinter& operator=(const IppEvePrinter&) = delete;

    // False when it did not come up; error() then tells why.
    bool running() const { return running_; }
    std::string error() const;
    int port() const { return port_; }
    const std::string& name() const { return name_; }
    // "ipp://localhost:{port}/ipp/print"
    std::string uri() const;
    const std::filesystem::path& spool() const { return spool_.path(); }
    // Files the printer has received so far (document files in its spool folder).
    std::vector<std::filesystem::path> received() const;
    // Waits until at least `count` files arrived.
    bool wait_for_files(std::size_t count, int timeout_ms = 30000) const;
    // kill -9: the printer is gone at once, in the middle of whatever it was doing.
    void kill9();
    // Starts it again as it was (same port, name and spool folder); false when it did not come up.
    bool restart();

  private:
    TempDir spool_;
    TempDir conf_;
    int port_ = 0;
    std::string name_;
    std::vector<std::string> argv_;
    std::unique_ptr<Child> child_;
    bool running_ = false;
};

// A CUPS queue with a unique name, made with lpadmin and removed with the object.
class CupsQueue {
  public:
    // lpadmin -p NAME -E -v DEVICE_URI -o printer-is-shared=false [-m MODEL]
    explicit CupsQueue(const std::string& device_uri, const std::string& model = "everywhere");
    ~CupsQueue();
    CupsQueue(const CupsQueue&) = delete;
    CupsQueue& operator=(const CupsQueue&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace kestrel::test
