/*
 * Sets up logging for the process: handlers go on the root logger, levels on it and two named
 * loggers, and Qt's messages are routed into the "qt" logger. Handlers are attached before the
 * config is loaded, so they are in place for whatever is logged meanwhile.
 */
#include "app/log_setup.h"

#include <cstdio>

#include <QtGlobal>
#include <QString>

#include "app/appconfig.h"
#include "app/logging.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestrel::app {

namespace {

void qt_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
    Level level = Level::debug;
    switch (type) {
        case QtDebugMsg: level = Level::debug; break;
        case QtInfoMsg: level = Level::info; break;
        case QtWarningMsg: level = Level::warning; break;
        case QtCriticalMsg: level = Level::error; break;
        case QtFatalMsg: level = Level::critical; break;
    }
    // For a fatal message Qt ends the program once this handler returns.
    logger("qt").log(level, text.toStdString());
}

}  // namespace

bool has_stdout() {
#ifdef _WIN32
    // _fileno is negative when stdout has no stream, so it is tested before _get_osfhandle uses
    // it.
    return _fileno(stdout) >= 0 && _get_osfhandle(_fileno(stdout)) >= 0;
#else
    // F_GETFD only reads flags; EBADF alone means the descriptor is closed.
    return ::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF;
#endif
}

void setup_logging(bool console) {
    Logger& root = logger();
    root.set_level(Level::warning);
    root.add_handler(std::make_shared<RotatingFileHandler>(log_path(), LOG_MAX_BYTES, LOG_BACKUPS));
    if (console || has_stdout()) root.add_handler(std::make_shared<StreamHandler>(stdout));

    Config config = load_config();
    bool debug = config.value("debug", false);
    logger("kestrel").set_level(debug ? Level::debug : Level::info);
    logger("websockets").set_level(Level::warning);
    qInstallMessageHandler(qt_message);
}

}  // namespace kestrel::app
