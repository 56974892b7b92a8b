/*
 * Shows the server's state, its message and the printer names in one label, above a fixed note.
 * AppState's changed signal drives refresh, which builds the whole text again from the current
 * state. Closing hides the window, so it stays connected and is up to date when shown again.
 */
#include "ui/placeholder_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "app/appconfig.h"
#include "desktop/app_state.h"
#include "ui/icons.h"

namespace kestrel::ui {

PlaceholderWindow::PlaceholderWindow(desktop::AppState& state, const QString& word, const QString& note,
                                     QWidget* parent)
    : QWidget(parent), state_(state) {
    setWindowTitle(QString::fromUtf8(app::APP_NAME.data(), int(app::APP_NAME.size())) + " — " + word);
    setWindowIcon(app_icon());
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    status_ = new QLabel;
    status_->setObjectName("status");
    auto* text = new QLabel(note);
    text->setWordWrap(true);
    layout->addWidget(status_);
    layout->addWidget(text);
    connect(&state_, &desktop::AppState::changed, this, &PlaceholderWindow::refresh);
    // The signal reports later changes only; this call fills the label for the first time.
    refresh();
}

void PlaceholderWindow::refresh() {
    QString printers;
    // The label reads this as markup, so names are escaped. A printer without a name gives an
    // empty bullet.
    for (const auto& p : state_.printers())
        printers += "<br>• " + QString::fromStdString(p.value("name", "")).toHtmlEscaped();
    status_->setText(QString("<b>Сървър:</b> %1 %2<br><b>Принтери:</b> %3%4")
                         .arg(QString::fromStdString(state_.state()),
                              QString::fromStdString(state_.state_message()).toHtmlEscaped())
                         .arg(state_.printers().size())
                         .arg(printers));
}

// Windows are kept for the whole run: closing only hides.
void PlaceholderWindow::closeEvent(QCloseEvent* event) {
    // An accepted close event would let Qt go on with closing; ignoring it leaves hide as the sole
    // effect.
    event->ignore();
    hide();
}

}  // namespace kestrel::ui
