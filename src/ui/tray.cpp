/*
 * Builds the whole desktop program as locals of one function, runs the Qt event loop and takes it
 * down again. The order of declarations matters: each object refers to earlier ones, and C++
 * destroys them in reverse, so the window manager goes before the updater, the updater before the
 * state, and the log feed before its bus. Updater news travels by signals to the state and the
 * window manager, while the updater reaches back into the state through two callbacks. A separate
 * short path builds no tray and only asks a running copy to show itself.
 */
#include "ui/tray.h"

#include <QPointer>
#include <QSystemTrayIcon>
#include <algorithm>
#include <chrono>
#include <memory>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/logging.h"
#include "desktop/app_state.h"
#include "desktop/log_bus.h"
#include "desktop/single_instance.h"
#include "desktop/updater.h"
#include "maintenance/vigil.h"
#include "ui/about_window.h"
#include "ui/debug_window.h"
#include "ui/gui_application.h"
#include "ui/help_window.h"
#include "ui/icons.h"
#include "ui/update_dialog.h"
#include "ui/settings_window.h"
#include "ui/status_window.h"
#include "ui/theme.h"
#include "ui/window_manager.h"

namespace kestrel::ui {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Keeps the bus fed for the run and detaches it before the bus goes.
struct BusFeed {
    explicit BusFeed(desktop::LogBus& bus) : handler(std::make_shared<desktop::BusHandler>(&bus)) {
        app::logger().add_handler(handler);
    }
    ~BusFeed() {
        // Off the logger first, so that no new record is routed here; then detached, because the
        // handler is shared and another holder could outlive the bus.
        app::logger().remove_handler(handler);
        handler->detach();
    }
    std::shared_ptr<desktop::BusHandler> handler;
};

}  // namespace

int run_gui(int& argc, char** argv, bool show) {
    // Without any display the program still serves: its windows go to the offscreen platform.
    bool has_display =
        app::env("DISPLAY").value_or("") != "" || app::env("WAYLAND_DISPLAY").value_or("") != "";
    bool set_platform = !has_display && !app::env("QT_QPA_PLATFORM");
    // Has to come before the application object, since Qt picks its platform plugin while
    // constructing it.
    if (set_platform) qputenv("QT_QPA_PLATFORM", "offscreen");
    GuiApplication application(argc, argv);
    install_qt_translation(application);
    desktop::LogBus bus;
    BusFeed feed(bus);
    QApplication::setApplicationName(qs(app::APP_NAME));
    // Closing a window must leave the tray icon and the server running; the loop ends by an
    // explicit exit.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(app_icon());
    keep_placeholders_readable();

    desktop::SingleInstance guard{std::string(app::APP_ID)};
    // Taken before the state is built, so a second copy leaves without starting a server or an
    // updater.
    if (!guard.acquire()) return 0;

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        app::logger("kestrel").warning("Системата няма лента за икони — отварям прозореца направо.");
        show = true;
    }

    // Declared ahead of the manager because the error callback holds a reference to it. It is null
    // until the manager exists and turns null again when the manager is destroyed, so an error
    // outside that span raises no notification.
    QPointer<WindowManager> windows;
    maintenance::vigil::set_error_callback([&windows](const std::string& text) {
        if (windows)
            windows->notify(qs(app::APP_NAME) + " — неочаквана грешка",
                            QString::fromStdString(text) + "\nПодробности: Дебъг / дневника.",
                            QSystemTrayIcon::Critical, 8000);
    });

    desktop::AppState state;
    desktop::UpdaterSettings update_settings = desktop::UpdaterSettings::standard();
    const app::Json idle = state.config().value("update_idle_minutes", app::Json(10));
    // A negative number counts as 0 and anything but an integer as 10: -5 gives 0, 2.5 gives 10.
    update_settings.idle_minutes =
        std::chrono::minutes(idle.is_number_integer() ? std::max(0, idle.get<int>()) : 10);
    // The restarted program decides its display platform for itself.
    if (set_platform) update_settings.drop_environment.push_back("QT_QPA_PLATFORM");
    desktop::Updater updater([&state] { return state.is_idle(); }, [&state] { state.stop(); },
                             std::move(update_settings));
    // The link goes both ways: the window manager finds the updater through the state when the
    // user quits.
    state.set_updater(&updater);
    WindowManager manager(state, bus);
    windows = &manager;
    // These replace the placeholder factories the manager installed in its constructor; a window
    // is built when it is first opened.
    manager.set_factory("settings", [&state] { return new SettingsWindow(state); });
    manager.set_factory("status", [&state] { return new StatusWindow(state); });
    manager.set_factory("debug", [&state, &bus] { return new DebugWindow(state, bus); });
    manager.set_factory("help", [&state] { return new HelpWindow(state); });
    manager.set_factory("about", [&state] { return new AboutWindow(&state); });

    // An updater change is passed on as a change of the state, so whatever listens to the state
    // refreshes too.
    QObject::connect(&updater, &desktop::UpdaterLink::changed, &state, &desktop::AppState::changed);
    // Queued: the question is modal and waits for the user; asked from inside the signal it would hold
    // back the rest of it (the about window's refresh, `changed`), which then shows the old state.
    QObject::connect(
        &updater, &desktop::UpdaterLink::update_ready, &manager,
        [&updater](const app::Json& offer) { ask_update(updater, offer); }, Qt::QueuedConnection);
    QObject::connect(&updater, &desktop::UpdaterLink::update_rejected, &manager,
                     [&manager](const QString& text) {
                         manager.notify(qs(app::APP_NAME) + " — обновяването е спряно", text,
                                        QSystemTrayIcon::Warning, 10000);
                     });
    QObject::connect(&guard, &desktop::SingleInstance::activated, &manager,
                     [&manager] { manager.open("status"); });

    // Started after the connections are made, so that early signals already have their receivers.
    state.start_server();
    updater.start();
    if (show) manager.open("status");
    int code = QApplication::exec();
    // The callback refers to a local of this function, so it is cleared before the locals go.
    maintenance::vigil::set_error_callback(nullptr);
    // Quitting with a verified update installs it; the next start runs the new version.
    updater.install(false);
    // The menu's quit has already stopped the state; this call covers a loop that ended another
    // way, so stop() can run twice.
    state.stop();
    return code;
}

bool wake_running_copy(int& argc, char** argv) {
    // No window is created here, so a core application without a display is enough.
    QCoreApplication application(argc, argv);
    return desktop::SingleInstance(std::string(app::APP_ID)).wake_running();
}

}  // namespace kestrel::ui
