// The program's entry point: self-test, console or tray mode.
#include <fmt/format.h>

#include <QGuiApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/instance_lock.h"
#include "app/log_setup.h"
#include "app/logging.h"
#include "maintenance/selftest.h"
#include "maintenance/vigil.h"
#include "server/server_thread.h"
#include "ui/tray.h"

namespace kestrel::app {

namespace {

// Exit status of a start that found its data folder held by another copy.
constexpr int EXIT_ANOTHER_COPY = 3;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) {
    g_interrupted = 1;
}

// Document conversion needs Qt's font database, which needs a GUI application; without a display the
// offscreen platform serves.
std::unique_ptr<QGuiApplication> make_gui_application(int& argc, char** argv) {
    bool has_display = env("DISPLAY").value_or("") != "" || env("WAYLAND_DISPLAY").value_or("") != "";
    if (!has_display && !env("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QGuiApplication>(argc, argv);
}

}  // namespace

void run_console(int& argc, char** argv) {
    auto gui = make_gui_application(argc, argv);
    Config config = load_config();
    server::ServerThread thread(config);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    thread.start();
    while (!thread.join(std::chrono::milliseconds(500))) {
        if (g_interrupted) {
            thread.stop(std::chrono::seconds(5));
            return;
        }
    }
}

// What a start on a data folder that another copy holds does: it touches nothing of the folder (no log,
// no job store) and ends. In tray mode it wakes the running copy's window and ends with 0; when no tray
// copy answers (a console copy holds the folder), both modes say so on the terminal.
int another_copy_runs(int& argc, char** argv, const fs::path& folder, bool console) {
    if (!console && ui::wake_running_copy(argc, argv)) return 0;
    std::fprintf(stderr, "%s\n",
                 fmt::format("Друго копие на {} вече работи с папката с данни {} — това копие спира.",
                             APP_NAME, path_text(folder))
                     .c_str());
    return EXIT_ANOTHER_COPY;
}

// Nothing else of the program runs: no logging, no error hooks, no configuration.
int run_selftest(int& argc, char** argv, const std::string& path) {
    auto gui = make_gui_application(argc, argv);
    try {
        return maintenance::selftest::run(u8path(path));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a.rfind("--selftest=", 0) == 0) {
            std::string path = a.substr(a.find('=') + 1);
            if (!path.empty()) return run_selftest(argc, argv, path);
            break;  // only the first --selftest= counts
        }
    }
    auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    bool console = has("--console");
    // The folder is held before the log or the job store is opened, and for the whole run.
    std::optional<DataFolderLock> folder_lock;
    fs::path folder;
    try {
        folder = data_dir();
        folder_lock = DataFolderLock::try_acquire(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // A program restarted by its update waits for its predecessor, which is ending, to let go of the
    // folder.
    for (int wait = 0; !folder_lock && has("--after-update") && wait < 150; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
            folder_lock = DataFolderLock::try_acquire(folder);
        } catch (const std::exception&) {
            break;
        }
    }
    if (!folder_lock) return another_copy_runs(argc, argv, folder, console);
    setup_logging(console);
    maintenance::vigil::install_hooks();
    maintenance::vigil::setup();
    if (console) {
        run_console(argc, argv);
        return 0;
    }
    return ui::run_gui(argc, argv, has("--show"));
}

}  // namespace kestrel::app

int main(int argc, char** argv) {
    return kestrel::app::main(argc, argv);
}
