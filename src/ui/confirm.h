#pragma once
// A yes/no question in the program's words: Qt's standard buttons would read "Yes" and "No" on a
// machine without Qt's own translations.
#include <QString>

class QWidget;

namespace kestrel::ui {

// Asks `text` under the program's name with the buttons "Да" and "Не"; true only for "Да". Escape and
// closing the box answer "Не"; `default_yes` picks the button that Enter presses.
bool confirm(QWidget* parent, const QString& text, bool default_yes = true);

}  // namespace kestrel::ui
