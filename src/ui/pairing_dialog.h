#pragma once
// The question a site's first connection raises in access mode `ask`: the site's origin and the code
// the page shows too, and four answers. Exactly one decision leaves a dialog: the first button, or
// `deny` when it is closed any other way; close_silently ends it with none (the server stopped
// waiting). Not modal: one dialog per origin, several at once. GUI thread.
#include <QDialog>
#include <QString>

class QPushButton;

namespace kestrel::ui {

class PairingDialog : public QDialog {
    Q_OBJECT
  public:
    PairingDialog(const QString& origin, const QString& code, QWidget* parent = nullptr);

    const QString& origin() const { return origin_; }
    const QString& code() const { return code_; }
    bool is_decided() const { return decided_; }
    QPushButton* button(const QString& decision) const;

    // Emits the decision unless one was made, then closes (accepted).
    void finish(const QString& decision);
    // Closes without a decision.
    void close_silently();

  Q_SIGNALS:
    void decided(const QString& origin, const QString& decision);

  protected:
    // The window's close button and Escape both end here.
    void reject() override;

  private:
    QString origin_, code_;
    bool decided_ = false;
};

}  // namespace kestrel::ui
