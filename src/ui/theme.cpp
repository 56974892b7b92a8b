#include "ui/theme.h"

#include <QGuiApplication>
#include <QPalette>

namespace kestrel::ui {

bool is_dark() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

const Palette& colors() {
    return is_dark() ? DARK : LIGHT;
}

}  // namespace kestrel::ui
