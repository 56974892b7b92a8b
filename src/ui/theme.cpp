/*
 * Chooses the light or dark colours by the application's palette and mends placeholder text too
 * faint to read. Without a QGuiApplication the choice is light and nothing is mended.
 */
#include "ui/theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <cstdlib>

namespace kestrel::ui {

bool is_dark() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

const Palette& colors() {
    return is_dark() ? DARK : LIGHT;
}

namespace {

// The lightness the hint shows with on the field, its alpha laid over the background.
int shown_lightness(const QColor& hint, const QColor& base) {
    double a = hint.alphaF();
    return int(hint.lightness() * a + base.lightness() * (1 - a));
}

}  // namespace

void keep_placeholders_readable() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QPalette palette = QGuiApplication::palette();
    bool changed = false;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        QColor base = palette.color(group, QPalette::Base);
        QColor hint = palette.color(group, QPalette::PlaceholderText);
        // An opaque hint of lightness 200 on a field of 255 differs by 55 and is replaced with the
        // text colour at half opacity; one of 100 differs by 155 and stays.
        if (std::abs(shown_lightness(hint, base) - base.lightness()) >= 64) continue;
        QColor text = palette.color(group, QPalette::Text);
        text.setAlpha(128);
        palette.setColor(group, QPalette::PlaceholderText, text);
        changed = true;
    }
    if (changed) QGuiApplication::setPalette(palette);
}

}  // namespace kestrel::ui
