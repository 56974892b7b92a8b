// The program's entry point: self-test, console or tray mode.
#include <fmt/format.h>

#include <QGuiApplication>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/appconfig.h"
#include "app/command_line.h"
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

// Console mode sleeps until Ctrl+C, SIGTERM or the server's own end, without waking up in between: the
// signal handler writes one byte into a pipe (about the one thing a handler may safely do) and the main
// thread blocks reading it; the server's end writes another.
int g_wake[2] = {-1, -1};
void wake(char byte) {
#ifdef _WIN32
    (void)_write(g_wake[1], &byte, 1);
#else
    (void)!::write(g_wake[1], &byte, 1);
#endif
}
extern "C" void on_interrupt(int) { wake('i'); }

bool open_wake_pipe() {
#ifdef _WIN32
    return _pipe(g_wake, 16, _O_BINARY) == 0;
#else
    return ::pipe(g_wake) == 0;
#endif
}

// The next byte of the pipe; '\0' when none came within a minute (or reading failed).
char wait_for_wake() {
    char byte = 0;
#ifdef _WIN32
    (void)_read(g_wake[0], &byte, 1);
#else
    pollfd ready{g_wake[0], POLLIN, 0};
    if (::poll(&ready, 1, 60'000) > 0) (void)!::read(g_wake[0], &byte, 1);
#endif
    return byte;
}

// Document conversion needs Qt's font database, which needs a GUI application; without a display the
// offscreen platform serves.
std::unique_ptr<QGuiApplication> make_gui_application(int& argc, char** argv) {
    bool has_display = env("DISPLAY").value_or("") != "" || env("WAYLAND_DISPLAY").value_or("") != "";
    if (!has_display && !env("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QGuiApplication>(argc, argv);
}

}  // namespace

// 0 after an interrupt; 1 when the server could not start (scripts and service managers see the failure).
int run_console(int& argc, char** argv) {
    auto gui = make_gui_application(argc, argv);
    Config config = load_config();
    if (!open_wake_pipe()) {
        logger("kestrel").error("Конзолният режим не може да следи за Ctrl+C: {}", std::strerror(errno));
        return 1;
    }
    // The server reports its end (a failed start, a stop) through its `state` event, on its own thread.
    auto on_event = [](const std::string& kind, const Json& data) {
        if (kind == "state" && data.value("state", "") != "running") wake('d');
    };
    server::ServerThread thread(config, on_event);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    thread.start();
    for (;;) {
        char byte = wait_for_wake();
        if (byte == 'i') {
            thread.stop(std::chrono::seconds(5));
            return 0;
        }
        // A loop that died without its event is caught by the minute's look.
        if (thread.join(byte == 'd' ? std::chrono::seconds(5) : std::chrono::seconds(0))) break;
    }
    auto error = thread.start_error();
    if (!error) return 0;
    logger("kestrel").error("{} (адрес {}:{}); друг порт само за това пускане: KESTREL_PORT={} {} --console",
                            *error, config.value("host", std::string("localhost")),
                            config.value("port", DEFAULT_PORT), config.value("port", DEFAULT_PORT) + 1,
                            APP_ID);
    return 1;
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

// A document sent inline passes through blocks of tens of MiB. glibc serves a block from its heap once
// it has freed a mapped one of that size and keeps the heap after the free: 80 MiB stayed with the
// process after one 48 MiB document. Blocks of 1 MiB and more are mapped, and so given back, always.
void give_large_blocks_back() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

int main(int argc, char** argv) {
    give_large_blocks_back();
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a.rfind("--selftest=", 0) == 0) {
            std::string path = a.substr(a.find('=') + 1);
            if (!path.empty()) return run_selftest(argc, argv, path);
            break;  // only the first --selftest= counts
        }
    }
    if (auto status = run_command(args, stdout, stderr)) return *status;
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
    // Which version ran is the first thing a look at the log needs (after an update above all).
    logger("kestrel").info("{} {} стартира{}", APP_NAME, APP_VERSION,
                           has("--after-update") ? " след обновяване" : "");
    maintenance::vigil::install_hooks();
    maintenance::vigil::setup();
    if (console) return run_console(argc, argv);
    return ui::run_gui(argc, argv, has("--show"));
}

}  // namespace kestrel::app

int main(int argc, char** argv) {
    return kestrel::app::main(argc, argv);
}
