/*
 * Gives tests throwaway folders, scoped changes of environment and locale, loopback sockets with a
 * small HTTP client, and child processes. TempDir is the base: IsolatedData places the program's
 * folders in such folders, and Child keeps its output file in one. An HTTP call runs from http_get
 * through http_raw, which connects, reads until reply_complete or the deadline, and hands the
 * bytes to parse_reply. Environment and locale belong to the whole process, so the objects that
 * change them save the old value first and put it back in their destructors; overlapping ones must
 * end in reverse order.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/appconfig.h"

namespace kestrel::test {

TempDir::TempDir() {
    static std::mt19937_64 rng{std::random_device{}()};
    for (;;) {
        path_ = fs::temp_directory_path() / ("kestrel-test-" + std::to_string(rng()));
        // create_directory returns false for a folder that already exists, so a name in use leads
        // to another draw instead of a shared folder.
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

namespace {
// An unset variable (nullopt) stays distinct from an empty one, so put_env can later restore
// either state exactly.
std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void put_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
}  // namespace

// The old values are read in the initialiser list, before the body overwrites them. The three
// TempDir members are declared earlier and so exist by then.
IsolatedData::IsolatedData() : old_xdg_(get_env("XDG_CONFIG_HOME")), old_appdata_(get_env("APPDATA")) {
    put_env("XDG_CONFIG_HOME", root_.path().string());
    put_env("APPDATA", root_.path().string());
    app::set_program_dirs(base_.path(), app_.path(), false);
}

IsolatedData::~IsolatedData() {
    put_env("XDG_CONFIG_HOME", old_xdg_);
    put_env("APPDATA", old_appdata_);
}

fs::path IsolatedData::data() const {
    // Asks the program for its folder instead of composing the path here, so tests look where the
    // program itself would.
    return app::data_dir();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get_env(name_.c_str())) {
    // By now old_ holds the previous value, read through name_, which is declared first; the
    // parameter has already been moved from.
    put_env(name_.c_str(), value);
}
ScopedEnv::~ScopedEnv() {
    put_env(name_.c_str(), old_);
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode on both the writing and the reading side keeps line ends and other bytes exactly
    // as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then tells which port it gave. The socket is
    // closed before returning, so the caller can bind the number itself.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

ListeningSocket listen_tcp(const std::string& address, int port, int backlog) {
    // Close-on-exec keeps programs started by a Child from inheriting the listener and holding the
    // port open. The caller owns the returned descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
}

int connect_to(const std::string& host, int port) {
    // A colon occurs in IPv6 literals but not in IPv4 addresses, so it picks the family. inet_pton
    // resolves no names, hence the replacement of "localhost" further down.
    bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {
void parse_reply(HttpReply& r) {
    auto end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::istringstream head(r.raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    // "HTTP/1.1 " takes 9 characters, so the code starts at index 9: "HTTP/1.1 200 OK" gives 200,
    // with atoi stopping at the space. Without a complete head, status stays 0 and only raw is
    // filled.
    if (line.size() > 12) r.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    r.body = r.raw.substr(end + 4);
}

bool reply_complete(const std::string& raw) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto cl = raw.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return false;
    // The number follows the 16 characters of "Content-Length: ". With the blank line found at 40
    // and a length of 5, the reply is complete from 40 + 4 + 5 = 49 bytes. A reply without that
    // header is never complete here, so http_raw reads until the peer closes or time runs out.
    size_t length = std::stoul(raw.substr(cl + 16));
    return raw.size() >= end + 4 + length;
}
}  // namespace

HttpReply http_raw(const std::string& host, int port, const std::string& request_bytes, int timeout_ms) {
    HttpReply r;
    int fd = connect_to(host, port);
    if (fd < 0) return r;
    ::send(fd, request_bytes.data(), request_bytes.size(), MSG_NOSIGNAL);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (!reply_complete(r.raw)) {
        // Each poll gets only the time left, so a peer that sends in small pieces cannot stretch
        // the total. Whatever arrived by the deadline is still parsed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        r.raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    parse_reply(r);
    return r;
}

HttpReply http_get(int port, const std::string& target, const std::string& host) {
    return http_raw(host, port,
                    "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

bool wait_for_port(int port, int timeout_ms, const std::string& host) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // A successful probe is a real connection, closed at once, so the server under test sees
        // one client that sends nothing.
        int fd = connect_to(host, port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Started with posix_spawn: a child forked from a test with threads may run nothing that takes a lock
// before exec (a malloc there has hung a child until its time-out), and posix_spawn runs none.
Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    const std::string out = (out_dir_.path() / "output.txt").string();
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        // Inherited variables that env overrides are left out, so the child gets one entry for
        // each of those names.
        if (!env.count(std::string(name))) entries.emplace_back(entry);
    }
    for (auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // The pointers refer into entries and argv, so neither may change from here until the spawn;
    // growing entries earlier could have moved its strings.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error duplicates descriptor 1 instead of opening the file again, so both streams
    // share one write position and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new process group, so signals sent to the test's own
    // group do not reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // As a program that could not be run: exit status 127, the reason in its output.
        std::ofstream(out) << argv[0] << ": " << std::strerror(rc) << "\n";
        // With no process to collect, marking it reaped makes wait() return 127 at once and turns
        // signal() and the destructor into no-ops.
        reaped_ = true;
        status_ = 127;
        return;
    }
    pid_ = pid;
}

Child::~Child() {
    // The blocking waitpid leaves no zombie and makes sure the child is gone before out_dir_,
    // destroyed after this body, removes its folder.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Child::signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A process can be collected only once, so later calls answer from the stored status.
        if (reaped_) return status_;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Death by a signal becomes 128 plus its number, as shells report it: SIGKILL (9)
            // gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Checked after waitpid, so a time-out of 0 still polls once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Child::output() const {
    return read_text(out_dir_.path() / "output.txt");
}

std::string executable() {
    return KESTREL_EXECUTABLE;
}

CommaLocale::CommaLocale() {
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale may overwrite the string that the pointer refers to.
    old_ = current ? current : "C";
    auto comma = [] { return std::string(std::localeconv()->decimal_point) == ","; };
    if (std::setlocale(LC_NUMERIC, "bg_BG.UTF-8") && comma()) {
        active_ = true;
        return;
    }
    // Compiled once per process into a private folder; glibc reads LOCPATH at every setlocale.
    static const std::string folder = [] {
        fs::path dir = fs::temp_directory_path() / ("kestrel-locale-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::string command =
            "localedef -i bg_BG -f UTF-8 '" + (dir / "bg_BG.UTF-8").string() + "' >/dev/null 2>&1";
        // An empty string records that localedef failed; as the variable is static, later objects
        // do not try again.
        return std::system(command.c_str()) == 0 ? dir.string() : std::string();
    }();
    if (folder.empty()) return;
    ::setenv("LOCPATH", folder.c_str(), 1);
    // LOCPATH is needed only during this call, and is unset right after so that other locale
    // lookups and child processes do not see it.
    active_ = std::setlocale(LC_NUMERIC, "bg_BG.UTF-8") && comma();
    ::unsetenv("LOCPATH");
}

CommaLocale::~CommaLocale() {
    std::setlocale(LC_NUMERIC, old_.c_str());
}

}  // namespace kestrel::test
