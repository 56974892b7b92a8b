/*
 * Draws one bar per stored row, scaled to the largest sheet count, with an error mark above a bar
 * and dates below. set_rows() copies the newest rows and asks for a repaint; paintEvent() works
 * out the whole layout from those rows and the current size, so resizing needs no other state.
 */
#include "ui/day_chart.h"

#include <QPainter>
#include <algorithm>

#include "ui/theme.h"

namespace kestrel::ui {

namespace {
constexpr int LEFT = 36, BOTTOM = 22, TOP = 10;

QColor role_color(std::string_view hex) {
    return QColor(QString::fromLatin1(hex.data(), qsizetype(hex.size())));
}
}  // namespace

DayChart::DayChart(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(170);
}

void DayChart::set_rows(const std::vector<app::Counters>& rows) {
    // Rows arrive oldest first, so the tail is kept: of 40 rows the first 9 are dropped.
    auto from = rows.size() > MAX_ROWS ? rows.end() - MAX_ROWS : rows.begin();
    rows_.assign(from, rows.end());
    update();
}

void DayChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(palette().color(foregroundRole()));
    const double W = width(), H = height();
    if (rows_.empty()) {
        p.drawText(rect(), Qt::AlignCenter, "Няма печат за този период");
        return;
    }
    // Starting at 1 keeps the division below valid when each day has zero sheets.
    std::int64_t top = 1;
    for (const auto& r : rows_) top = std::max(top, r.sheets);
    const double plot = H - BOTTOM - TOP;
    const auto n = static_cast<int>(rows_.size());
    // Width 344 with 30 rows gives slots of 10 and bars of 7.
    const double slot = (W - LEFT - 8) / n;
    const double bar = std::clamp(slot * 0.7, 4.0, 36.0);
    p.drawText(QRectF(0, TOP, 30, 14), Qt::AlignRight, QString::number(top));
    p.drawText(QRectF(0, H - BOTTOM - 14, 30, 14), Qt::AlignRight, "0");
    const QColor info = role_color(colors().info), error = role_color(colors().error);
    // Thins the dates when there are more than 14 bars: 31 rows label each third one.
    const int every = std::max(1, n / 10);
    for (int i = 0; i < n; ++i) {
        const auto& row = rows_[std::size_t(i)];
        const double x = LEFT + i * slot + (slot - bar) / 2;
        const double h = plot * double(row.sheets) / double(top);
        p.fillRect(QRectF(x, H - BOTTOM - h, bar, h), info);
        if (row.errors != 0) {
            const double m = std::clamp(plot * 0.05, 3.0, 6.0);
            p.fillRect(QRectF(x, H - BOTTOM - h - m - 1, bar, m), error);
        }
        if (n <= 14 || i % every == 0) {
            // Drops the year: 2024-03-07 is drawn as 03.07.
            QString date = QString::fromStdString(row.name).mid(5).replace('-', '.');
            p.drawText(QRectF(x - 20, H - BOTTOM + 4, bar + 40, 16), Qt::AlignHCenter, date);
        }
    }
}

}  // namespace kestrel::ui
