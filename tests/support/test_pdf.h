#pragma once
// PDF files made with Qt for tests: one page per given size in points, each page showing its number.
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <filesystem>
#include <utility>
#include <vector>

#include "app/fsutil.h"

namespace kestrel::test {

inline void write_test_pdf(const std::filesystem::path& path,
                           const std::vector<std::pair<double, double>>& pages) {
    QPdfWriter writer(QString::fromStdString(app::path_text(path)));
    writer.setResolution(72);
    auto size_of = [](std::pair<double, double> p) {
        return QPageSize(QSizeF(p.first, p.second), QPageSize::Point, QString(), QPageSize::ExactMatch);
    };
    writer.setPageSize(size_of(pages.front()));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) {
            writer.setPageSize(size_of(pages[i]));
            writer.newPage();
        }
        painter.drawText(QPointF(20, 40), QString("Page %1").arg(i + 1));
    }
    painter.end();
}

// A PDF of `count` A4 pages.
inline void write_test_pdf(const std::filesystem::path& path, int count) {
    write_test_pdf(path, std::vector<std::pair<double, double>>(static_cast<std::size_t>(count), {595, 842}));
}

}  // namespace kestrel::test
