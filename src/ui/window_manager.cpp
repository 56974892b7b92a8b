/*
 * Translates signals of the application state into what the user sees in the tray, and user
 * actions back into calls on the state. Windows are made by factories looked up by name, and
 * pairing dialogs are kept by origin; both maps hold QPointers, so a widget destroyed elsewhere
 * reads as null instead of dangling. State changes and job news both end in update_status(), which
 * redraws the icon, the menu's first line and the tooltip together. Notifications go through
 * notify(), which also emits them as a signal.
 */
#include "ui/window_manager.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QMenu>
#include <QWidget>

#include "app/appconfig.h"
#include "desktop/app_state.h"
#include "ui/confirm.h"
#include "ui/icons.h"
#include "ui/pairing_dialog.h"
#include "ui/placeholder_window.h"

namespace kestrel::ui {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
const QString NAME = qs(app::APP_NAME);

// A missing key or a value that is not a boolean gives the fallback; the number 1 does not count
// as true.
bool config_flag(const app::Config& config, const char* key, bool fallback) {
    auto at = config.find(key);
    return at != config.end() && at->is_boolean() ? at->get<bool>() : fallback;
}

bool ask_quit() {
    return confirm(nullptr,
                   "Да спра ли Velmo Kestrel?\n\nДокато е спряна, сайтовете няма да могат да печатат.",
                   false);
}

}  // namespace

WindowManager::WindowManager(desktop::AppState& state, desktop::LogBus& bus, QObject* parent)
    : QObject(parent), state_(state), bus_(bus), tray_(new QSystemTrayIcon(this)) {
    confirm_quit = ask_quit;
    // Until each window is built, a plain one says what will be there.
    struct Placeholder {
        const char* name;
        const char* word;
    };
    for (auto [name, word] : {Placeholder{"status", "Състояние"}, Placeholder{"settings", "Настройки"},
                              Placeholder{"help", "Как да използваме"}, Placeholder{"about", "За нас"},
                              Placeholder{"debug", "Дебъг"}}) {
        QString w = QString::fromUtf8(word);
        // The text is captured by value because the loop variable is gone by the time the factory
        // runs.
        factories_[name] = [this, w] {
            return new PlaceholderWindow(state_, w,
                                         "Този прозорец идва в следваща версия; програмата работи от "
                                         "иконата в лентата.");
        };
    }

    tray_->setIcon(state_icon("stopped"));
    tray_->setToolTip(NAME);
    // Built before the first update_status(), which writes to the status line created in there.
    menu_ = _build_menu();
    tray_->setContextMenu(menu_);
    // A single or double click opens the window; other activation reasons are left alone, so a
    // right click brings up just the menu.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) open("status");
    });
    connect(tray_, &QSystemTrayIcon::messageClicked, this, [this] { open("status"); });
    connect(&state_, &desktop::AppState::changed, this, &WindowManager::update_status);
    connect(&state_, &desktop::AppState::job_changed, this, &WindowManager::on_job);
    connect(&state_, &desktop::AppState::pairing_request, this, &WindowManager::on_pairing);
    connect(&state_, &desktop::AppState::pairing_closed, this, &WindowManager::on_pairing_closed);
    tray_->show();
    // The signals are connected by now, and this call picks up the state as it already is. With
    // last_state_ starting at "stopped", a failure from before the manager existed is still
    // notified.
    update_status();
}

WindowManager::~WindowManager() {
    // A widget that has already gone is a null pointer here, and deleting null does nothing. The
    // menu is deleted by hand because setContextMenu() takes no ownership; the tray icon goes as a
    // child of this object.
    for (auto& [name, w] : windows_) delete w.data();
    for (auto& [origin, d] : pairings_) delete d.data();
    delete menu_;
}

QMenu* WindowManager::_build_menu() {
    auto* menu = new QMenu;
    status_line_ = menu->addAction("Стартиране…");
    // Disabled because it is a label, not a command; update_status() replaces its text.
    status_line_->setEnabled(false);
    menu->addSeparator();
    QAction* open_status = menu->addAction("Отвори", this, [this] { open("status"); });
    QFont bold = open_status->font();
    bold.setBold(true);
    open_status->setFont(bold);
    menu->addAction("Настройки", this, [this] { open("settings"); });
    menu->addAction("Как да използваме", this, [this] { open("help"); });
    menu->addAction("Дебъг", this, [this] { open("debug"); });
    menu->addSeparator();
    menu->addAction("За нас", this, [this] { open("about"); });
    menu->addAction("Изход", this, [this] { quit(); });
    return menu;
}

void WindowManager::set_factory(const QString& name, Factory factory) {
    // Replaces an earlier factory of that name but not a window already built from it.
    factories_[name] = std::move(factory);
}

// Null both for a name that was never opened and for a window that has since been destroyed.
QWidget* WindowManager::window(const QString& name) const {
    auto at = windows_.find(name);
    return at == windows_.end() ? nullptr : at->second.data();
}

QWidget* WindowManager::open(const QString& name) {
    QWidget* w = window(name);
    if (!w) {
        // Reached on first use and also after the window was destroyed, so it is then built anew.
        // A name without a factory gives null and shows nothing.
        auto factory = factories_.find(name);
        if (factory == factories_.end()) return nullptr;
        w = factory->second();
        windows_[name] = w;
    }
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

QString WindowManager::icon_state() const {
    const std::string& s = state_.state();
    // "busy" is derived here for the icon; the state itself stays "running", which the status text
    // relies on.
    if (s == "running" && state_.busy()) return "busy";
    return qs(s);
}

QString WindowManager::status_text() const {
    const std::string& s = state_.state();
    if (s == "running") {
        int port = state_.config().value("port", app::DEFAULT_PORT);
        // With two printers on port 8765 this reads "Работи · 2 принтера · порт 8765".
        return QString("Работи · %1 принтера · порт %2").arg(state_.printers().size()).arg(port);
    }
    if (s == "error") return "Грешка: " + qs(state_.state_message());
    return state_.state_message().empty() ? QString("Спрян") : qs(state_.state_message());
}

void WindowManager::update_status() {
    QString icon = icon_state();
    std::string key = icon.toStdString();
    tray_->setIcon(state_icon(key));
    QString text = status_text();
    status_line_->setText(text);
    status_line_->setIcon(dot(key));
    tray_->setToolTip(NAME + "\n" + text);
    // One notification per failure: only when the state turns to error.
    if (state_.state() == "error" && last_state_ != "error")
        notify(NAME, "Сървърът не тръгна: " + qs(state_.state_message()), QSystemTrayIcon::Critical, 8000);
    // Stored after the comparison above. Each job also comes through here, so without it a lasting
    // error would be notified again and again; going from error to running and back to error
    // notifies twice.
    last_state_ = state_.state();
}

void WindowManager::on_job(const app::Job& job) {
    // Done before the filter below, because any job can change whether the state is busy.
    update_status();
    if (job.action != "print" && job.action != "connect") return;
    const app::Config& config = state_.config();
    // The job's own wording wins; the general one for its state fills in when it has none.
    QString state_text = qs(job.state_text.empty() ? app::state_text(job.state) : job.state_text);
    bool success = job.state == "sent" || job.state == "printed";
    if (success) {
        // A job followed in the printer's queue tells once, when it is printed.
        if (config_flag(config, "notify_success", false) && (job.state == "printed" || job.spool_id.empty()))
            notify(NAME, QString("%1: %2 → %3").arg(state_text, qs(job.title), qs(job.printer)),
                   QSystemTrayIcon::Information, 4000);
        return;
    }
    // Failures are notified unless switched off, the opposite of successes: the fallback applies
    // when the key is missing.
    if ((job.state == "error" || job.state == "denied") && config_flag(config, "notify_error", true))
        notify(NAME + " — " + state_text, qs(job.message), QSystemTrayIcon::Warning, 6000);
}

void WindowManager::on_pairing(const app::Json& request) {
    QString origin = qs(request.value("origin", std::string()));
    // A repeated request while the dialog is open is dropped, so the dialog keeps the code it was
    // opened with.
    if (pairing(origin)) return;
    auto* dialog = new PairingDialog(origin, qs(request.value("code", std::string())));
    // The dialog deletes itself on closing, which empties the QPointer in the map, so a later
    // request from the same origin can open a new one.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    pairings_[origin] = dialog;
    connect(dialog, &PairingDialog::decided, this, &WindowManager::on_pairing_decided);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    notify(NAME, origin + " иска да печата — потвърди в прозореца", QSystemTrayIcon::Information, 8000);
}

void WindowManager::on_pairing_decided(const QString& origin, const QString& decision) {
    // Forgotten before the state hears the decision, so a closing signal sent in response would
    // find no dialog to act on.
    pairings_.erase(origin);
    state_.resolve_pairing(origin.toStdString(), decision.toStdString());
}

void WindowManager::on_pairing_closed(const QString& origin) {
    auto at = pairings_.find(origin);
    if (at == pairings_.end()) return;
    // Copied out first, because erasing the entry destroys the pointer stored in it.
    QPointer<PairingDialog> dialog = at->second;
    pairings_.erase(at);
    if (dialog) dialog->close_silently();
}

PairingDialog* WindowManager::pairing(const QString& origin) const {
    auto at = pairings_.find(origin);
    return at == pairings_.end() ? nullptr : at->second.data();
}

void WindowManager::notify(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                           int ms) {
    tray_->showMessage(title, text, icon, ms);
    Q_EMIT notified(title, text, static_cast<int>(icon), ms);
}

void WindowManager::quit() {
    // On No nothing has been touched yet, so the program simply goes on.
    if (!confirm_quit()) return;
    tray_->hide();
    state_.stop();
    // Applied after the state has stopped, and with false where the update question passes true
    // for a restart.
    if (auto* updater = state_.updater(); updater && updater->has_verified_update()) updater->apply(false);
    // Makes exec() return in run_gui(), which then does its own closing steps.
    QCoreApplication::exit(0);
}

}  // namespace kestrel::ui
