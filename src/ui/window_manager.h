#pragma once
// The tray side of the desktop: the tray icon and its menu, the windows opened by name and kept for
// the whole run, the notifications of job results and server failures, and one pairing dialog per
// waiting origin. It reads the AppState and acts only through it. GUI thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <map>

#include "app/jobs.h"

class QAction;
class QMenu;
class QWidget;

namespace kestrel::desktop {
class AppState;
class LogBus;
}  // namespace kestrel::desktop

namespace kestrel::ui {

class PairingDialog;

class WindowManager : public QObject {
    Q_OBJECT
  public:
    using Factory = std::function<QWidget*()>;

    WindowManager(desktop::AppState& state, desktop::LogBus& bus, QObject* parent = nullptr);
    ~WindowManager() override;

    // Creates the window on first use and keeps it; shows, raises and activates it.
    QWidget* open(const QString& name);
    // How a window of that name is made (the windows plug themselves in here).
    void set_factory(const QString& name, Factory factory);
    QWidget* window(const QString& name) const;

    void update_status();
    void on_job(const app::Job& job);
    void on_pairing(const app::Json& request);
    void on_pairing_closed(const QString& origin);
    void on_pairing_decided(const QString& origin, const QString& decision);
    // Asks, and on Yes stops everything and leaves the event loop with 0.
    void quit();

    void notify(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms);

    QSystemTrayIcon& tray() { return *tray_; }
    QMenu& menu() { return *menu_; }
    QString status_text() const;
    QString icon_state() const;
    PairingDialog* pairing(const QString& origin) const;
    // The quit question's answer (tests replace the box).
    std::function<bool()> confirm_quit;

  Q_SIGNALS:
    // Every notification, as shown.
    void notified(const QString& title, const QString& text, int icon, int ms);

  private:
    QMenu* _build_menu();

    desktop::AppState& state_;
    desktop::LogBus& bus_;
    std::map<QString, Factory> factories_;
    std::map<QString, QPointer<QWidget>> windows_;
    std::map<QString, QPointer<PairingDialog>> pairings_;
    std::string last_state_ = "stopped";
    QSystemTrayIcon* tray_;
    QMenu* menu_;
    QAction* status_line_ = nullptr;
};

}  // namespace kestrel::ui
