#pragma once
// DebugWindow: the program's log, live. Shows what the log bus still holds, then every new record as
// one appended line; the level filter, the search and the end of a pause rebuild the view from the bus
// (the window keeps no records of its own). The big switch turns debug mode on and off.
//
// GUI thread only; the bus delivers its records here queued. Records that arrive during one pass of the
// event loop are appended together, so a burst of thousands a second costs one edit and one layout per
// pass instead of one per record, and the window stays responsive.
#include <QTimer>
#include <QWidget>
#include <vector>

#include "desktop/log_bus.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTextEdit;
class QPushButton;

namespace kestrel::desktop {
class AppState;
}

namespace kestrel::ui {

// The number of a level name (unknown names count as INFO) and its label in a line.
int level_number(const std::string& level);
QString level_text(const std::string& level);
// One line of the view as rich text.
QString debug_line(const desktop::FeedRecord& record);

class DebugWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr int MAX_BLOCKS = 20000;
    DebugWindow(desktop::AppState& state, desktop::LogBus& bus, QWidget* parent = nullptr);

    // Appends one record's line now (when shown) and updates the count.
    void on_record(const desktop::FeedRecord& record);
    void rebuild();
    void update_switch();
    bool visible_record(const desktop::FeedRecord& record) const;
    // The lines shown, as plain text.
    QString shown_text() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // A record the bus announced: kept until the event loop's pass ends, then appended with the others.
    void queue_record(const desktop::FeedRecord& record);
    void append_pending();
    // Appends the shown ones of `records`, one block each, in one edit; keeps the scrolling rules.
    void append_records(const std::vector<desktop::FeedRecord>& records);
    void update_count();
    void save_to_file();

    desktop::AppState& state_;
    desktop::LogBus& bus_;
    QPushButton* switch_ = nullptr;
    QLabel* hint_ = nullptr;
    QComboBox* level_ = nullptr;
    QLineEdit* search_ = nullptr;
    QCheckBox* follow_ = nullptr;
    QCheckBox* pause_ = nullptr;
    QTextEdit* view_ = nullptr;
    QLabel* count_ = nullptr;
    std::vector<desktop::FeedRecord> pending_;
    // The serial of the newest bus record the view already shows or has left behind (rebuilt, cleared).
    std::uint64_t shown_through_ = 0;
    QTimer flush_;
};

}  // namespace kestrel::ui
