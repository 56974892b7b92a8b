/*
 * Turns an update offer into a question and the answer into one call on the updater. The offer's
 * JSON becomes the text, the text goes into a box, and the box blocks in its own event loop until
 * the user ends it. Then the updater is told either to apply with a restart or to postpone.
 */
#include "ui/update_dialog.h"

#include <QMessageBox>
#include <QPushButton>

#include "desktop/updater_link.h"
#include "ui/icons.h"

namespace kestrel::ui {

QString update_text(const app::Json& offer) {
    auto version = offer.value("version", app::Json());
    // A missing, empty or non-text version shows as "?". The two-argument arg() below fills both
    // places in one pass, so a "%2" inside the version would stay as it is.
    QString shown = version.is_string() && !version.get<std::string>().empty()
                        ? QString::fromStdString(version.get<std::string>())
                        : QString("?");
    bool mandatory = offer.value("mandatory", false) == true;
    return QString(
               "Има нова версия %1%2.\n\n"
               "Обновяването отнема няколко секунди — програмата се рестартира сама.\n"
               "Ако избереш „По-късно“, ще се обнови при изход или когато няма печат.")
        .arg(shown, mandatory ? " (задължителна)" : "");
}

QMessageBox* make_update_box(const app::Json& offer) {
    auto* box = new QMessageBox;
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QString::fromUtf8(app::APP_NAME.data(), int(app::APP_NAME.size())) +
                        " — нова версия");
    box->setWindowIcon(app_icon());
    box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box->setText(update_text(offer));
    auto log = offer.value("changelog", app::Json());
    if (log.is_string() && !log.get<std::string>().empty())
        box->setDetailedText(QString::fromStdString(log.get<std::string>()));
    // The object names are how ask_update() finds the button again.
    box->addButton("Обнови сега", QMessageBox::AcceptRole)->setObjectName("update_now");
    box->addButton("По-късно", QMessageBox::RejectRole)->setObjectName("later");
    box->setModal(true);
    return box;
}

void ask_update(desktop::UpdaterLink& updater, const app::Json& offer) {
    QMessageBox* box = make_update_box(offer);
    box->exec();
    auto* now = box->findChild<QPushButton*>("update_now");
    // Compared before the box is deleted, since the button dies with it. Escape or the close
    // button does not yield this button, so both postpone.
    bool install = box->clickedButton() == now;
    delete box;
    if (install)
        updater.apply(true);
    else
        updater.postpone();
}

}  // namespace kestrel::ui
