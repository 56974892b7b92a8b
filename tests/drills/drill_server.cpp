// The print server the drills start, kill and start again: the server thread as console mode runs it
// (its log file and standard output, the configuration of the data folder, the environment's address),
// with the printers of a scripted Windows spooler so every phase of a job is under the drill's control.
//
//     kestrel_drill_server SCRIPT.json PORT_FILE
//
// SCRIPT.json: {"printers": [{"name", "comment", "port", "driver"}...], "default": name,
//               "ports": {port name: {"ip", "port"}}, "next_job_id": n, "jobs": {id: [JOB_STATUS...]},
//               "fresh_spooler_seconds": s, "printed_after_seconds": {id: s}}
// or {"system": "native"}: the printers of this system (CUPS, as its environment's CUPS_SERVER names it).
// With fresh_spooler_seconds a new scripted spooler takes over every s seconds: the scripted one keeps
// every call it gets, which a long run must not count as the server's memory. With printed_after_seconds
// that job reports `printed` from s seconds after the start on, whatever it answered before.
// Once listening it writes the bound port to PORT_FILE; SIGTERM or SIGINT stops it (exit status 0).
#include <QGuiApplication>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/log_setup.h"
#include "app/platform.h"
#include "server/server_thread.h"
#include "support/fake_spooler.h"

namespace {

using namespace kestrel;
using app::Json;

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop(int) {
    g_stop = 1;
}

std::shared_ptr<test::FakeSpooler> scripted_spooler(const Json& script) {
    auto spooler = std::make_shared<test::FakeSpooler>();
    for (const auto& p : script.value("printers", Json::array()))
        spooler->add_printer(printing::SpoolerPrinter{p.value("name", ""), p.value("comment", ""),
                                                      p.value("port", ""), p.value("driver", "")});
    if (script.contains("default")) spooler->set_default(script["default"].get<std::string>());
    const Json ports = script.value("ports", Json::object()), jobs = script.value("jobs", Json::object());
    for (const auto& [name, entry] : ports.items())
        spooler->set_port(name,
                          printing::TcpPortEntry{"", entry.value("ip", ""), entry.value("port", 9100u), 1});
    if (script.contains("next_job_id")) spooler->set_next_job_id(script["next_job_id"].get<int>());
    for (const auto& [id, statuses] : jobs.items()) {
        std::vector<std::optional<printing::SpoolerJob>> answers;
        for (const auto& status : statuses)
            answers.push_back(printing::SpoolerJob{status.get<std::uint32_t>(), 1, 0});
        spooler->set_job(std::stoi(id), answers);
    }
    return spooler;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kestrel_drill_server SCRIPT.json PORT_FILE\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication gui(argc, argv);
    auto text = app::read_file(app::u8path(argv[1]));
    const Json script = text ? Json::parse(*text) : Json::object();
    const bool scripted = script.value("system", "") != "native";
    std::shared_ptr<test::FakeSpooler> spooler;
    if (scripted) {
        app::set_current_os(app::Os::Windows);
        spooler = scripted_spooler(script);
        printing::install_spooler(spooler);
    }
    const auto fresh_every = std::chrono::seconds(scripted ? script.value("fresh_spooler_seconds", 0) : 0);
    auto installed = std::chrono::steady_clock::now();
    const auto started = installed;
    Json printed_after = scripted ? script.value("printed_after_seconds", Json::object()) : Json::object();
    app::setup_logging(true);

    server::ServerThread thread(app::load_config());
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    thread.start();
    while (!thread.bound_port() && thread.is_alive())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!thread.bound_port()) return 1;
    app::write_file_atomic(app::u8path(argv[2]), std::to_string(thread.bound_port()));
    while (!thread.join(std::chrono::milliseconds(100))) {
        if (fresh_every.count() && std::chrono::steady_clock::now() - installed > fresh_every) {
            spooler = scripted_spooler(script);
            printing::install_spooler(spooler);
            installed = std::chrono::steady_clock::now();
        }
        for (auto it = printed_after.begin(); it != printed_after.end();) {
            if (std::chrono::steady_clock::now() - started < std::chrono::seconds(it.value().get<int>())) {
                ++it;
                continue;
            }
            spooler->set_job(std::stoi(it.key()), {printing::SpoolerJob{0x80 /* printed */, 1, 1}});
            it = printed_after.erase(it);
        }
        if (g_stop) {
            thread.stop(std::chrono::seconds(5));
            break;
        }
    }
    printing::install_spooler(nullptr);
    return 0;
}
