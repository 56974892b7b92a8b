#pragma once
// The program's normal mode: the tray application.
namespace kestrel::ui {

// Sets up the Qt application, makes sure one copy runs, builds the application state and the tray,
// starts the server and runs the event loop until the user quits. `show` opens the status window at
// once (it opens anyway when the desktop has no tray). Returns the exit code (0 for a second copy).
int run_gui(int& argc, char** argv, bool show);

// A start that found the data folder held: asks the running tray copy to show its window. False when
// no tray copy answers (a console copy, or one still starting).
bool wake_running_copy(int& argc, char** argv);

}  // namespace kestrel::ui
