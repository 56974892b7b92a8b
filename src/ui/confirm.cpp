#include "ui/confirm.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/appconfig.h"

namespace kestrel::ui {

// Qt's standard buttons keep their roles (and what callers and tests look them up by); only their
// words change.
bool confirm(QWidget* parent, const QString& text, bool default_yes) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(app::APP_NAME.data(), int(app::APP_NAME.size())),
                    text, QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText("Да");
    box.button(QMessageBox::No)->setText("Не");
    box.setDefaultButton(default_yes ? QMessageBox::Yes : QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace kestrel::ui
