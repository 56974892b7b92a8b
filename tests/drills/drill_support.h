#pragma once
// What the drills share: the drill server process (drill_server.cpp) in a private data folder, a
// WebSocket client whose reads give up after a while (both in drill_support.cpp), and a look at the job
// history from outside the program (straight SQLite, read-only, so nothing is swept or changed by looking).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/appconfig.h"
#include "app/jobs.h"
#include "app/jsonfmt.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::drills {

namespace fs = std::filesystem;
using app::Json;
using namespace std::chrono_literals;

// The site the drills' configuration admits.
inline constexpr const char* SHOP = "https://shop.example";

// The drill server as a child process. The data folder is the test's (IsolatedData), seen as the
// Windows program sees it, so the test reads the same configuration, token and job history.
class DrillServer {
  public:
    // script: the spooler's printers and answers (see drill_server.cpp); env: more of its environment.
    explicit DrillServer(Json script, std::map<std::string, std::string> env = {});
    ~DrillServer();
    DrillServer(const DrillServer&) = delete;
    DrillServer& operator=(const DrillServer&) = delete;

    // Starts the process and waits for the port it listens on; a fatal test failure when it does not.
    void start();
    // kill -9: no clean-up of any kind.
    void kill9();
    // SIGTERM; the exit status (0 for a clean stop; with LeakSanitizer, not 0 when something leaked).
    int stop();
    int port() const { return port_; }
    int pid() const;
    // A size field of the server process's /proc/<pid>/status in KiB: VmRSS (resident), RssAnon (the
    // resident part that is the process's own memory, not mapped files), ...
    long status_kib(const std::string& field) const;
    std::string output() const;

  private:
    fs::path port_file() const { return folder_.path() / "port"; }
    Json script_;
    std::map<std::string, std::string> env_;
    test::TempDir folder_;
    std::unique_ptr<test::Child> child_;
    int port_ = 0;
    std::string output_;
};

// A blocking WebSocket client: with an Origin (a site) or the local token (a local program). Its reads
// give up after a minute.
class WsClient {
  public:
    WsClient(int port, const std::string& origin);
    // A local program presenting the token (read it once, app::local_token(), before any thread needs it:
    // the first read creates it).
    struct Local {
        std::string token;
    };
    WsClient(int port, const Local& local);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send(const std::string& text);
    void send_binary(const std::string& bytes);
    // The next message, or nullopt when the connection closed or nothing came within a minute.
    std::optional<std::string> read();
    // The reply to the request just sent: the next message that is not an event.
    std::optional<Json> reply();
    std::optional<Json> request(const Json& message);
    // The socket under the WebSocket, for bytes written by hand.
    boost::asio::ip::tcp::socket& socket();

  private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

// A masked client text frame (RFC 6455 5.2), for clients that write their bytes by hand.
inline std::string text_frame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x81);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// One row of the job history as the file holds it.
struct StoredJob {
    std::int64_t id = 0;
    std::string state, message, spool_id;
};

// The job history read straight from the file, read-only: what a crash left, before any start-up sweep.
class History {
  public:
    explicit History(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
        sqlite3_busy_timeout(db_, 5000);
    }
    ~History() { sqlite3_close(db_); }
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // "ok" for an intact file (PRAGMA integrity_check).
    std::string integrity() {
        std::string out;
        each("PRAGMA integrity_check", [&](sqlite3_stmt* s) { out += text(s, 0); });
        return out;
    }
    std::vector<StoredJob> jobs() {
        std::vector<StoredJob> out;
        each("SELECT id, state, message, spool_id FROM jobs ORDER BY id", [&](sqlite3_stmt* s) {
            out.push_back({sqlite3_column_int64(s, 0), text(s, 1), text(s, 2), text(s, 3)});
        });
        return out;
    }
    std::optional<StoredJob> job(std::int64_t id) {
        for (auto& j : jobs())
            if (j.id == id) return j;
        return std::nullopt;
    }

  private:
    static std::string text(sqlite3_stmt* s, int column) {
        auto* t = sqlite3_column_text(s, column);
        return t ? reinterpret_cast<const char*>(t) : "";
    }
    template <class F>
    void each(const char* sql, F&& row) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return;
        }
        while (sqlite3_step(s) == SQLITE_ROW) row(s);
        sqlite3_finalize(s);
    }
    sqlite3* db_ = nullptr;
};

// The data folder of a drill: the configuration the drill server reads and the job history it keeps.
class DrillFolder : public ::testing::Test {
  protected:
    void write_config(const Json& extra = Json::object()) {
        Json config{{"access_mode", "list"}, {"allowed_origins", Json::array({SHOP})}, {"retry_delay", 0}};
        for (auto& [k, v] : extra.items()) config[k] = v;
        test::write_text(app::data_dir() / "config.json", config.dump());
    }
    fs::path history_path() const { return app::data_dir() / "jobs.sqlite"; }

    test::IsolatedData data;
};

// The same, seen as the Windows program sees it (the scripted spooler is a Windows one).
class DrillData : public DrillFolder {
  protected:
    test::ScopedOs windows{app::Os::Windows};
};

// True in a build with AddressSanitizer or ThreadSanitizer, which hold freed memory on purpose.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

}  // namespace kestrel::drills
