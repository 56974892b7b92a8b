#pragma once
// The main window: the server at a glance (header, seven cards, the engine and access lines) above three
// tabs: printers, jobs and statistics. It keeps no data beyond its widgets and the statistics last shown:
// every refresh reads AppState, every action is an AppState operation. GUI thread only; the statistics
// and jobs no longer held in memory are asked of AppState's store thread and shown when they arrive.
#include <QFrame>
#include <QTimer>
#include <QWidget>
#include <optional>

#include "app/jobs.h"

namespace kestrel::desktop {
class AppState;
}

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;

namespace kestrel::ui {

class DayChart;

// One summary card: a title over a value.
class Card : public QFrame {
    Q_OBJECT
  public:
    explicit Card(const QString& title, QWidget* parent = nullptr);
    // The value's text, in `color` when given (otherwise the value's own style is cleared).
    void set(const QString& text, const std::optional<QString>& color = std::nullopt);
    QLabel* value() const { return value_; }

  private:
    QLabel* value_;
};

class StatusWindow : public QWidget {
    Q_OBJECT
  public:
    explicit StatusWindow(desktop::AppState& state, QWidget* parent = nullptr);

    void refresh();
    void refresh_cards();
    void fill_printers();
    void fill_jobs();
    void fill_stats();
    void on_job(const app::Job& job);
    void on_printer_selected();
    void engine_changed(int index);
    void probe_selected();
    void print_test();
    // Saves the corrections row for the selected printer through AppState.
    void save_corrections();
    void update_job_buttons();
    void reprint(bool choose);
    void cancel_job();
    void show_job();
    void clear_history();
    void export_stats();
    // The statistics as last shown (set when an answer of the store arrives).
    const std::optional<app::Stats>& stats_data() const { return stats_data_; }
    std::optional<QString> selected_printer() const;
    std::optional<app::Job> selected_job() const;
    // The start of the chosen statistics period; none for "Всичко".
    std::optional<double> since() const;

    // Replaceable questions and answers, so that tests drive the dialogs.
    std::function<bool(const QString& text)> ask = nullptr;
    std::function<std::optional<QString>(const QStringList& names, int current)> choose_printer = nullptr;
    std::function<QString(const QString& proposed)> save_name = nullptr;
    std::function<void(const QString& title, const QString& text)> inform = nullptr;

  Q_SIGNALS:
    // The statistics answer arrived and is shown.
    void stats_shown();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* _build_header();
    QWidget* _build_printers_tab();
    QLayout* _build_corrections_row();
    void _show_corrections(const std::optional<QString>& printer);
    QWidget* _build_jobs_tab();
    QWidget* _build_stats_tab();
    void _job_menu(const QPoint& at);
    void _set_job_row(int row, const app::Job& job);
    bool _visible(const app::Job& job) const;
    void _show_stats(const app::Stats& stats);
    void _with_selected_job(std::function<void(const app::Job&)> then);

    desktop::AppState& state_;
    std::optional<app::Stats> stats_data_;
    QTimer timer_;
    QLabel* subtitle_ = nullptr;
    std::vector<Card*> cards_;
    QLabel* engine_line_ = nullptr;
    QLabel* access_line_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    // printers
    QTableWidget* printers_ = nullptr;
    QPushButton* probe_button_ = nullptr;
    QComboBox* engine_ = nullptr;
    QLabel* detail_ = nullptr;
    QComboBox* test_kind_ = nullptr;
    QComboBox* orientation_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QComboBox* fix_paper_ = nullptr;
    QComboBox* fix_scale_ = nullptr;
    QComboBox* fix_orientation_ = nullptr;
    QSpinBox* fix_copies_ = nullptr;
    QComboBox* fix_encoding_ = nullptr;
    QPushButton* fix_save_ = nullptr;
    // The printer whose corrections the row shows: refills for other reasons keep the user's edits.
    std::optional<QString> corrections_of_;
    // jobs
    QCheckBox* print_only_ = nullptr;
    QLineEdit* search_ = nullptr;
    QTableWidget* jobs_ = nullptr;
    QPushButton* reprint_button_ = nullptr;
    QPushButton* reprint_on_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* details_button_ = nullptr;
    // statistics
    QComboBox* period_ = nullptr;
    QLabel* summary_ = nullptr;
    DayChart* chart_ = nullptr;
    QTableWidget* by_printer_ = nullptr;
    QTableWidget* by_origin_ = nullptr;
    int stats_asked_ = 0;  // answers to older questions than the last are not shown
    // The record of a selected job no longer held in memory, as the store answered.
    std::optional<app::Job> fetched_;
};

// The common set-up of the window's tables.
void setup_table(QTableWidget* table);

}  // namespace kestrel::ui
