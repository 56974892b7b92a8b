/*
 * Edits the configuration through a set of tabs. The constructor builds the controls without
 * configuration values; load fills them from AppState when the window is shown, and save gathers
 * them with collect, laid over the file read afresh, and hands the result to AppState. Edits stay
 * in the controls until then, so Cancel drops them. Two things live outside that path: autostart,
 * which save sets in the system after the configuration, and the local key, which is renewed at
 * once.
 */
#include "ui/settings_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "desktop/app_state.h"
#include "desktop/autostart.h"
#include "printing/dispatch.h"
#include "ui/autostart_help.h"
#include "ui/folder_dialog.h"
#include "ui/confirm.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kestrel::ui {

using app::Config;
using app::Json;

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

QString app_name() {
    return qs(app::APP_NAME);
}

QSpinBox* number(int low, int high, const QString& suffix = {}) {
    auto* box = new QSpinBox;
    box->setRange(low, high);
    box->setSuffix(suffix);
    return box;
}

// A number of the configuration; the nearest bound shows a value outside the box's range.
void set_number(QSpinBox* box, const Config& c, const char* key, int otherwise) {
    // A missing key or one that is not a number gives the default. Clamping is done as a double,
    // before the cast, so a huge value cannot overflow int. A port of 80 shows as 1024 in the
    // 1024–65535 box, and a later save writes the 1024.
    auto it = c.find(key);
    double v = it != c.end() && it->is_number() ? it->get<double>() : otherwise;
    box->setValue(int(std::clamp<double>(v, box->minimum(), box->maximum())));
}

void set_check(QCheckBox* box, const Config& c, const char* key, bool otherwise) {
    // Only a real JSON boolean counts: 1 or "true" in the file gives the default.
    auto it = c.find(key);
    box->setChecked(it != c.end() && it->is_boolean() ? it->get<bool>() : otherwise);
}

std::string text_of(const Config& c, const char* key, const std::string& otherwise = "") {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

void select_key(QComboBox* box, const std::string& key) {
    // A key that is not among the entries selects the first one, so the order in which a box is
    // filled decides its fallback. For the access mode that is `ask`.
    int at = box->findData(QString::fromStdString(key));
    box->setCurrentIndex(at < 0 ? 0 : at);
}

void fill_list(QListWidget* list, const Config& c, const char* key) {
    // Cleared first because load runs again on later openings and would otherwise double the
    // entries. Items that are not strings are not listed, and so are not written back by a save.
    list->clear();
    auto it = c.find(key);
    if (it == c.end() || !it->is_array()) return;
    for (const auto& o : *it)
        if (o.is_string()) list->addItem(QString::fromStdString(o.get<std::string>()));
}

Json list_texts(const QListWidget* list) {
    Json out = Json::array();
    for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
    return out;
}

// The port the addresses shown to the user name: the one the server is configured for.
int configured_port(const Config& c) {
    // Read from the configuration and not from the port box, so the addresses shown match the
    // stored setting while the user is still editing. There is no clamping here, unlike in
    // set_number.
    auto it = c.find("port");
    return it != c.end() && it->is_number_integer() ? it->get<int>() : app::DEFAULT_PORT;
}

QString local_hint_text(int port) {
    return QString(
               "Програма на този компютър (скрипт, счетоводство, склад) се свързва без Origin и "
               "трябва да прати този ключ — хедър X-Kestrel-Token или "
               "ws://localhost:%1/?token=… Без ключа връзката се отказва. Сайтовете в "
               "браузъра не го ползват.")
        .arg(port);
}

QString autostart_label(const desktop::autostart::Status& s) {
    // Codes other than "on" and "disabled", "off" among them, take the warning colour. The text is
    // escaped because the label shows rich text.
    std::string_view color = s.code == "on"         ? colors().ok
                             : s.code == "disabled" ? colors().error
                                                    : colors().warn;
    return QString("Сега: <span style=\"color:%1\">%2</span>")
        .arg(qs(color), QString::fromStdString(s.text).toHtmlEscaped());
}

}  // namespace

SettingsWindow::SettingsWindow(desktop::AppState& state, QWidget* parent) : QDialog(parent), state_(state) {
    setWindowTitle(app_name() + " — Настройки");
    setWindowIcon(app_icon());
    setMinimumSize(660, 580);
    setModal(false);

    tabs = new QTabWidget;
    tabs->addTab(general_tab(), "Общи");
    tabs->addTab(access_tab(), "Достъп на сайтове");
    tabs->addTab(print_tab(), "Печат");
    tabs->addTab(queue_tab(), "Опашка");
    // The tab gets a function and not a list: the printers are read from AppState at the moment of
    // the call, so ones found after this window was built are included. Entries without a string
    // name are skipped.
    folders = new FoldersTab([this] {
        std::vector<std::string> names;
        for (const auto& p : state_.printers())
            if (p.is_object() && p.contains("name") && p["name"].is_string())
                names.push_back(p["name"].get<std::string>());
        return names;
    });
    tabs->addTab(folders, "Папки");

    auto* file =
        hint("Файл с настройките: " + QString::fromStdString(app::path_text(app::config_path())), this);
    file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* buttons = new QDialogButtonBox;
    auto* save_button = buttons->addButton("Запази", QDialogButtonBox::AcceptRole);
    buttons->addButton("Отказ", QDialogButtonBox::RejectRole);
    connect(save_button, &QPushButton::clicked, this, [this] {
        // A failed save leaves the window open with the user's edits still in it.
        if (save()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs, 1);
    layout->addWidget(file);
    layout->addWidget(buttons);
}

QWidget* SettingsWindow::general_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);

    auto* start = new QGroupBox("Стартиране");
    auto* start_layout = new QVBoxLayout(start);
    autostart = new QCheckBox("Стартирай заедно със системата (минимизирано в лентата)");
    start_layout->addWidget(autostart);
    auto* row = new QHBoxLayout;
    autostart_state = new QLabel;
    autostart_state->setTextFormat(Qt::RichText);
    auto* help = new QPushButton("Ако не сработва…");
    connect(help, &QPushButton::clicked, this, [this] {
        // Made on the first click and kept; as its parent, this window deletes it.
        if (!autostart_help_) autostart_help_ = new AutostartHelp(this);
        autostart_help_->show();
        autostart_help_->raise();
    });
    row->addWidget(autostart_state, 1);
    row->addWidget(help);
    start_layout->addLayout(row);
    layout->addWidget(start);

    auto* server = new QGroupBox("Сървър");
    auto* form = new QFormLayout(server);
    // The range leaves out the ports below 1024, which Unix-like systems reserve for privileged
    // processes.
    port = number(1024, 65535);
    form->addRow("Порт:", port);
    network = new QCheckBox("Достъп и от другите компютри в мрежата");
    form->addRow(network);
    form->addRow(
        hint("Изключено = само от този компютър (localhost) — препоръчително. От https:// сайт браузърът "
             "позволява само ws://localhost, не адрес от мрежата."));
    download_timeout = number(5, 300, " сек.");
    form->addRow("Изчакване при изтегляне:", download_timeout);
    layout->addWidget(server);

    auto* notes = new QGroupBox("Известия");
    auto* notes_layout = new QVBoxLayout(notes);
    notify_success = new QCheckBox("Известие при всеки успешен печат");
    notify_error = new QCheckBox("Известие при грешка");
    notes_layout->addWidget(notify_success);
    notes_layout->addWidget(notify_error);
    layout->addWidget(notes);
    layout->addStretch(1);
    return page;
}

// Builds a titled list with its add and remove buttons. `list` is a reference to the caller's
// member pointer and is set here, so `allowed` and `blocked` are valid once access_tab has run.
QWidget* SettingsWindow::origin_group(const QString& title, QListWidget*& list) {
    auto* group = new QGroupBox(title);
    auto* row = new QHBoxLayout(group);
    list = new QListWidget;
    list->setMaximumHeight(130);
    row->addWidget(list, 1);
    auto* side = new QVBoxLayout;
    auto* add = new QPushButton("Добави…");
    auto* remove = new QPushButton("Махни");
    // The click handlers outlive this call, so they capture a copy of the pointer and not the
    // reference parameter.
    QListWidget* target = list;
    connect(add, &QPushButton::clicked, this, [this, target] { add_origin(target); });
    connect(remove, &QPushButton::clicked, this, [target] {
        // Deleting a QListWidgetItem also takes it out of its list. With nothing selected the
        // click does nothing.
        if (auto* item = target->currentItem()) delete item;
    });
    side->addWidget(add);
    side->addWidget(remove);
    side->addStretch(1);
    row->addLayout(side);
    return group;
}

QWidget* SettingsWindow::access_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    access_mode = new QComboBox;
    // The second argument is the key stored in the configuration; load and collect go by it, so
    // the visible label can be reworded freely. The first entry is also the fallback for an
    // unknown mode.
    access_mode->addItem("Пита при нов сайт (препоръчително)", "ask");
    access_mode->addItem("Само сайтовете от списъка", "list");
    access_mode->addItem("Всички сайтове (без защита)", "all");
    form->addRow("Режим:", access_mode);
    layout->addLayout(form);
    layout->addWidget(
        hint("„Пита“ — при първа връзка от нов сайт излиза прозорец с код за проверка: Разреши "
             "винаги / Само този път / Откажи / Блокирай. Разрешените отиват в списъка. Страници, "
             "отворени като файл (Origin „null“), не се допускат."));
    layout->addWidget(origin_group("Разрешени сайтове", allowed));
    layout->addWidget(origin_group("Блокирани сайтове", blocked));

    auto* local = new QGroupBox("Локални програми (без браузър)");
    auto* local_layout = new QVBoxLayout(local);
    local_hint = hint(QString());  // names the configured port: filled by `load`
    local_layout->addWidget(local_hint);
    auto* row = new QHBoxLayout;
    // Filled here and by renew_token; load and collect leave it alone, since the key is not one of
    // the settings they handle.
    token = new QLineEdit(QString::fromStdString(app::local_token()));
    token->setReadOnly(true);
    token->setEchoMode(QLineEdit::Password);
    auto* show = new QPushButton("Покажи");
    show->setCheckable(true);
    connect(show, &QPushButton::toggled, this,
            [this](bool on) { token->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    auto* copy = new QPushButton("Копирай");
    // Takes the field's real text, so copying works while the key is masked.
    connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(token->text()); });
    auto* renew = new QPushButton("Нов ключ");
    connect(renew, &QPushButton::clicked, this, &SettingsWindow::renew_token);
    row->addWidget(token, 1);
    row->addWidget(show);
    row->addWidget(copy);
    row->addWidget(renew);
    local_layout->addLayout(row);
    layout->addWidget(local);
    layout->addStretch(1);
    return page;
}

QWidget* SettingsWindow::print_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    engine = new QComboBox;
    for (const auto& key : printing::available_engines())
        engine->addItem(QString::fromStdString(printing::engine_label(key)), QString::fromStdString(key));
    // Connected after the entries are in. Adding the first entry changes the current index, and
    // engine_selected would then write to engine_hint, which is created a few lines below.
    connect(engine, &QComboBox::currentIndexChanged, this, [this] { engine_selected(); });
    form->addRow("Начин на печат:", engine);
    engine_hint = hint(QString());
    form->addRow(engine_hint);
    sumatra = new QLineEdit;
    auto* browse = new QPushButton("Избери…");
    connect(browse, &QPushButton::clicked, this, &SettingsWindow::browse_sumatra);
#ifdef _WIN32
    sumatra->setPlaceholderText("Търси се автоматично (само при начин „SumatraPDF“)");
#else
    sumatra->setPlaceholderText("Само за Windows — тук се печата през CUPS (lp)");
    // Disabled, but still loaded and collected, so a path in the configuration survives a save on
    // this system.
    sumatra->setEnabled(false);
    browse->setEnabled(false);
#endif
    auto* sumatra_row = new QHBoxLayout;
    sumatra_row->addWidget(sumatra, 1);
    sumatra_row->addWidget(browse);
    form->addRow("Път до SumatraPDF:", sumatra_row);
    layout->addLayout(form);

    auto* keep_row = new QHBoxLayout;
    keep_downloads = new QCheckBox("Пази копие на всеки отпечатан документ");
    auto* open = new QPushButton("Отвори папката");
    connect(open, &QPushButton::clicked, this, [] {
        auto dir = app::downloads_dir();
        std::error_code ec;
        // The folder may not exist yet, and there would be nothing to open. The error_code form
        // keeps a file system failure from throwing out of the click handler.
        std::filesystem::create_directories(dir, ec);
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(app::path_text(dir))));
    });
    keep_row->addWidget(keep_downloads, 1);
    keep_row->addWidget(open);
    layout->addLayout(keep_row);
    layout->addWidget(
        hint("Хартията, мащабът, полетата, страниците, двустранният печат и цветът се задават от "
             "сайта за всяка заявка (виж „Как да използваме“). Без тях — както е настроен принтерът."));
    layout->addStretch(1);
    return page;
}

QWidget* SettingsWindow::queue_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    retry_count = number(0, 10);
    form->addRow("Повторни опити при грешка:", retry_count);
    retry_delay = number(1, 600, " сек.");
    form->addRow("Пауза между опитите:", retry_delay);
    check_ready = new QCheckBox("Изчаквай, ако принтерът няма хартия, е изключен или с отворен капак");
    form->addRow(check_ready);
    // In minutes, so the limit is 4 hours; the retry pause above is in seconds. The stored keys
    // carry bare numbers, so changing a unit here changes the meaning of values already saved.
    queue_max_wait = number(0, 240, " мин.");
    form->addRow("Чакай най-много:", queue_max_wait);
    form->addRow(
        hint("След това заявката се изпраща въпреки всичко — Windows/CUPS я пазят в опашката на принтера и "
             "тя излиза, щом той е готов."));
    track_jobs = new QCheckBox("Следи всяка заявка до „Отпечатано“");
    form->addRow(track_jobs);
    form->addRow(
        hint("Някои принтери (особено USB) не съобщават кога са отпечатали — тогава остава „Изпратено“."));
    // In hours: the upper bound of 1440 is 60 days.
    cache_hours = number(1, 1440, " ч.");
    form->addRow("„Отпечатай пак“ — пази файловете:", cache_hours);
    history_days = number(7, 3650, " дни");
    form->addRow("История и статистика:", history_days);
    layout->addLayout(form);
    layout->addStretch(1);
    return page;
}

void SettingsWindow::showEvent(QShowEvent* event) {
    // Loading before the window appears replaces whatever was left in the controls by an earlier,
    // cancelled edit.
    load();
    QDialog::showEvent(event);
}

// Puts the configuration and the system's autostart status into the controls. It must cover the
// keys collect writes: one left out here would be saved with whatever its control happened to
// hold. The defaults given apply when a key is missing or has the wrong type.
void SettingsWindow::load() {
    auto status = desktop::autostart::status();
    // Ticked for any code but "off", so an entry that exists but is "disabled" shows as wanted,
    // while the label beside it tells the actual state.
    autostart->setChecked(status.code != "off");
    autostart_state->setText(autostart_label(status));

    const Config& c = state_.config();
    set_number(port, c, "port", 8765);
    std::string host = text_of(c, "host", "localhost");
    network->setChecked(host == "0.0.0.0" || host == "::");
    set_number(download_timeout, c, "download_timeout", 30);
    set_check(notify_success, c, "notify_success", false);
    set_check(notify_error, c, "notify_error", true);
    select_key(access_mode, text_of(c, "access_mode", "ask"));
    local_hint->setText(local_hint_text(configured_port(c)));
    fill_list(allowed, c, "allowed_origins");
    fill_list(blocked, c, "blocked_origins");
    select_key(engine, text_of(c, "print_engine", "builtin"));
    sumatra->setText(QString::fromStdString(text_of(c, "sumatra_path")));
    set_check(keep_downloads, c, "keep_downloads", false);
    set_number(retry_count, c, "retry_count", 2);
    set_number(retry_delay, c, "retry_delay", 10);
    set_check(check_ready, c, "check_ready", true);
    set_number(queue_max_wait, c, "queue_max_wait_min", 5);
    set_check(track_jobs, c, "track_jobs", true);
    set_number(cache_hours, c, "cache_hours", 72);
    set_number(history_days, c, "history_days", 365);
    // Called directly because selecting the entry that is already current sends no signal, and the
    // hint would stay empty on the first opening.
    engine_selected();

    std::vector<Json> records;
    if (auto it = c.find("hot_folders"); it != c.end() && it->is_array())
        for (const auto& f : *it) records.push_back(f);
    // Passed on even when empty, so folders from an earlier opening do not remain.
    folders->set_folders(std::move(records));
}

// Shows the explanation of the selected engine. It runs on a change of the box and from load; a
// key without an entry in ENGINE_HINTS gets just the closing line.
void SettingsWindow::engine_selected() {
    std::string key = engine->currentData().toString().toStdString();
    QString text;
    for (const auto& [k, hint_text] : printing::ENGINE_HINTS())
        if (k == key) text = QString::fromStdString(hint_text);
    // The added text brings its own full stop, so the hints of these two engines are expected to
    // end without one.
    if (key == "ipp" || key == "auto") text += ". Принтерите, които не са мрежови, ще печатат с вградения.";
    text += "\nЗа отделен принтер: Отвори → Принтери → „Начин за избрания“.";
    engine_hint->setText(text);
}

// Writes the controls over the given configuration and returns it. The parameter is a copy, so the
// caller's object is untouched, and keys not named here pass through as they came. Lists are
// replaced whole, which is how a removed site or folder disappears.
Config SettingsWindow::collect(Config c) const {
    c["port"] = port->value();
    c["host"] = network->isChecked() ? "0.0.0.0" : "localhost";
    c["download_timeout"] = download_timeout->value();
    c["notify_success"] = notify_success->isChecked();
    c["notify_error"] = notify_error->isChecked();
    c["access_mode"] = access_mode->currentData().toString().toStdString();
    c["allowed_origins"] = list_texts(allowed);
    c["blocked_origins"] = list_texts(blocked);
    c["print_engine"] = engine->currentData().toString().toStdString();
    c["sumatra_path"] = sumatra->text().trimmed().toStdString();
    c["keep_downloads"] = keep_downloads->isChecked();
    c["retry_count"] = retry_count->value();
    c["retry_delay"] = retry_delay->value();
    c["check_ready"] = check_ready->isChecked();
    c["queue_max_wait_min"] = queue_max_wait->value();
    c["track_jobs"] = track_jobs->isChecked();
    c["cache_hours"] = cache_hours->value();
    c["history_days"] = history_days->value();
    Json list = Json::array();
    for (const auto& f : folders->folders()) list.push_back(f);
    c["hot_folders"] = list;
    return c;
}

bool SettingsWindow::save() {
    // Over the file as it is now: keys this window does not show, edited by hand since it opened, stay.
    Config next = collect(app::load_config());
    try {
        // Comes before autostart: if it throws, the user sees the reason and the system's startup
        // entry has not been touched.
        state_.apply_config(next);
    } catch (const std::exception& e) {
        QMessageBox::warning(this, app_name(), QString("Настройките не се записаха:\n%1").arg(e.what()));
        return false;
    }
    bool wanted = autostart->isChecked();
    auto status = desktop::autostart::status();
    // Recognised by its exact wording, so this text must stay equal to the one desktop::autostart
    // gives.
    bool moved = status.text == "Записано, но за друго място на програмата — запази пак настройките";
    // Autostart is set when the box and the system disagree, or when the entry points to another
    // place. A ticked box with the code "disabled" therefore tries to enable it again; a ticked
    // box with "on" and an entry in the right place changes nothing.
    if (wanted != (status.code == "on") || (wanted && moved)) {
        // A failure here gives a warning but not a failed save: the configuration has been applied
        // by now, so the window may close.
        if (!desktop::autostart::set_enabled(wanted))
            QMessageBox::warning(this, app_name(),
                                 "Автоматичното стартиране не се настрои — виж „Ако не сработва…“.");
    }
    return true;
}

// Adds an answer to the list without opening a dialog, and returns the refusal to show, or an
// empty string. Empty covers three outcomes: the origin was added, it was listed already, or
// nothing remained after normalising.
QString SettingsWindow::add_origin_text(QListWidget* list, const QString& answer) {
    std::string origin = app::normalize_origin(answer.toStdString());
    if (origin.empty()) return {};
    if (origin == "null")
        return QString(
                   "„null“ (страница, отворена като файл) не се разрешава — отворете я през "
                   "http://localhost:%1/ или от сайта.")
            .arg(configured_port(state_.config()));
    if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) origin = "https://" + origin;
    QString text = QString::fromStdString(origin);
    if (list->findItems(text, Qt::MatchExactly).isEmpty()) list->addItem(text);
    return {};
}

void SettingsWindow::add_origin(QListWidget* list) {
    bool ok = false;
    QString answer = QInputDialog::getText(
        this, "Сайт", "Адрес на сайта (напр. https://magazin.bg):", QLineEdit::Normal, QString(), &ok);
    // A cancelled prompt also gives an empty text, so `ok` is what tells it apart from an empty
    // answer.
    if (!ok) return;
    QString refusal = add_origin_text(list, answer);
    if (!refusal.isEmpty()) QMessageBox::information(this, app_name(), refusal);
}

void SettingsWindow::renew_token() {
    if (!confirm(this, "Да създам ли нов ключ?\nПрограмите със стария ключ спират да печатат, "
                       "докато не им сложите новия."))
        return;
    // The argument asks for a new key in place of the present one. This does not wait for the save
    // button, and Cancel does not bring the old key back.
    token->setText(QString::fromStdString(app::local_token(true)));
}

void SettingsWindow::browse_sumatra() {
    QString start = sumatra->text().trimmed();
    // With a path in the field the dialog opens there, otherwise at the root of drive C.
    if (start.isEmpty()) start = "C:\\";
    QString chosen = QFileDialog::getOpenFileName(this, "SumatraPDF.exe", start,
                                                  "SumatraPDF (SumatraPDF*.exe);;Програми (*.exe)");
    // An empty result means the dialog was cancelled, and the field keeps its text. Qt returns
    // forward slashes, which are turned into the system's own separators.
    if (!chosen.isEmpty()) sumatra->setText(QDir::toNativeSeparators(chosen));
}

}  // namespace kestrel::ui
