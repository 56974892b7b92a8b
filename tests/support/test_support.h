#pragma once
// Helpers shared by the tests: a private data folder per test, free loopback ports, a small blocking
// HTTP client and child processes of the real program.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Points XDG_CONFIG_HOME (and APPDATA) at a fresh folder and the program folders at fresh ones, so a
// test never sees the developer's own data or a config.json of the source tree; restores all on exit.
class IsolatedData {
  public:
    IsolatedData();
    ~IsolatedData();
    fs::path data() const;  // the program's data folder inside
    const fs::path& root() const { return root_.path(); }
    const fs::path& base_dir() const { return base_.path(); }
    const fs::path& app_dir() const { return app_.path(); }

  private:
    TempDir root_, base_, app_;
    std::optional<std::string> old_xdg_, old_appdata_;
};

// Sets an environment variable for the scope; unset when value is nullopt.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> old_;
};

void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

// A TCP socket (close-on-exec, SO_REUSEADDR) listening on address:port; port 0 takes the system's
// pick. Throws std::runtime_error when it cannot listen.
struct ListeningSocket {
    int fd = -1;
    int port = 0;  // the port it got
};
ListeningSocket listen_tcp(const std::string& address = "127.0.0.1", int port = 0, int backlog = 16);
// A connected TCP socket to host:port ("localhost" and IPv6 literals too), or -1.
int connect_to(const std::string& host, int port);

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::string raw;  // the whole answer as received
};
// Sends the bytes to host:port and reads until the peer closes or the answer is complete.
HttpReply http_raw(const std::string& host, int port, const std::string& request_bytes,
                   int timeout_ms = 5000);
HttpReply http_get(int port, const std::string& target, const std::string& host = "127.0.0.1");

// Waits until a TCP connect to host:port succeeds.
bool wait_for_port(int port, int timeout_ms = 10000, const std::string& host = "127.0.0.1");

// A child process with its output collected in a file.
class Child {
  public:
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
    ~Child();
    int pid() const { return pid_; }
    void signal(int sig);
    // Exit status, or nullopt when it did not end in time.
    std::optional<int> wait(int timeout_ms);
    std::string output() const;

  private:
    int pid_ = -1;
    TempDir out_dir_;
    bool reaped_ = false;
    std::optional<int> status_;  // once reaped (127: it could not be started)
};

std::string executable();  // the built velmo-kestrel

// LC_NUMERIC set, for the scope, to Bulgarian (decimal comma), as Qt adopts it from LANG=bg_BG.UTF-8.
// The locale is compiled once into a temporary folder with localedef when the system has none;
// active() is false where neither works.
class CommaLocale {
  public:
    CommaLocale();
    ~CommaLocale();
    bool active() const { return active_; }

  private:
    std::string old_;
    bool active_ = false;
};

}  // namespace kestrel::test
