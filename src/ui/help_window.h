#pragma once
// HelpWindow ("Как да използваме"): the user manual, built anew from the configured port and the
// current colours every time the window is shown, so a changed port or theme shows at the next
// opening. Opens its AutostartHelp (one per window, made on first use). GUI thread.
#include <QDialog>

class QPushButton;
class QTextBrowser;

namespace kestrel::desktop {
class AppState;
}

namespace kestrel::ui {

class AutostartHelp;

class HelpWindow : public QDialog {
    Q_OBJECT
  public:
    explicit HelpWindow(desktop::AppState& state, QWidget* parent = nullptr);

    void refresh();
    // Shows and raises the autostart help, creating it on first use.
    AutostartHelp* open_autostart_help();

    // ---- controls, for tests ----
    QTextBrowser* browser;
    QPushButton* autostart_button;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    desktop::AppState& state_;
    AutostartHelp* autostart_help_ = nullptr;
};

}  // namespace kestrel::ui
