#pragma once
// The settings window: five tabs over the configuration, loaded afresh on every show and handed to
// AppState::apply_config on "Запази"; it also switches autostart and renews the local token. Keys it
// does not show are carried over from the file as it is at the moment of saving, so a hand edit made
// while the window was open is not lost. GUI thread.
#include <QDialog>

#include "app/appconfig.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace kestrel::desktop {
class AppState;
}

namespace kestrel::ui {

class FoldersTab;

class SettingsWindow : public QDialog {
    Q_OBJECT
  public:
    explicit SettingsWindow(desktop::AppState& state, QWidget* parent = nullptr);

    // Sets every control from the configuration and the autostart status.
    void load();
    // Writes the configuration; false (with the warning shown) when it could not be written.
    bool save();
    void engine_selected();
    // Asks for a site's address and appends it, normalised, to `list`.
    void add_origin(QListWidget* list);
    // Adds a normalised answer; the refusal text when it is not accepted, else empty.
    QString add_origin_text(QListWidget* list, const QString& answer);
    void renew_token();
    void browse_sumatra();

    // The configuration the controls describe, over `base`.
    app::Config collect(app::Config base) const;

    // ---- controls, for tests ----
    QTabWidget* tabs;
    QCheckBox* autostart;
    QLabel* autostart_state;
    QSpinBox* port;
    QCheckBox* network;
    QSpinBox* download_timeout;
    QCheckBox* notify_success;
    QCheckBox* notify_error;
    QComboBox* access_mode;
    QListWidget* allowed;
    QListWidget* blocked;
    QLineEdit* token;
    QLabel* local_hint;
    QComboBox* engine;
    QLabel* engine_hint;
    QLineEdit* sumatra;
    QCheckBox* keep_downloads;
    QSpinBox* retry_count;
    QSpinBox* retry_delay;
    QCheckBox* check_ready;
    QSpinBox* queue_max_wait;
    QCheckBox* track_jobs;
    QSpinBox* cache_hours;
    QSpinBox* history_days;
    FoldersTab* folders;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* general_tab();
    QWidget* access_tab();
    QWidget* print_tab();
    QWidget* queue_tab();
    QWidget* origin_group(const QString& title, QListWidget*& list);

    desktop::AppState& state_;
    QWidget* autostart_help_ = nullptr;
};

}  // namespace kestrel::ui
