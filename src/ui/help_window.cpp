/*
 * Shows the manual as a dialog that holds no text of its own. The constructor builds an empty
 * browser and two buttons, and the page is put in by refresh, which showEvent calls before the
 * dialog appears. AppState is held by reference and must outlive the window.
 */
#include "ui/help_window.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "app/appconfig.h"
#include "desktop/app_state.h"
#include "ui/autostart_help.h"
#include "ui/help_page.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kestrel::ui {

HelpWindow::HelpWindow(desktop::AppState& state, QWidget* parent) : QDialog(parent), state_(state) {
    setWindowTitle(QString::fromUtf8(app::APP_NAME.data(), int(app::APP_NAME.size())) +
                   " — Как да използваме");
    setWindowIcon(app_icon());
    setModal(false);
    resize(900, 720);

    browser = new QTextBrowser;
    browser->setOpenExternalLinks(true);
    autostart_button = new QPushButton("Автоматично стартиране — ръчно");
    connect(autostart_button, &QPushButton::clicked, this, &HelpWindow::open_autostart_help);
    auto* close_button = new QPushButton("Затвори");
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(autostart_button);
    buttons->addStretch(1);
    buttons->addWidget(close_button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser, 1);
    layout->addLayout(buttons);
}

void HelpWindow::refresh() {
    browser->setHtml(help_page(state_.config().value("port", app::DEFAULT_PORT), colors()));
}

void HelpWindow::showEvent(QShowEvent* event) {
    // Filled before the base class handles the event, so the page is in place when the window
    // appears. A configuration without a port gives the page DEFAULT_PORT.
    refresh();
    QDialog::showEvent(event);
}

AutostartHelp* HelpWindow::open_autostart_help() {
    // This window is the parent, so Qt deletes the help along with it. Later clicks bring the same
    // one forward.
    if (!autostart_help_) autostart_help_ = new AutostartHelp(this);
    autostart_help_->show();
    autostart_help_->raise();
    autostart_help_->activateWindow();
    return autostart_help_;
}

}  // namespace kestrel::ui
