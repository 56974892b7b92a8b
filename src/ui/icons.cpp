/*
 * Turns a state name into pictures: the name is looked up in COLORS and the colour found fills a
 * disc, either as a badge on the program picture or as a separate dot. Both drawings go through
 * color_of, so an unknown name ends in the same colour in either.
 */
#include "ui/icons.h"

#include <QFile>
#include <QPainter>

#include "app/appconfig.h"
#include "app/fsutil.h"

namespace kestrel::ui {

namespace {

QString asset(const char* name) {
    return QString::fromStdString(app::path_text(app::ASSETS() / name));
}

QColor color_of(std::string_view state) {
    std::string_view hex = state_color(state);
    return QColor(QString::fromLatin1(hex.data(), static_cast<int>(hex.size())));
}

}  // namespace

std::string_view state_color(std::string_view state) {
    for (const auto& [name, hex] : COLORS)
        if (name == state) return hex;
    // The fallback goes by position: index 3 must remain the `stopped` entry if COLORS is
    // reordered.
    return COLORS[3].second;
}

QIcon app_icon() {
    QString ico = asset("icon.ico");
    // QIcon does not report a missing file when it is constructed, so the file is looked for
    // first.
    if (QFile::exists(ico)) return QIcon(ico);
    return QIcon(asset("icon.png"));
}

QPixmap state_pixmap(std::string_view state) {
    QPixmap picture(asset("icon-256.png"));
    if (picture.isNull()) {
        // A painter cannot draw on a null pixmap, and a new pixmap starts with undefined content,
        // so it is sized and cleared first.
        picture = QPixmap(256, 256);
        picture.fill(Qt::transparent);
    }
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // The inner disc starts 10 pixels further in and is 20 narrower (96 against 116), which leaves
    // a white ring 10 pixels wide around the colour.
    painter.drawEllipse(QRect(2, 2, 116, 116));
    painter.setBrush(color_of(state));
    painter.drawEllipse(QRect(12, 12, 96, 96));
    painter.end();
    return picture;
}

QIcon state_icon(std::string_view state) {
    return QIcon(state_pixmap(state));
}

QPixmap dot_pixmap(std::string_view state, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_of(state));
    painter.drawEllipse(QRectF(0, 0, size, size));
    painter.end();
    return pixmap;
}

// The colour is the message: a disabled entry (the tray menu's status line) shows it too, not greyed.
QIcon dot(std::string_view state, int size) {
    QPixmap pixmap = dot_pixmap(state, size);
    QIcon icon(pixmap);
    icon.addPixmap(pixmap, QIcon::Disabled);
    return icon;
}

}  // namespace kestrel::ui
