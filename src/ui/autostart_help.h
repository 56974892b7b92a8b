#pragma once
// AutostartHelp: how to make the program start at login by hand, on Windows and on Linux, with this
// installation's command and paths, and buttons that copy them and open the startup folder. The page
// is built with the window and again on every show, so the recorded state is current. GUI thread.
#include <QDialog>
#include <QUrl>
#include <functional>

class QPushButton;
class QTextBrowser;

namespace kestrel::ui {

class AutostartHelp : public QDialog {
    Q_OBJECT
  public:
    explicit AutostartHelp(QWidget* parent = nullptr);

    // Rebuilds the page from the autostart status and the current colours.
    void refresh();
    // Windows: the Startup folder under APPDATA. Elsewhere: the autostart folder, created when missing.
    void open_folder();

    // How a folder is shown to the user: the desktop's file manager by default (tests record it).
    std::function<bool(const QUrl&)> open_url;

    // ---- controls, for tests ----
    QTextBrowser* browser;
    QPushButton* copy_command;
    QPushButton* copy_program;
    QPushButton* folder;

  protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace kestrel::ui
