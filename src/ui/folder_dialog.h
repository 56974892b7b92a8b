#pragma once
// The hot-folder editor: FolderDialog shows one folder record in a form and, on OK, returns a new
// record with exactly the keys the watcher reads; FoldersTab lists a working list of records and edits
// it with that dialog. Nothing here writes the configuration: the settings window saves the list.
// GUI thread.
#include <QDialog>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/appconfig.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTableWidget;

namespace kestrel::ui {

// A word-wrapped hint label in the muted hint style of the settings window.
QLabel* hint(const QString& text, QWidget* parent = nullptr);

class FolderDialog : public QDialog {
    Q_OBJECT
  public:
    FolderDialog(QWidget* parent, const std::vector<std::string>& printers, const app::Json& folder);

    // The record the form shows now: path (trimmed), printer, orientation, copies, scale, after,
    // enabled, and paper when its text is not empty.
    app::Json record() const;
    // OK: refuses a path that is not an existing folder with a warning and stays open.
    void accept() override;

    QLineEdit* path_field() const { return path_; }
    QComboBox* printer_box() const { return printer_; }
    QComboBox* orientation_box() const { return orientation_; }
    QSpinBox* copies_box() const { return copies_; }
    QComboBox* paper_box() const { return paper_; }
    QComboBox* scale_box() const { return scale_; }
    QComboBox* after_box() const { return after_; }
    QCheckBox* enabled_box() const { return enabled_; }

  private:
    void choose_folder();

    QLineEdit* path_;
    QComboBox* printer_;
    QComboBox* orientation_;
    QSpinBox* copies_;
    QComboBox* paper_;
    QComboBox* scale_;
    QComboBox* after_;
    QCheckBox* enabled_;
};

// The "Папки" tab: the hint, the folder table and its buttons over a working list of records.
class FoldersTab : public QWidget {
    Q_OBJECT
  public:
    // `printers` gives the printer names at the moment a dialog opens.
    explicit FoldersTab(std::function<std::vector<std::string>()> printers, QWidget* parent = nullptr);

    // Replaces the working list (a copy of `hot_folders`) and fills the table.
    void set_folders(std::vector<app::Json> folders);
    const std::vector<app::Json>& folders() const { return folders_; }

    void fill_folders();
    // Opens the dialog for `row`, or for a new folder when row is -1; a row outside the list does
    // nothing.
    void edit_folder(int row, bool is_new = false);
    void remove_folder();
    void open_folder();

    QTableWidget* table() const { return table_; }
    // The dialog opened last (for tests that drive it); null when none is open.
    FolderDialog* open_dialog() const { return dialog_; }

  private:
    std::function<std::vector<std::string>()> printers_;
    std::vector<app::Json> folders_;
    QTableWidget* table_;
    FolderDialog* dialog_ = nullptr;
};

// The "Настройки" column of one record: orientation, copies, paper and scale in short.
QString folder_settings_text(const app::Json& folder);

}  // namespace kestrel::ui
