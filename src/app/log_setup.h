#pragma once
// Logging as the program runs it: the rotating file in the data folder and standard output on the root
// logger, the program's logger `kestrel` at INFO (DEBUG with the `debug` setting), everything else at
// WARNING, and Qt's own messages routed into the same log.
namespace kestrel::app {

// Throws when the log file cannot be opened.
void setup_logging(bool console);

// Whether the process has a standard output stream at all (a windowed program may have none).
bool has_stdout();

}  // namespace kestrel::app
