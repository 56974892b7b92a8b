#pragma once
// A CUPS scheduler of the drill's own, which the drill may stop and start while the print server uses
// it. It must answer where the print server looks for CUPS, localhost:631, which the system's own
// scheduler may hold; so the drill first moves into a network namespace of its own (a loopback of its
// own, nothing else), where the drill, its scheduler, its printer and the print server it starts meet.
// Programs reach the drill's scheduler through CUPS_SERVER. Both need root.
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/peers.h"
#include "support/test_support.h"

namespace kestrel::drills {

// Moves the calling thread, and the programs it starts from now on, into a network namespace of its
// own with its loopback up. Once per process; later calls give the first call's answer. The reason it
// could not, or none.
inline std::optional<std::string> enter_private_network() {
    static const std::optional<std::string> result = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "a private network namespace needs root";
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (!up) return std::string("cannot bring up the private loopback: ") + std::strerror(error);
        return std::nullopt;
    }();
    return result;
}

// cupsd -f with a configuration, spool and state of its own, on localhost:631 of the private network.
class PrivateCups {
  public:
    // The address programs are given in CUPS_SERVER.
    static constexpr const char* SERVER = "127.0.0.1:631";

    // Why it cannot run here, or none. The set-up script installs CUPS; root and the namespace are the
    // machine's to give (see unsupported()).
    static std::optional<std::string> missing() {
        if (::access("/usr/sbin/cupsd", X_OK) != 0) return "cupsd is not installed (package cups)";
        if (!::getpwnam("lp")) return "no user lp for the CUPS filters";
        return std::nullopt;
    }
    // Why this machine cannot give the drill a network of its own (not root, or namespaces refused, as
    // in an unprivileged container), or none; entered on success.
    static std::optional<std::string> unsupported() { return enter_private_network(); }

    PrivateCups() {
        namespace fs = std::filesystem;
        const fs::path& root = folder_.path();
        // The filters run as lp and must reach the spool and temporary folders.
        ::chmod(root.c_str(), 0755);
        for (const char* sub : {"spool", "cache", "state", "log", "tmp"}) fs::create_directories(root / sub);
        if (const passwd* lp = ::getpwnam("lp")) {
            [[maybe_unused]] int ignored = ::chown((root / "tmp").c_str(), lp->pw_uid, lp->pw_gid);
        }
        ::chmod((root / "tmp").c_str(), 01770);
        test::write_text(root / "cupsd.conf",
                         "Listen localhost:631\n"
                         "LogLevel info\n"
                         "WebInterface No\n"
                         "Browsing No\n"
                         "DefaultAuthType None\n"
                         "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                         "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        const std::string r = root.string();
        test::write_text(root / "cups-files.conf",
                         "ServerRoot " + r + "\nRequestRoot " + r + "/spool\nCacheDir " + r +
                             "/cache\nStateDir " + r + "/state\nTempDir " + r + "/tmp\nAccessLog " + r +
                             "/log/access_log\nErrorLog " + r + "/log/error_log\nPageLog " + r +
                             "/log/page_log\nPrintcap " + r +
                             "/printcap\nServerBin /usr/lib/cups\n"
                             "DataDir /usr/share/cups\nSandboxing Relaxed\n"
                             "SystemGroup root\n");
    }
    ~PrivateCups() { stop(); }
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    // Starts the scheduler (again, with the queues and jobs it kept); true once it answers.
    bool start() {
        stop();
        child_ = std::make_unique<test::Child>(
            std::vector<std::string>{"/usr/sbin/cupsd", "-f", "-c", (folder_.path() / "cupsd.conf").string(),
                                     "-s", (folder_.path() / "cups-files.conf").string()});
        return test::wait_for_port(631, 15000, "127.0.0.1");
    }
    // SIGTERM, as a system stops its scheduler; it saves its queues and jobs first.
    void stop() {
        if (!child_) return;
        child_->signal(SIGTERM);
        child_->wait(15000);
        output_ += child_->output();
        child_.reset();
    }
    // What it printed and logged, for a failure's message.
    std::string log() const {
        return output_ + (child_ ? child_->output() : "") +
               test::read_text(folder_.path() / "log" / "error_log");
    }

  private:
    test::TempDir folder_;
    std::unique_ptr<test::Child> child_;
    std::string output_;
};

}  // namespace kestrel::drills
