#pragma once
// One tray copy per user: the first copy listens on a local socket named after the program and the
// user; a later start connects, says "show" and ends, and the first copy brings its window forward.
//
// acquire never fails: when even a second try to listen fails, the program runs unguarded. GUI thread;
// the socket's events arrive through the Qt event loop.
#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QLocalServer;

namespace kestrel::desktop {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(const std::string& app_id, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the only copy; false when another copy runs (it was asked to show).
    // The caller holds the data folder (app::DataFolderLock), so a socket nobody answers on is stale.
    bool acquire();
    // Asks a running copy to show its window; false when none answers. Listens on nothing.
    bool wake_running();
    const QString& name() const { return name_; }

    // How long the connect and the write to a running copy may take.
    int wait_ms = 400;

  Q_SIGNALS:
    // Another start asked this copy to show its window.
    void activated();

  private:
    void _serve();
    QString name_;
    QLocalServer* server_ = nullptr;
};

// APP_ID, "-" and the login name ("user" when unknown); anything but ASCII letters, digits, "_", "."
// and "-" becomes "_".
QString guard_name(const std::string& app_id, const std::string& login);
// The current user's login name, or "" when it cannot be found.
std::string login_name();

}  // namespace kestrel::desktop
