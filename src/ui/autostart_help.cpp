/*
 * Builds the modeless help dialog that shows a page of manual autostart steps and offers buttons
 * for its command, program path and folder. The constructor makes the widgets and fills the page
 * through refresh(), which joins freshly read facts with the current palette. The copy buttons
 * don't read the page: they ask desktop::autostart again at each click. Opening the folder goes
 * through the replaceable open_url callback, and failures there end in a message box.
 */
#include "ui/autostart_help.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/platform.h"
#include "desktop/autostart.h"
#include "ui/autostart_page.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kestrel::ui {

namespace fs = std::filesystem;

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

QString path_qs(const fs::path& path) {
    return QString::fromStdString(app::path_text(path));
}

// The roaming application data folder's Startup folder (shell:startup).
fs::path windows_startup_folder() {
    auto appdata = app::env("APPDATA").value_or("");
    fs::path base = !appdata.empty()
                        ? app::u8path(appdata)
                        : app::u8path(app::env("USERPROFILE").value_or("")) / "AppData" / "Roaming";
    return base / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
}

}  // namespace

AutostartHelp::AutostartHelp(QWidget* parent) : QDialog(parent) {
    // Set before any button can be clicked, because open_folder() calls it without checking for an
    // empty function.
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    setWindowTitle(qs(app::APP_NAME) + " — автоматично стартиране");
    setWindowIcon(app_icon());
    setModal(false);
    resize(820, 680);

    browser = new QTextBrowser;
    browser->setOpenExternalLinks(true);
    copy_command = new QPushButton("Копирай командата");
    connect(copy_command, &QPushButton::clicked, this, [] {
        QApplication::clipboard()->setText(QString::fromStdString(desktop::autostart::command()));
    });
    copy_program = new QPushButton("Копирай пътя до програмата");
    connect(copy_program, &QPushButton::clicked, this,
            [] { QApplication::clipboard()->setText(path_qs(desktop::autostart::program_path())); });
    folder = new QPushButton(app::is_windows() ? "Отвори папката Startup" : "Отвори папката autostart");
    connect(folder, &QPushButton::clicked, this, &AutostartHelp::open_folder);
    auto* close_button = new QPushButton("Затвори");
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(copy_command);
    buttons->addWidget(copy_program);
    buttons->addWidget(folder);
    buttons->addStretch(1);
    buttons->addWidget(close_button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser, 1);
    layout->addLayout(buttons);
    // Needs browser to exist already, so it comes after the widgets are made.
    refresh();
}

void AutostartHelp::refresh() {
    browser->setHtml(autostart_page(autostart_facts(), colors()));
}

void AutostartHelp::showEvent(QShowEvent* event) {
    // The page is replaced before the base class handles the show, so a reopened window starts
    // with the current status and colours.
    refresh();
    QDialog::showEvent(event);
}

void AutostartHelp::open_folder() {
    fs::path target =
        app::is_windows() ? windows_startup_folder() : desktop::autostart::desktop_file().parent_path();
    if (!app::is_windows()) {
        std::error_code ec;
        // An existing folder is no error here: ec is set only when the folder can't be made, and
        // then nothing is opened.
        fs::create_directories(target, ec);
        if (ec) {
            QMessageBox::warning(
                this, qs(app::APP_NAME),
                "Папката не се създаде:\n" + path_qs(target) + "\n" + QString::fromStdString(ec.message()));
            return;
        }
    }
    if (!open_url(QUrl::fromLocalFile(path_qs(target))))
        QMessageBox::warning(this, qs(app::APP_NAME), "Папката не се отвори:\n" + path_qs(target));
}

}  // namespace kestrel::ui
