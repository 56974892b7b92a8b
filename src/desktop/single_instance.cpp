/*
 * Keeps a second start of the program from running beside the first, through a local socket whose
 * name both derive from the same program id and login. A start first tries to connect as a client;
 * only when nobody answers does it become the server, and from then on each message it receives is
 * turned into the activated signal.
 */
#include "desktop/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "app/fsutil.h"
#include "app/logging.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace kestrel::desktop {

QString guard_name(const std::string& app_id, const std::string& login) {
    QString full = QString::fromStdString(app_id + "-" + (login.empty() ? std::string("user") : login));
    // Character by character: a Cyrillic letter is one "_", not one per byte.
    QString name;
    // Only ASCII passes the test, so the narrowing cast below loses nothing: "app" with login "a
    // b" gives "app-a_b".
    for (char32_t c : full.toUcs4()) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
        name += keep ? QChar(static_cast<char16_t>(c)) : QChar('_');
    }
    return name;
}

std::string login_name() {
#ifdef _WIN32
    return app::env("USERNAME").value_or("");
#else
    // The account entry comes before the environment, so starts with different variables still
    // agree on the socket name.
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
    if (auto user = app::env("USER")) return *user;
    return app::env("LOGNAME").value_or("");
#endif
}

SingleInstance::SingleInstance(const std::string& app_id, QObject* parent)
    : QObject(parent), name_(guard_name(app_id, login_name())) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::wake_running() {
    QLocalSocket socket;
    socket.connectToServer(name_);
    // Once connected, the answer is true even if the write times out. Both waits block the caller,
    // for up to wait_ms each.
    if (!socket.waitForConnected(wait_ms)) return false;
    socket.write("show");
    socket.flush();
    socket.waitForBytesWritten(wait_ms);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::acquire() {
    // Asked before listening, because the removeServer below would otherwise take the socket name
    // from a live copy.
    if (wake_running()) return false;
    server_ = new QLocalServer(this);
    // Only this user may wake this copy.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // A socket file left by a copy that crashed: nobody answered on it, so it is stale.
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_))
            app::logger("kestrel").warning("Защитата от второ копие не тръгна: {}",
                                           server_->errorString().toStdString());
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::_serve);
    return true;
}

void SingleInstance::_serve() {
    // Takes every waiting connection, since several may have queued up by the time this runs.
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            peer->readAll();  // any message wakes the window
            Q_EMIT activated();
        });
        // Sockets belong to the server, so without this each finished one would stay in memory
        // until the server goes.
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    }
}

}  // namespace kestrel::desktop
