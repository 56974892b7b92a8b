#pragma once
// A plain window standing in for a window of the desktop that is not built yet: its title, the server's
// state and a line saying what will be here. GUI thread.
#include <QWidget>

namespace kestrel::desktop {
class AppState;
}

class QLabel;

namespace kestrel::ui {

class PlaceholderWindow : public QWidget {
    Q_OBJECT
  public:
    PlaceholderWindow(desktop::AppState& state, const QString& word, const QString& note,
                      QWidget* parent = nullptr);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void refresh();
    desktop::AppState& state_;
    QLabel* status_;
};

}  // namespace kestrel::ui
