/*
 * Turns a JSON folder record into form fields and back, and edits a working list of such records
 * through a table. A double click or a button leads to edit_folder(), which opens the form on a
 * copy of the record and, once accepted, stores the freshly built one in folders_. The table is
 * only a picture of folders_: row number and list index are the same, so whatever changes the list
 * has to refill the table afterwards. Missing values, or values of the wrong type, become defaults
 * instead of errors.
 */
#include "ui/folder_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "printing/dispatch.h"

namespace kestrel::ui {

using app::Json;

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The fallback covers a missing key and a value of another type, so get() is not reached for a
// non-string. A present empty string is returned as it is: with "fit" as fallback, {"scale": 5}
// gives "fit" but {"scale": ""} gives "".
std::string text_of(const Json& record, const char* key, const std::string& otherwise = "") {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

// Selects the item carrying `key`; the first item when none does.
void select_key(QComboBox* box, const std::string& key) {
    // findData() compares the hidden key, not the label, and returns -1 for no match; index -1
    // would leave the box without a selection. Item order therefore matters: the first item added
    // is what an unknown key turns into.
    int at = box->findData(qs(key));
    box->setCurrentIndex(at < 0 ? 0 : at);
}

std::string current_key(const QComboBox* box) {
    return box->currentData().toString().toStdString();
}

QString app_name() {
    return QString::fromUtf8(app::APP_NAME.data(), int(app::APP_NAME.size()));
}

}  // namespace

QLabel* hint(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet("color: palette(placeholder-text); font-size: 11px;");
    return label;
}

FolderDialog::FolderDialog(QWidget* parent, const std::vector<std::string>& printers, const Json& folder)
    : QDialog(parent) {
    setWindowTitle("Папка за печат");
    setMinimumWidth(520);
    auto* form = new QFormLayout;

    path_ = new QLineEdit(qs(text_of(folder, "path")));
    auto* choose = new QPushButton("Избери…");
    connect(choose, &QPushButton::clicked, this, &FolderDialog::choose_folder);
    auto* path_row = new QHBoxLayout;
    path_row->addWidget(path_, 1);
    path_row->addWidget(choose);
    form->addRow("Папка:", path_row);

    printer_ = new QComboBox;
    printer_->addItem("Принтерът по подразбиране", QString());
    for (const auto& name : printers) printer_->addItem(qs(name), qs(name));
    select_key(printer_, text_of(folder, "printer"));
    form->addRow("Принтер:", printer_);

    orientation_ = new QComboBox;
    orientation_->addItem("Вертикално", "vertical");
    orientation_->addItem("Хоризонтално", "horizontal");
    orientation_->addItem("Според страницата", "auto");
    select_key(orientation_, text_of(folder, "orientation", "vertical"));
    form->addRow("Ориентация:", orientation_);

    copies_ = new QSpinBox;
    copies_->setRange(1, 99);
    auto copies = folder.find("copies");
    // setValue() clamps to the range, so a stored 0 shows as 1 and 250 as 99; a fraction such as
    // 2.7 is cut to 2 by get<int>().
    copies_->setValue(copies != folder.end() && copies->is_number() ? copies->get<int>() : 1);
    form->addRow("Копия:", copies_);

    paper_ = new QComboBox;
    paper_->setEditable(true);
    paper_->addItem(QString());
    for (const auto& p : printing::PAPERS) paper_->addItem(qs(p));
    for (const char* p : {"100x150", "100x100", "58x40"}) paper_->addItem(p);
    // lineEdit() is null until setEditable(true) has run.
    paper_->lineEdit()->setPlaceholderText("както е в принтера; или 100x150 (мм)");
    // In an editable box this keeps text that matches no item, such as "80x200".
    paper_->setCurrentText(qs(text_of(folder, "paper")));
    form->addRow("Хартия:", paper_);

    scale_ = new QComboBox;
    for (const auto& [key, name] : printing::SCALES) scale_->addItem(qs(name), qs(key));
    select_key(scale_, text_of(folder, "scale", "fit"));
    form->addRow("Мащаб:", scale_);

    after_ = new QComboBox;
    after_->addItem("Премести в подпапка „Отпечатани“", "move");
    after_->addItem("Изтрий файла", "delete");
    select_key(after_, text_of(folder, "after", "move"));
    form->addRow("След печата:", after_);

    enabled_ = new QCheckBox("Включена");
    auto enabled = folder.find("enabled");
    // Only an explicit false unticks the box; a missing or non-boolean value counts as enabled.
    // fill_folders() applies the same rule and has to stay in step.
    enabled_->setChecked(enabled == folder.end() || !enabled->is_boolean() || enabled->get<bool>());
    form->addRow(QString(), enabled_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Cancel)->setText("Отказ");
    connect(buttons, &QDialogButtonBox::accepted, this, &FolderDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &FolderDialog::reject);

    auto* layout = new QVBoxLayout(this);
    // The fields were created without a parent; adding the form to the dialog's own layout hands
    // them to the dialog, which then deletes them.
    layout->addLayout(form);
    layout->addWidget(
        hint("Поддържа PDF, снимки, TXT, HTML и RAW файлове за етикетни/касови принтери (.zpl, "
             ".prn, .epl, .tspl, .escpos). Неуспешните отиват в подпапка „Грешки“.",
             this));
    layout->addWidget(buttons);
}

// Starts from an empty value, so keys of the opened record that have no field in the form are not
// carried over.
Json FolderDialog::record() const {
    Json r;
    r["path"] = path_->text().trimmed().toStdString();
    r["printer"] = current_key(printer_);
    r["orientation"] = current_key(orientation_);
    r["copies"] = copies_->value();
    r["scale"] = current_key(scale_);
    r["after"] = current_key(after_);
    r["enabled"] = enabled_->isChecked();
    QString paper = paper_->currentText().trimmed();
    // No key at all stands for no choice of paper; text_of() reads that back as "".
    if (!paper.isEmpty()) r["paper"] = paper.toStdString();
    return r;
}

void FolderDialog::accept() {
    // Trimmed as in record(), so the path tested here is the one that gets stored.
    QString path = path_->text().trimmed();
    if (path.isEmpty() || !QFileInfo(path).isDir()) {
        QMessageBox::warning(this, app_name(), "Избери съществуваща папка.");
        return;
    }
    // The base call must be qualified, or this would call itself; it ends exec() in edit_folder()
    // with Accepted.
    QDialog::accept();
}

void FolderDialog::choose_folder() {
    QString start = path_->text().trimmed();
    if (start.isEmpty()) start = QDir::homePath();
    QString chosen = QFileDialog::getExistingDirectory(this, "Папка за печат", start);
    // A cancelled chooser returns an empty string and the field keeps its text. Qt returns forward
    // slashes, turned here into the platform's own separators.
    if (!chosen.isEmpty()) path_->setText(QDir::toNativeSeparators(chosen));
}

// Example: orientation "vertical", copies 2 and paper "100x150" give "вертик., 2 копия, 100x150",
// followed by the SCALES label for "fit", the scale assumed when none is stored. One copy, no
// paper or an unknown orientation adds no part.
QString folder_settings_text(const Json& folder) {
    QStringList parts;
    std::string orientation = text_of(folder, "orientation");
    if (orientation == "vertical") parts << "вертик.";
    if (orientation == "horizontal") parts << "хориз.";
    if (orientation == "auto") parts << "авто";
    auto copies = folder.find("copies");
    if (copies != folder.end() && copies->is_number() && copies->get<int>() > 1)
        parts << QString("%1 копия").arg(copies->get<int>());
    if (std::string paper = text_of(folder, "paper"); !paper.empty()) parts << qs(paper);
    std::string scale = text_of(folder, "scale", "fit");
    for (const auto& [key, name] : printing::SCALES)
        if (key == scale) parts << qs(name);
    return parts.join(", ");
}

FoldersTab::FoldersTab(std::function<std::vector<std::string>()> printers, QWidget* parent)
    : QWidget(parent), printers_(std::move(printers)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        hint("Пусни файл в такава папка — отпечатва се сам. Удобно за програми, които не са "
             "сайтове (счетоводство, склад, етикети): нека записват файла в папката.",
             this));
    table_ = new QTableWidget(0, 5, this);
    table_->setHorizontalHeaderLabels({"Папка", "Принтер", "Настройки", "След печата", "Вкл."});
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int c = 1; c < 5; ++c)
        table_->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { edit_folder(row); });
    layout->addWidget(table_, 1);

    auto* buttons = new QHBoxLayout;
    auto add = [&](const char* text, std::function<void()> action) {
        auto* b = new QPushButton(text, this);
        connect(b, &QPushButton::clicked, this, std::move(action));
        buttons->addWidget(b);
    };
    add("Добави…", [this] { edit_folder(-1, true); });
    add("Промени…", [this] { edit_folder(table_->currentRow()); });
    add("Махни", [this] { remove_folder(); });
    add("Отвори папката", [this] { open_folder(); });
    buttons->addStretch(1);
    layout->addLayout(buttons);
}

void FoldersTab::set_folders(std::vector<Json> folders) {
    folders_ = std::move(folders);
    fill_folders();
}

void FoldersTab::fill_folders() {
    table_->setRowCount(int(folders_.size()));
    for (int row = 0; row < int(folders_.size()); ++row) {
        const Json& f = folders_[std::size_t(row)];
        std::string printer = text_of(f, "printer");
        auto enabled = f.find("enabled");
        bool on = enabled == f.end() || !enabled->is_boolean() || enabled->get<bool>();
        QStringList cells{qs(text_of(f, "path")), printer.empty() ? "по подразбиране" : qs(printer),
                          folder_settings_text(f),
                          text_of(f, "after") == "delete" ? "изтрий" : "→ Отпечатани", on ? "да" : "не"};
        // The table owns its items, and setItem() deletes the one it replaces, so refilling does
        // not pile them up.
        for (int c = 0; c < 5; ++c) table_->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
}

void FoldersTab::edit_folder(int row, bool is_new) {
    // is_new, not the -1, asks for a blank form: currentRow() is also -1 when no row is current,
    // and that call has to end here.
    if (!is_new && (row < 0 || row >= int(folders_.size()))) return;
    Json current = is_new ? Json::object() : folders_[std::size_t(row)];
    FolderDialog dialog(this, printers_ ? printers_() : std::vector<std::string>{}, current);
    // The dialog lives on the stack, so the pointer is valid only while exec() runs its nested
    // event loop; it is set before and cleared right after.
    dialog_ = &dialog;
    int answer = dialog.exec();
    dialog_ = nullptr;
    if (answer != QDialog::Accepted) return;
    if (is_new)
        folders_.push_back(dialog.record());
    else
        folders_[std::size_t(row)] = dialog.record();
    fill_folders();
}

void FoldersTab::remove_folder() {
    int row = table_->currentRow();
    if (row < 0 || row >= int(folders_.size())) return;
    folders_.erase(folders_.begin() + row);
    fill_folders();
}

void FoldersTab::open_folder() {
    int row = table_->currentRow();
    if (row < 0 || row >= int(folders_.size())) return;
    // fromLocalFile() is needed because a Windows path parsed as a URL would have its drive letter
    // taken for a scheme.
    QDesktopServices::openUrl(QUrl::fromLocalFile(qs(text_of(folders_[std::size_t(row)], "path"))));
}

}  // namespace kestrel::ui
