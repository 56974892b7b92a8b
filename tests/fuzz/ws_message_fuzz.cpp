// One WebSocket message as a site or a local program sends it, through handle_message of a print server
// without a thread: this harness runs the server's loop itself until the reply is there, and lets the
// jobs a message started go on in the background between messages (preparation, queues, engines).
//
// The printers are a scripted Windows spooler (the Windows branches run on any system): "Office", the
// default, prints through the spooler in memory; "Zebra" sends to port 9100 of a loopback port that
// refuses. Downloads go through a proxy on a loopback port that refuses, so a URL in a message never
// leaves the machine. The input is the message; an odd-sized one comes from a site, an even-sized one
// from a local program (no origin, every job in scope).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/appconfig.h"
#include "app/logging.h"
#include "app/platform.h"
#include "server/printer_server.h"
#include "support/fake_spooler.h"

namespace {

namespace net = boost::asio;
using kestrel::app::Json;

// A connection that takes every event and reply and keeps none.
class QuietConnection : public kestrel::server::Connection {
  public:
    void send(std::string) override {}
    std::string header(std::string_view) const override { return {}; }
    std::string target() const override { return "/"; }
    std::string peer() const override { return "127.0.0.1:1"; }
};

// A loopback port where nothing listens (bound, never listened on, then closed).
int refusing_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class Harness {
  public:
    Harness() {
        auto folder =
            std::filesystem::temp_directory_path() / ("kestrel-ws-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        ::setenv("APPDATA", folder.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        proxy_ = "http://127.0.0.1:" + std::to_string(refusing_port());
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::setenv(name, proxy_.c_str(), 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        kestrel::app::set_current_os(kestrel::app::Os::Windows);
        printer_port_ = refusing_port();
        install_spooler();

        auto config = kestrel::app::DEFAULT_CONFIG();
        config["retry_count"] = 1;
        config["retry_delay"] = 0;
        config["download_timeout"] = 2;
        config["queue_max_wait_min"] = 0;
        config["printer_engines"] = Json{{"Zebra", "raw9100"}};
        server_ = std::make_unique<kestrel::server::PrinterServer>(config);
        server_->loop = &ioc_;
        server_->backoff_unit = std::chrono::milliseconds(0);
        server_->watch_timing.interval = std::chrono::milliseconds(1);
    }
    ~Harness() { server_->stopping = true; }

    // Lets the history's thread finish what it was handed: the harness lives until the process ends,
    // and a task still running while the statics go (the loggers among them) would find them gone.
    void settle() { server_->store_thread->drain(); }

    // A fresh spooler now and then: the scripted one records every call and every byte it is given.
    void install_spooler() {
        auto spooler = std::make_shared<kestrel::test::FakeSpooler>();
        spooler->add_printer(kestrel::printing::SpoolerPrinter{"Office", "Офис", "USB001", "Office Driver"});
        spooler->add_printer(
            kestrel::printing::SpoolerPrinter{"Zebra", "Етикети", "IP_127.0.0.1", "ZDesigner"});
        spooler->set_port("IP_127.0.0.1", kestrel::printing::TcpPortEntry{
                                              "", "127.0.0.1", static_cast<std::uint32_t>(printer_port_), 1});
        spooler->set_default("Office");
        kestrel::printing::install_spooler(spooler);
    }

    Json handle(const std::string& text, const std::string& origin) {
        if (++messages_ % 256 == 0) install_spooler();
        std::optional<Json> reply;
        kestrel::server::ConnectionPtr connection = connection_;
        auto run = [&]() -> net::awaitable<void> {
            Json r = co_await server_->handle_message(text, origin, connection);
            reply = std::move(r);
        };
        net::co_spawn(ioc_, run(), net::detached);
        while (!reply) ioc_.run_one();
        ioc_.poll();
        return *reply;
    }

  private:
    std::string proxy_;
    int printer_port_ = 0;
    net::io_context ioc_{1};
    net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
    std::unique_ptr<kestrel::server::PrinterServer> server_;
    std::shared_ptr<QuietConnection> connection_ = std::make_shared<QuietConnection>();
    std::uint64_t messages_ = 0;
};

Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Converting text, images and HTML into PDF needs Qt's fonts, which need a GUI application.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int qt_argc = 1;
    static char name[] = "ws_message_fuzz";
    static char* qt_argv[] = {name, nullptr};
    // Both live until the process ends: Qt's own teardown at exit must not find them half gone.
    static auto* app = new QGuiApplication(qt_argc, qt_argv);
    (void)app;
    harness = new Harness();
    // Registered after the statics it relies on (the loggers are made here first, if no one has yet),
    // so it runs before they are destroyed.
    kestrel::app::logger("kestrel");
    std::atexit([] { harness->settle(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Json reply = harness->handle(text, size % 2 ? "https://shop.example" : "");
    // Exactly one reply, and it says whether it worked.
    if (!reply.is_object() || !reply.contains("status") || !reply["status"].is_boolean()) __builtin_trap();
    return 0;
}
