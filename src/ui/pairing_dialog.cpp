/*
 * Asks the user about one site and reports the answer through the `decided` signal. The four
 * buttons come from a table and lead to finish; closing the window leads to reject. Both check and
 * set decided_ before emitting, so whichever comes first wins and later calls just close the
 * dialog.
 */
#include "ui/pairing_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/appconfig.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kestrel::ui {

namespace {

// The label is what the user reads. The decision is the word sent with the signal, and it also
// serves as the button's object name.
struct Choice {
    const char* label;
    const char* decision;
};
constexpr Choice CHOICES[] = {
    {"Разреши винаги", "always"},
    {"Само този път", "once"},
    {"Откажи", "deny"},
    {"Блокирай", "block"},
};

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

PairingDialog::PairingDialog(const QString& origin, const QString& code, QWidget* parent)
    : QDialog(parent), origin_(origin), code_(code) {
    setWindowTitle(qs(app::APP_NAME) + " — нов сайт");
    setWindowIcon(app_icon());
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setMinimumWidth(480);
    setModal(false);

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel("<h3 style='margin:0'>Сайт иска да печата на този компютър</h3>");
    // The origin comes from the site: shown as text, never as markup.
    auto* site = new QLabel(QString("<span style='font-size:16px; font-weight:700; color:%1'>%2</span>")
                                .arg(qs(colors().info), origin.toHtmlEscaped()));
    site->setTextFormat(Qt::RichText);
    site->setTextInteractionFlags(Qt::TextSelectableByMouse);
    site->setObjectName("origin");
    auto* code_line =
        new QLabel(QString("Код за проверка: <b style='font-size:18px; letter-spacing:4px'>%1</b>")
                       .arg(code.toHtmlEscaped()));
    code_line->setTextFormat(Qt::RichText);
    code_line->setObjectName("code");
    auto* advice = new QLabel(
        "Сравни кода с този, който показва сайтът. Разреши само сайтове, които познаваш — "
        "разрешеният сайт може да печата без да пита.");
    advice->setWordWrap(true);
    for (QWidget* w : {static_cast<QWidget*>(heading), static_cast<QWidget*>(site),
                       static_cast<QWidget*>(code_line), static_cast<QWidget*>(advice)})
        layout->addWidget(w);

    auto* row = new QHBoxLayout;
    for (const auto& choice : CHOICES) {
        auto* b = new QPushButton(QString::fromUtf8(choice.label));
        b->setObjectName(choice.decision);
        // Push buttons in a dialog are auto-default, so the one with the focus would take over
        // Enter. With that off, Enter stays with the default button set below.
        b->setAutoDefault(false);
        QString decision = choice.decision;
        connect(b, &QPushButton::clicked, this, [this, decision] { finish(decision); });
        row->addWidget(b);
        if (decision == "always") b->setDefault(true);  // Enter approves for good
    }
    layout->addLayout(row);
}

// Finds a button by its decision word, such as "once"; null for a word not in CHOICES. Asking for
// "code" finds nothing either, since that object is a label.
QPushButton* PairingDialog::button(const QString& decision) const {
    return findChild<QPushButton*>(decision);
}

void PairingDialog::finish(const QString& decision) {
    if (!decided_) {
        // Set before the signal goes out, so a slot that closes the dialog cannot cause a second
        // decision.
        decided_ = true;
        Q_EMIT decided(origin_, decision);
    }
    accept();
}

void PairingDialog::reject() {
    if (!decided_) {
        decided_ = true;
        Q_EMIT decided(origin_, "deny");
    }
    QDialog::reject();
}

void PairingDialog::close_silently() {
    // Must come before close: QDialog's close handling calls reject on a visible dialog, which
    // would otherwise emit `deny`.
    decided_ = true;
    close();
}

}  // namespace kestrel::ui
