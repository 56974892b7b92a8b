#pragma once
// The bar chart of sheets per day in the statistics tab: one bar per day with print jobs (at most the
// last 31), a red mark just above a bar when that day had errors. GUI thread.
#include <QWidget>
#include <vector>

#include "app/jobs.h"

namespace kestrel::ui {

class DayChart : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::size_t MAX_ROWS = 31;
    explicit DayChart(QWidget* parent = nullptr);
    // Keeps the last 31 rows (in ascending date order) and repaints.
    void set_rows(const std::vector<app::Counters>& rows);
    const std::vector<app::Counters>& rows() const { return rows_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<app::Counters> rows_;
};

}  // namespace kestrel::ui
