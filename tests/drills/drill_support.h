#pragma once
// What the drills share: the drill server process (drill_server.cpp) in a private data folder, a
// WebSocket client whose reads give up after a while, and a look at the job history from outside the
// program (straight SQLite, read-only, so nothing is swept or changed by looking).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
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
namespace websocket = boost::beast::websocket;
using app::Json;
using namespace std::chrono_literals;

// The site the drills' configuration admits.
inline constexpr const char* SHOP = "https://shop.example";

// The drill server as a child process. The data folder is the test's (IsolatedData), seen as the
// Windows program sees it, so the test reads the same configuration, token and job history.
class DrillServer {
  public:
    // script: the spooler's printers and answers (see drill_server.cpp); env: more of its environment.
    explicit DrillServer(Json script, std::map<std::string, std::string> env = {})
        : script_(std::move(script)), env_(std::move(env)) {
        env_["KESTREL_HOST"] = "127.0.0.1";
        env_["KESTREL_PORT"] = "0";
    }
    ~DrillServer() {
        if (child_) stop();
    }

    void start() {
        test::write_text(folder_.path() / "script.json", script_.dump());
        std::error_code ec;
        fs::remove(port_file(), ec);
        child_ = std::make_unique<test::Child>(
            std::vector<std::string>{KESTREL_DRILL_SERVER, (folder_.path() / "script.json").string(),
                                     port_file().string()},
            env_);
        for (int i = 0; i < 3000 && !fs::exists(port_file()); ++i) {
            if (auto status = child_->wait(0))
                FAIL() << "the drill server ended (" << *status << "):\n" << output();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fs::exists(port_file())) << "the drill server did not start:\n" << output();
        port_ = std::stoi(test::read_text(port_file()));
    }
    // kill -9: no clean-up of any kind.
    void kill9() {
        child_->signal(SIGKILL);
        child_->wait(10000);
        output_ += child_->output();
        child_.reset();
    }
    // SIGTERM; the exit status (0 for a clean stop; with LeakSanitizer, not 0 when something leaked).
    int stop() {
        child_->signal(SIGTERM);
        auto status = child_->wait(30000);
        output_ += child_->output();
        child_.reset();
        return status.value_or(-1);
    }
    int port() const { return port_; }
    int pid() const { return child_ ? child_->pid() : -1; }
    // A size field of the server process's /proc/<pid>/status in KiB: VmRSS (resident), RssAnon (the
    // resident part that is the process's own memory, not mapped files), ...
    long status_kib(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return -1;
    }
    std::string output() const { return output_ + (child_ ? child_->output() : ""); }

  private:
    fs::path port_file() const { return folder_.path() / "port"; }
    Json script_;
    std::map<std::string, std::string> env_;
    test::TempDir folder_;
    std::unique_ptr<test::Child> child_;
    int port_ = 0;
    std::string output_;
};

// A blocking WebSocket client: with an Origin (a site) or the local token (a local program).
class WsClient {
  public:
    WsClient(int port, const std::string& origin) : ws_(ioc_) { open(port, origin, "/"); }
    // A local program presenting the token (read it once, app::local_token(), before any thread needs it:
    // the first read creates it).
    struct Local {
        std::string token;
    };
    WsClient(int port, const Local& local) : ws_(ioc_) { open(port, "", "/?token=" + local.token); }

    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes));
    }
    // The next message, or nullopt when the connection closed or nothing came within a minute.
    std::optional<std::string> read() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return boost::beast::buffers_to_string(buffer.data());
    }
    // The reply to the request just sent: the next message that is not an event.
    std::optional<Json> reply() {
        for (;;) {
            auto text = read();
            if (!text) return std::nullopt;
            Json message = Json::parse(*text, nullptr, false);
            if (message.is_discarded()) return std::nullopt;
            if (!message.contains("event")) return message;
        }
    }
    std::optional<Json> request(const Json& message) {
        send(app::dumps(message));
        return reply();
    }
    // The socket under the WebSocket, for bytes written by hand.
    boost::asio::ip::tcp::socket& socket() { return ws_.next_layer(); }

  private:
    void open(int port, const std::string& origin, const std::string& target) {
        ws_.next_layer().connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        timeval tv{60, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
        ws_.handshake("127.0.0.1", target);
        ws_.read_message_max(64 * 1024 * 1024);
    }
    boost::asio::io_context ioc_;
    websocket::stream<boost::asio::ip::tcp::socket> ws_;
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
