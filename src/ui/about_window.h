#pragma once
// AboutWindow: the program's name, version and purpose, the maker's logo and contacts, and the state of
// the self-update (offered, downloaded or refused) with "check now" and "install now". The window only
// reads the updater and asks it to act; without one (no state, or the stand-in) the update line is "—".
//
// GUI thread only; the updater's signals arrive there.
#include <QDialog>
#include <QPointer>
#include <string_view>

class QLabel;
class QPushButton;

namespace kestrel::desktop {
class AppState;
class Updater;
}  // namespace kestrel::desktop

namespace kestrel::ui {

// The contact links: a map search for an address ("+" between its words), a telephone number with
// only its digits and "+", an e-mail address, and a site address as shown (without "https://").
QString map_link(std::string_view address);
QString phone_link(std::string_view phone);
QString mail_link(std::string_view email);
QString site_text(std::string_view site);

class AboutWindow : public QDialog {
    Q_OBJECT
  public:
    explicit AboutWindow(desktop::AppState* state = nullptr, QWidget* parent = nullptr);

    // Rebuilds the update label and the buttons from the updater's record.
    void refresh_update();

  protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void check_now();
    void apply_now();

    desktop::AppState* state_;
    QPointer<desktop::Updater> updater_;
    QLabel* update_label_ = nullptr;
    QPushButton* check_ = nullptr;
    QPushButton* apply_ = nullptr;
};

}  // namespace kestrel::ui
