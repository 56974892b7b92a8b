// The print server as the browser tests meet it: a ServerThread with the desktop's `interactive` flag,
// driven over standard input and output instead of the tray.
//
//   kestrel_test_server CONFIG     CONFIG: a JSON object (inline, or the path of a file holding one)
//                                  laid over the default configuration; "port": 0 binds a free port.
//
// Standard output: one JSON object per line, {"event": kind, "data": ...} for every server event
// (state, printers, clients, job, pairing, pairing_closed), and first {"listening": port, "data_dir":
// folder} once the port is bound, or {"error": text} when the server did not start.
// Standard input: lines "DECIDE <origin> <decision>" answer a pairing exactly as the desktop does (`soon`
// → `resolve_pairing` on the loop). End of input, SIGTERM or SIGINT stop the server.
// The program's log goes to standard error.
//
// The data folder is that of the environment: run it with XDG_CONFIG_HOME set to a folder of its own.
#include <signal.h>

#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "app/logging.h"
#include "server/server_thread.h"

namespace {

using kestrel::app::Json;

std::mutex g_out_mutex;

// One line on standard output, flushed at once: the test reads it while the server runs.
void write_line(const Json& line) {
    std::lock_guard lock(g_out_mutex);
    std::string text = kestrel::app::dumps(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The configuration argument: inline JSON or a file holding it, laid over the defaults.
kestrel::app::Config read_config(const std::string& argument) {
    std::string text = argument;
    if (auto first = argument.find_first_not_of(" \t\r\n");
        first == std::string::npos || argument[first] != '{') {
        auto bytes = kestrel::app::read_file(kestrel::app::u8path(argument));
        if (!bytes) throw std::runtime_error("cannot read " + argument);
        text = *bytes;
    }
    Json overrides = Json::parse(text);
    if (!overrides.is_object()) throw std::runtime_error("the configuration must be a JSON object");
    kestrel::app::Config config = kestrel::app::DEFAULT_CONFIG();
    for (auto& [key, value] : overrides.items()) config[key] = value;
    return config;
}

extern "C" void on_signal(int) {}

// SIGTERM and SIGINT interrupt the blocking read of standard input (no SA_RESTART), which ends the run.
void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Hands "DECIDE <origin> <decision>" to the loop; answers other lines with an error line.
void handle_command(kestrel::server::ServerThread& thread, const std::string& line) {
    std::istringstream words(line);
    std::string verb, origin, decision, rest;
    words >> verb >> origin >> decision >> rest;
    if (verb != "DECIDE" || origin.empty() || decision.empty() || !rest.empty()) {
        write_line(Json{{"error", "unknown command: " + line}});
        return;
    }
    auto& server = thread.server();
    bool handed = thread.soon([&server, origin, decision] { server.resolve_pairing(origin, decision); });
    if (!handed) write_line(Json{{"error", "the server loop is not running"}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONFIG-JSON-OR-FILE\n", argv[0]);
        return 2;
    }
    // Content preparation uses Qt's font database, which needs a GUI application.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication gui(argc, argv);

    auto& root = kestrel::app::logger();
    root.add_handler(std::make_shared<kestrel::app::StreamHandler>(stderr));
    kestrel::app::logger("kestrel").set_level(qEnvironmentVariableIsEmpty("KESTREL_TEST_LOG")
                                                  ? kestrel::app::Level::info
                                                  : kestrel::app::Level::debug);

    kestrel::app::Config config;
    try {
        config = read_config(argv[1]);
    } catch (const std::exception& e) {
        write_line(Json{{"error", e.what()}});
        return 2;
    }

    install_signal_handlers();
    kestrel::server::ServerThread thread(config, [](const std::string& kind, const Json& data) {
        write_line(Json{{"event", kind}, {"data", data}});
    });
    thread.server().site->interactive = true;  // as the desktop sets it: `ask` pairs instead of acting as `list`
    thread.start();

    // The port is bound, or the thread ended without listening (its `state` error line tells why).
    while (!thread.bound_port() && thread.is_alive())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!thread.bound_port()) {
        write_line(Json{{"error", "the server did not start"}});
        thread.stop();
        return 1;
    }
    write_line(Json{{"listening", thread.bound_port()},
                    {"data_dir", kestrel::app::path_text(kestrel::app::data_dir())}});

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) handle_command(thread, line);
    }
    thread.stop();
    return 0;
}
