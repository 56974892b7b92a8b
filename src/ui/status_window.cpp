/*
 * Builds the main window and keeps it in step with AppState. The constructor creates the cards and
 * tabs, then connects AppState's signals and runs the first refresh, because the fill methods
 * write straight into those widgets. From then on a change in AppState refills everything, a
 * one-second timer renews the cards, and selecting a printer leads to on_printer_selected, which
 * sets the controls under the table. Actions on a printer take its name from the selected row and
 * hand it to an AppState operation. Cards, tabs and table columns are addressed by number, so
 * their order must match wherever they are filled.
 */
#include "ui/status_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QSysInfo>
#include <QTabWidget>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <map>
#include <utility>

#include "app/appconfig.h"
#include "desktop/app_state.h"
#include "printing/dispatch.h"
#include "ui/confirm.h"
#include "ui/icons.h"
#include "ui/status_text.h"
#include "ui/theme.h"

namespace kestrel::ui {

namespace {

// The code pages label and receipt printers are usually set to, offered for raw text.
constexpr std::pair<const char*, const char*> RAW_CODE_PAGES[] = {
    {"utf-8", "UTF-8"},
    {"cp866", "cp866 (DOS, кирилица)"},
    {"cp1251", "cp1251 (Windows, кирилица)"},
    {"cp855", "cp855 (DOS, кирилица)"},
    {"koi8-r", "KOI8-R"},
    {"iso8859-5", "ISO 8859-5"},
    {"cp437", "cp437 (DOS, латиница)"},
    {"cp850", "cp850 (DOS, Западна Европа)"},
};

// The length is passed explicitly because a string_view need not end in a zero byte.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}
// A record that is not an object, a missing key and a value of another type all give an empty
// string, so callers test isEmpty() and need not look at the JSON type.
QString text_of(const app::Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}
// Elements that are not strings are skipped and the others keep their order: ["a", 5, "b"] gives
// two entries. A missing or non-array field gives an empty list.
QStringList texts_of(const app::Json& record, const char* key) {
    QStringList out;
    if (!record.is_object()) return out;
    if (auto it = record.find(key); it != record.end() && it->is_array())
        for (const auto& t : *it)
            if (t.is_string()) out << QString::fromStdString(t.get<std::string>());
    return out;
}
// Returns a reference into the record, or to one shared null when the record is not an object or
// lacks the key. Since null is not an object either, calls can be nested, as in field(field(p,
// "status"), "ready"), and comparing an absent field with true is simply false. The record must
// outlive the reference.
const app::Json& field(const app::Json& record, const char* key) {
    static const app::Json none;
    if (!record.is_object()) return none;
    auto it = record.find(key);
    return it == record.end() ? none : *it;
}

// The selectors match object names, so a name changed in a setObjectName call must be changed here
// too, or the widget silently loses its style. Colours are given as palette roles and so follow
// the widget's palette.
const char* STYLE = R"(
#card { background: palette(base); border: 1px solid palette(mid); border-radius: 8px; }
#cardTitle { color: palette(placeholder-text); font-size: 11px; }
#cardValue { font-size: 18px; font-weight: 600; }
#title { font-size: 20px; font-weight: 700; }
)";

// The position is the card's index: refresh_cards writes cards_[0] to cards_[6] in this order, and
// the constructor's loop counts to the same seven.
const char* CARD_TITLES[] = {
    "Състояние",        "Адрес",    "Работи от",           "Принтери (готови / всички)",
    "Свързани сайтове", "В опашка", "Днес: листа / грешки"};

// A table item with its tooltip, colour and the given data.
QTableWidgetItem* cell(const QString& text, const QString& tooltip = {}, std::string_view color = {}) {
    auto* item = new QTableWidgetItem(text);
    // Without a tooltip of its own the cell repeats its text there, so a value cut off by a narrow
    // column can still be read.
    item->setToolTip(tooltip.isEmpty() ? text : tooltip);
    if (!color.empty()) item->setForeground(QColor(qs(color)));
    return item;
}

// Today's local midnight in seconds since the epoch, the unit in which job creation times are
// compared. It is worked out anew for each refresh, so the day's counts start over once the date
// changes.
double local_midnight() {
    return double(QDateTime(QDate::currentDate(), QTime(0, 0)).toSecsSinceEpoch());
}

}  // namespace

// ---- Card ----

Card::Card(const QString& title, QWidget* parent) : QFrame(parent) {
    // The object names tie the frame and its labels to STYLE. The labels are made without a
    // parent; adding them to the layout gives them to the card, which then deletes them.
    setObjectName("card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(2);
    auto* caption = new QLabel(title);
    caption->setObjectName("cardTitle");
    value_ = new QLabel("—");
    value_->setObjectName("cardValue");
    layout->addWidget(caption);
    layout->addWidget(value_);
}

void Card::set(const QString& text, const std::optional<QString>& color) {
    value_->setText(text);
    // Only the colour is set on the label itself, so the size and weight from STYLE still apply.
    value_->setStyleSheet(color ? QString("color: %1;").arg(*color) : QString());
}

void setup_table(QTableWidget* table) {
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    // This mode covers all columns at once, so a column that should behave differently must be set
    // after this function has run.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

// ---- the window ----

StatusWindow::StatusWindow(desktop::AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    // The default dialogs are set first, before any signal is connected, and can be replaced later
    // by assigning to the members.
    ask = [this](const QString& text) { return confirm(this, text); };
    inform = [this](const QString& title, const QString& text) {
        QMessageBox::information(this, title, text);
    };
    setWindowTitle(qs(app::APP_NAME) + " — Състояние");
    setWindowIcon(app_icon());
    resize(1180, 720);
    setStyleSheet(STYLE);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_build_header());

    auto* grid = new QGridLayout;
    // Four cards to a row: card 3 lands in row 0, column 3, and card 4 starts row 1 at column 0.
    for (int i = 0; i < 7; ++i) {
        cards_.push_back(new Card(QString::fromUtf8(CARD_TITLES[i])));
        grid->addWidget(cards_.back(), i / 4, i % 4);
    }
    layout->addLayout(grid);

    auto* lines = new QGridLayout;
    engine_line_ = new QLabel;
    access_line_ = new QLabel;
    access_line_->setWordWrap(true);
    lines->addWidget(new QLabel("<b>Начин на печат:</b>"), 0, 0);
    lines->addWidget(engine_line_, 0, 1);
    lines->addWidget(new QLabel("<b>Достъп на сайтове:</b>"), 1, 0);
    lines->addWidget(access_line_, 1, 1);
    lines->setColumnStretch(1, 1);
    layout->addLayout(lines);

    tabs_ = new QTabWidget;
    // The order of these calls fixes the tab indexes: 2 is tested for statistics here and in
    // refresh(), and print_test switches to 1 for the jobs.
    tabs_->addTab(_build_printers_tab(), "Принтери");
    tabs_->addTab(_build_jobs_tab(), "Заявки");
    tabs_->addTab(_build_stats_tab(), "Статистика");
    // Statistics are asked for when their tab is opened, and by refresh() while it is the current
    // one, so changes do not cause queries for a tab nobody sees.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == 2) fill_stats();
    });
    layout->addWidget(tabs_, 1);

    connect(&state_, &desktop::AppState::changed, this, &StatusWindow::refresh);
    connect(&state_, &desktop::AppState::job_changed, this, &StatusWindow::on_job);
    // Running time and the day's totals move with the clock, without a signal from AppState, hence
    // the timer. It renews the cards and lines alone; rebuilding the tables every second would be
    // needless work.
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &StatusWindow::refresh_cards);
    timer_.start();
    refresh();
}

QWidget* StatusWindow::_build_header() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* picture = new QLabel;
    QPixmap icon(QString::fromStdString((app::ASSETS() / "icon-256.png").string()));
    // A file that cannot be loaded gives a null pixmap; the picture label then stays empty and the
    // rest of the header is unaffected.
    if (!icon.isNull())
        picture->setPixmap(icon.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    row->addWidget(picture);
    auto* column = new QVBoxLayout;
    auto* title = new QLabel(qs(app::APP_NAME));
    title->setObjectName("title");
    subtitle_ = new QLabel;
    subtitle_->setObjectName("subtitle");
    column->addWidget(title);
    column->addWidget(subtitle_);
    row->addLayout(column, 1);

    auto* log = new QPushButton("Дневник");
    log->setToolTip(QString::fromStdString(app::log_path().string()));
    // The path is asked for again at the click, and the desktop opens the file with whatever
    // program it has set for that type.
    connect(log, &QPushButton::clicked, this, [] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(app::log_path().string())));
    });
    auto* restart = new QPushButton("Рестартирай сървъра");
    connect(restart, &QPushButton::clicked, this, [this] { state_.restart_server(); });
    auto* close = new QPushButton("Затвори");
    close->setToolTip("Скрива прозореца — програмата продължава да работи в лентата");
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    row->addWidget(log);
    row->addWidget(restart);
    row->addWidget(close);
    return header;
}

// Lays out the printers table, the buttons for the selected printer, its details with the test
// controls, and the corrections. The nine column headings must stay in the order in which
// fill_printers sets its cells.
QWidget* StatusWindow::_build_printers_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    printers_ = new QTableWidget(0, 9);
    printers_->setObjectName("printers");
    printers_->setHorizontalHeaderLabels({"Име", "По подразб.", "Състояние", "Мастило / тонер",
                                          "Директен PDF", "Начин на печат", "В опашка", "Порт / адрес",
                                          "Драйвер"});
    setup_table(printers_);
    // Must follow setup_table, which would otherwise put the name column back to fitting its
    // contents; stretched, it takes the width the others leave.
    printers_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(printers_, &QTableWidget::itemSelectionChanged, this, &StatusWindow::on_printer_selected);
    layout->addWidget(printers_, 1);

    auto* buttons = new QHBoxLayout;
    auto* reload = new QPushButton("Обнови списъка");
    connect(reload, &QPushButton::clicked, this, [this] { state_.refresh_printers(); });
    probe_button_ = new QPushButton("Провери за директен PDF");
    probe_button_->setToolTip("Пита мрежовия принтер през IPP дали приема PDF. Нищо не се печата.");
    connect(probe_button_, &QPushButton::clicked, this, &StatusWindow::probe_selected);
    engine_ = new QComboBox;
    engine_->setObjectName("engine");
    // The empty key means the printer has no engine of its own. The entry must stay first, because
    // on_printer_selected falls back to index 0 when it finds no match.
    engine_->addItem("Общият от Настройки", QString());
    auto hints = printing::ENGINE_HINTS();
    // The visible label and the stored key are kept apart: engine_changed passes on the key. A
    // hint goes to count() - 1, the entry just added, and an engine without a hint gets no
    // tooltip.
    for (const auto& key : printing::available_engines()) {
        engine_->addItem(QString::fromStdString(printing::engine_label(key)), QString::fromStdString(key));
        for (const auto& [hint_key, hint] : hints)
            if (hint_key == key)
                engine_->setItemData(engine_->count() - 1, QString::fromStdString(hint), Qt::ToolTipRole);
    }
    // activated, unlike currentIndexChanged, comes only from the user's choice.
    connect(engine_, &QComboBox::activated, this, &StatusWindow::engine_changed);
    buttons->addWidget(reload);
    buttons->addWidget(probe_button_);
    buttons->addStretch(1);
    buttons->addWidget(new QLabel("Начин за избрания:"));
    buttons->addWidget(engine_);
    layout->addLayout(buttons);

    auto* details = new QHBoxLayout;
    detail_ = new QLabel;
    detail_->setWordWrap(true);
    test_kind_ = new QComboBox;
    // The second argument is what the program works with: print_test compares it with "pdf" and
    // passes it to AppState, so the label can be reworded freely but the key cannot.
    test_kind_->addItem("Тестова страница (PDF)", "pdf");
    test_kind_->addItem("Тестов етикет (ZPL — Zebra)", "zpl");
    test_kind_->addItem("Тестова бележка (ESC/POS — касов)", "escpos");
    orientation_ = new QComboBox;
    orientation_->addItem("Вертикално", "vertical");
    orientation_->addItem("Хоризонтално", "horizontal");
    test_button_ = new QPushButton("Отпечатай тест");
    connect(test_button_, &QPushButton::clicked, this, &StatusWindow::print_test);
    details->addWidget(detail_, 1);
    details->addWidget(test_kind_);
    details->addWidget(orientation_);
    details->addWidget(test_button_);
    layout->addLayout(details);
    layout->addLayout(_build_corrections_row());
    return tab;
}

// What the user sets once for a printer, laid over what sites send to it.
QLayout* StatusWindow::_build_corrections_row() {
    // Each box starts with an entry whose key is empty, meaning no correction. That entry must
    // stay at index 0, where _show_corrections goes for an absent or unknown value.
    auto* row = new QHBoxLayout;
    const QString as_sent = "Както я праща сайтът";
    fix_paper_ = new QComboBox;
    fix_paper_->addItem(as_sent, QString());
    for (const auto& paper : printing::PAPERS)
        fix_paper_->addItem(QString::fromStdString(paper), QString::fromStdString(paper));
    fix_scale_ = new QComboBox;
    fix_scale_->addItem(as_sent, QString());
    for (const auto& [key, label] : printing::SCALES)
        fix_scale_->addItem(QString::fromStdString(label), QString::fromStdString(key));
    fix_orientation_ = new QComboBox;
    fix_orientation_->addItem(as_sent, QString());
    fix_orientation_->addItem("Вертикално", "vertical");
    fix_orientation_->addItem("Хоризонтално", "horizontal");
    fix_orientation_->addItem("Автоматично", "auto");
    fix_copies_ = new QSpinBox;
    // A spin box shows its special text at the minimum, so 0 reads as no limit and 1 to 99 are
    // real caps. Raising the minimum would take away the way to set no limit.
    fix_copies_->setRange(0, 99);
    fix_copies_->setSpecialValueText("без ограничение");
    // For raw data only (labels, receipts): the code pages such printers are set to.
    fix_encoding_ = new QComboBox;
    fix_encoding_->setObjectName("encoding");
    fix_encoding_->addItem("Както я праща сайтът", QString());
    for (const auto& [key, label] : RAW_CODE_PAGES) fix_encoding_->addItem(QString::fromUtf8(label), key);
    fix_encoding_->setToolTip("Само за сурови данни (етикети, бележки): в коя кодова таблица отива текстът");
    fix_save_ = new QPushButton("Запази за принтера");
    fix_save_->setToolTip("Важи само за избрания принтер и е над това, което пращат сайтовете");
    connect(fix_save_, &QPushButton::clicked, this, &StatusWindow::save_corrections);
    // Two lines, so that the window still fits a screen 1,366 points wide.
    auto* layout = new QVBoxLayout;
    auto* second = new QHBoxLayout;
    row->addWidget(new QLabel("<b>Корекции за избрания:</b> хартия"));
    row->addWidget(fix_paper_);
    row->addWidget(new QLabel("мащаб"));
    row->addWidget(fix_scale_);
    row->addWidget(new QLabel("ориентация"));
    row->addWidget(fix_orientation_);
    row->addStretch(1);
    second->addWidget(new QLabel("най-много копия"));
    second->addWidget(fix_copies_);
    second->addWidget(new QLabel("кодова таблица"));
    second->addWidget(fix_encoding_);
    second->addStretch(1);
    second->addWidget(fix_save_);
    layout->addLayout(row);
    layout->addLayout(second);
    return layout;
}

// Loads the printer's stored corrections into the row and notes whose they are. This overwrites
// unsaved edits, so on_printer_selected calls it only when the printer differs from
// corrections_of_ or none is selected. Without a printer, own stays null, every control goes to
// its neutral value, and the row is disabled.
void StatusWindow::_show_corrections(const std::optional<QString>& printer) {
    corrections_of_ = printer;
    app::Json own;
    if (printer)
        if (const auto& all = field(state_.config(), "printer_settings"); all.is_object())
            own = field(all, printer->toUtf8().constData());
    // An absent setting reads as an empty key, which finds the first entry; a stored key the box
    // does not offer gives -1 and ends at that entry too.
    auto choose = [](QComboBox* box, const QString& key) {
        int index = box->findData(key);
        box->setCurrentIndex(index >= 0 ? index : 0);
    };
    choose(fix_paper_, text_of(own, "paper"));
    choose(fix_scale_, text_of(own, "scale"));
    choose(fix_orientation_, text_of(own, "orientation"));
    choose(fix_encoding_, text_of(own, "encoding"));
    const auto& cap = field(own, "max_copies");
    // A missing cap, or one that is not a whole number, becomes 0, no limit. The spin box keeps
    // values within its range, so a stored 150 shows as 99.
    fix_copies_->setValue(cap.is_number_integer() ? cap.get<int>() : 0);
    for (QWidget* w : std::initializer_list<QWidget*>{fix_paper_, fix_scale_, fix_orientation_, fix_copies_,
                                                      fix_encoding_, fix_save_})
        w->setEnabled(bool(printer));
}

void StatusWindow::save_corrections() {
    auto name = selected_printer();
    if (!name) return;
    // All five settings are sent every time, including untouched ones: an empty string stands for
    // "as the site sends it" and 0 for no cap on copies.
    app::Json settings{{"paper", fix_paper_->currentData().toString().toStdString()},
                       {"scale", fix_scale_->currentData().toString().toStdString()},
                       {"orientation", fix_orientation_->currentData().toString().toStdString()},
                       {"max_copies", fix_copies_->value()},
                       {"encoding", fix_encoding_->currentData().toString().toStdString()}};
    try {
        // If saving throws, the user is told and the row keeps its edits, since nothing here
        // reloads it; the save can be tried again.
        state_.set_printer_settings(name->toStdString(), settings);
    } catch (const std::exception& e) {
        QMessageBox::warning(this, qs(app::APP_NAME), QString("Не се записа: %1").arg(e.what()));
    }
}

// The full update, used for AppState's changes and whenever the window is shown. Printer selection
// survives it, because fill_printers restores it by name.
void StatusWindow::refresh() {
    refresh_cards();
    fill_printers();
    fill_jobs();
    if (tabs_->currentIndex() == 2) fill_stats();
}

void StatusWindow::showEvent(QShowEvent* event) {
    // Filling comes before the base handler, so the window does not appear with contents from
    // before it was hidden.
    refresh();
    QWidget::showEvent(event);
}

// Ignoring the event keeps Qt from closing the window, and hiding it leaves the object, its
// selection and its running timer in place for the next showing.
void StatusWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

// The timer's work: only the jobs held in memory are scanned, never the store.
void StatusWindow::refresh_cards() {
    const auto& palette = colors();
    const auto& config = state_.config();
    const std::string& server_state = state_.state();
    // On Linux productType() names the distribution, so the kernel type is tested instead; systems
    // other than these two show Qt's own descriptive name.
    subtitle_->setText(
        QString("Версия %1 · %2")
            .arg(qs(app::APP_VERSION), QSysInfo::productType() == "windows" ? QString("Windows")
                                       : QSysInfo::kernelType() == "linux"  ? QString("Linux")
                                                                            : QSysInfo::prettyProductName()));
    subtitle_->setStyleSheet({});
    // A state without an entry in COLORS leaves this empty, and the card then keeps the normal
    // text colour.
    std::optional<QString> state_color;
    for (auto [key, hex] : COLORS)
        if (key == server_state) state_color = qs(hex);
    cards_[0]->set(state_text(server_state), state_color);
    cards_[0]->setToolTip(QString::fromStdString(state_.state_message()));
    // The address comes from the settings, not from the running server; a port that parse_port
    // rejects is replaced by the default.
    cards_[1]->set(QString("ws://%1:%2")
                       .arg(QString::fromStdString(config.value("host", std::string("localhost"))))
                       .arg(app::parse_port(field(config, "port")).value_or(app::DEFAULT_PORT)));
    // The clock gives milliseconds and started is in seconds, so the division comes first: 1000500
    // ms with a start of 940 gives 60.5 seconds.
    auto started = state_.started_at();
    cards_[2]->set(started ? fmt_duration(double(QDateTime::currentMSecsSinceEpoch()) / 1000 - *started)
                           : QString("—"));
    int ready = 0;
    // A printer whose status is absent, or whose "ready" is not exactly true, counts towards the
    // total but not as ready.
    for (const auto& p : state_.printers())
        if (field(field(p, "status"), "ready") == true) ++ready;
    cards_[3]->set(QString("%1 / %2").arg(ready).arg(state_.printers().size()));
    cards_[4]->set(QString::number(state_.clients()));

    int active = 0, errors = 0;
    for (const auto& [printer, count] : queue_counts(state_.printers(), state_.jobs().items()))
        active += count.total();
    long long sheets = 0;
    const double midnight = local_midnight();
    // Only print jobs created since midnight count. Sheets are added for jobs sent or printed,
    // errors are counted by job: one sent with 3 sheets, one printed with 2 and one failed with 4
    // show as "5 / 1".
    for (const auto& job : state_.jobs().items()) {
        if (job.action != "print" || job.created < midnight) continue;
        if (job.state == "sent" || job.state == "printed") sheets += job.sheets;
        if (job.state == "error") ++errors;
    }
    cards_[5]->set(QString::number(active), active ? std::optional(qs(palette.info)) : std::nullopt);
    cards_[6]->set(QString("%1 / %2").arg(sheets).arg(errors),
                   errors ? std::optional(qs(palette.error)) : std::nullopt);

    auto [healthy, engine_text] = printing::engine_status(config);
    engine_line_->setText(QString::fromStdString(engine_text));
    engine_line_->setStyleSheet(healthy ? QString()
                                        : QString("color: %1; font-weight: 600;").arg(qs(palette.error)));

    // The default covers a missing key and the next line an empty string, so both read as "ask". A
    // mode not known here is shown as it is written.
    std::string mode = config.value("access_mode", std::string("ask"));
    if (mode.empty()) mode = "ask";
    QString access = mode == "ask"    ? "Пита при нов сайт"
                     : mode == "list" ? "Само от списъка"
                     : mode == "all"  ? "Всички сайтове"
                                      : QString::fromStdString(mode);
    QStringList allowed = texts_of(config, "allowed_origins");
    // Added in every mode, so origins already allowed can be seen even while the program asks
    // about new ones.
    if (!allowed.isEmpty()) access += " · разрешени: " + allowed.join(", ");
    access_line_->setText(access);
    access_line_->setStyleSheet(mode == "all" ? QString("color: %1;").arg(qs(palette.warn)) : QString());

    // Comes last because it replaces the version line set above. The message is escaped since the
    // label now reads rich text, where a "<" in it would be taken for markup.
    if (server_state == "error") {
        subtitle_->setTextFormat(Qt::RichText);
        subtitle_->setText(
            QString("<span style=\"color:%1\">%2</span>")
                .arg(qs(palette.error), QString::fromStdString(state_.state_message()).toHtmlEscaped()));
    }
}

// The name in column 0 identifies a printer everywhere in this window. There is none when no row
// is current, or when the row has no item yet, as with rows just added by setRowCount.
std::optional<QString> StatusWindow::selected_printer() const {
    int row = printers_->currentRow();
    if (row < 0 || !printers_->item(row, 0)) return std::nullopt;
    return printers_->item(row, 0)->text();
}

void StatusWindow::fill_printers() {
    const auto& palette = colors();
    const auto& config = state_.config();
    // Read before the table changes. The selection is remembered by name because a printer added
    // or removed can shift the row numbers.
    auto remembered = selected_printer();
    const auto queued = queue_counts(state_.printers(), state_.jobs().items());
    const auto& own_engines = field(config, "printer_engines");

    // Selection signals are held back while rows are replaced; otherwise on_printer_selected could
    // run on a half-filled table and reset the controls for a passing selection.
    printers_->blockSignals(true);
    const auto& list = state_.printers();
    printers_->setRowCount(int(list.size()));
    int row = 0, default_row = -1, keep_row = -1;
    for (const auto& p : list) {
        QString name = text_of(p, "name");
        const auto& status = field(p, "status");
        if (field(p, "is_default") == true) default_row = row;
        if (remembered && name == *remembered) keep_row = row;

        QStringList problems = texts_of(status, "problems"), warnings = texts_of(status, "warnings");
        QString state_cell = text_of(status, "text");
        if (state_cell.isEmpty()) state_cell = "…";
        std::string s = status.is_object() ? status.value("state", std::string()) : std::string();
        // The first match wins, so a busy printer with warnings gets the busy colour and its
        // warnings appear in the tooltip. Ready counts only when there is no error, work or
        // warning.
        std::string_view color = s == "error"                     ? palette.error
                                 : s == "busy"                    ? palette.info
                                 : !warnings.isEmpty()            ? palette.warn
                                 : field(status, "ready") == true ? palette.ok
                                                                  : std::string_view();
        // With no status text the cell shows just "…", and a colour would suggest a known state.
        if (text_of(status, "text").isEmpty()) color = {};

        QString pdf, pdf_tip;
        std::string_view pdf_color;
        const auto& caps = field(p, "caps");
        // A check in progress comes before any earlier result, so old capabilities are not shown
        // as current while a new answer is awaited.
        if (state_.is_probing(name.toStdString())) {
            pdf = "Проверява се…";
        } else if (!caps.is_object()) {
            pdf = "—";
            pdf_tip = "Още не е проверен";
        } else {
            const auto& direct = field(caps, "direct_pdf");
            // Three outcomes: true, false, and anything else, such as a missing value, as unknown.
            // Only a plain yes is coloured.
            pdf = direct == true ? "Да" : direct == false ? "Не" : "Неизвестно";
            if (direct == true) pdf_color = palette.ok;
            pdf_tip = text_of(caps, "note");
        }

        std::string engine = text_of(p, "engine").toStdString();
        QString engine_cell =
            engine.empty() ? QString() : QString::fromStdString(printing::engine_label(engine));
        // The engine shown is the one in the printer's record; the suffix tells that it comes from
        // the printer's own entry in the settings.
        if (own_engines.is_object() && own_engines.contains(name.toStdString()))
            engine_cell += " (само за него)";
        // A printer without an entry in the counts gets an empty count, and its cell stays blank
        // instead of showing 0.
        const auto counted = queued.find(name.toStdString());
        const QueueCount count = counted == queued.end() ? QueueCount{} : counted->second;

        // The table owns the items it is given and deletes those they replace, so refilling does
        // not pile them up.
        printers_->setItem(row, 0, cell(name, text_of(p, "info")));
        printers_->setItem(row, 1, cell(field(p, "is_default") == true ? "Да" : ""));
        printers_->setItem(row, 2, cell(state_cell, (problems + warnings).join(", "), color));
        printers_->setItem(row, 3, cell(markers_text(field(status, "markers"))));
        printers_->setItem(row, 4, cell(pdf, pdf_tip, pdf_color));
        printers_->setItem(row, 5, cell(engine_cell));
        printers_->setItem(row, 6,
                           cell(count.total() ? QString::number(count.total()) : QString(),
                                count.total() ? queue_count_tip(count) : QString()));
        printers_->setItem(row, 7, cell(text_of(p, "port")));
        printers_->setItem(row, 8, cell(text_of(p, "driver")));
        ++row;
    }
    // The remembered printer comes first, then the default one, then the first row. If the
    // remembered one is gone and the default is in row 2, row 2 is selected; -1 remains only for
    // an empty list.
    int select = keep_row >= 0 ? keep_row : default_row >= 0 ? default_row : (row > 0 ? 0 : -1);
    if (select >= 0)
        printers_->selectRow(select);
    else
        printers_->clearSelection();
    printers_->blockSignals(false);
    // Called by hand, once, because signals were blocked; it also brings the details and engine
    // box up to date when the selection is the same but the data changed.
    on_printer_selected();
    test_button_->setEnabled(!list.empty() && state_.state() == "running");
}

// Brings everything below the table in line with the selected row. engine_changed also calls it to
// undo a choice, as it sets the engine box from the stored settings.
void StatusWindow::on_printer_selected() {
    auto name = selected_printer();
    const auto& own = field(state_.config(), "printer_engines");
    QString key = name ? text_of(own, name->toUtf8().constData()) : QString();
    int index = engine_->findData(key);
    engine_->setCurrentIndex(index >= 0 ? index : 0);
    engine_->setEnabled(bool(name));
    probe_button_->setEnabled(bool(name));
    // For the same printer the corrections are left alone, so a refresh caused by, say, a job does
    // not wipe edits not yet saved.
    if (name != corrections_of_ || !name) _show_corrections(name);

    // Looked up by name in the current list; should two records share a name, the last is used.
    // The pointer serves only within this call.
    const app::Json* printer = nullptr;
    if (name)
        for (const auto& p : state_.printers())
            if (text_of(p, "name") == *name) printer = &p;
    if (!printer) {
        detail_->clear();
        return;
    }
    const auto& status = field(*printer, "status");
    // The parts are joined into one rich text, so names and messages are escaped before the tags
    // go round them.
    QStringList parts{"<b>" + name->toHtmlEscaped() + "</b>"};
    QStringList problems = texts_of(status, "problems"), warnings = texts_of(status, "warnings");
    if (!problems.isEmpty())
        parts << QString("<span style=\"color:%1\">%2</span>")
                     .arg(qs(colors().error), problems.join(", ").toHtmlEscaped());
    if (!warnings.isEmpty()) parts << warnings.join(", ").toHtmlEscaped();
    if (QString source = text_of(status, "source"); !source.isEmpty())
        parts << "статус от " + source.toHtmlEscaped();
    if (QString note = text_of(field(*printer, "caps"), "note"); !note.isEmpty())
        parts << note.toHtmlEscaped();
    detail_->setText(parts.join(" · "));
}

void StatusWindow::engine_changed(int index) {
    auto name = selected_printer();
    if (!name) return;
    QString key = engine_->itemData(index).toString();
    // This engine needs a yes first. The box already shows the new choice, so after a no
    // on_printer_selected puts the stored one back.
    if (key == "raw9100" &&
        !ask("Порт 9100 праща PDF файла направо към принтера.\n\n"
             "Ако принтерът не разбира PDF, ще отпечата много страници с безсмислени знаци.\n"
             "Избери го само ако си сигурен, че принтерът поддържа „директен печат на PDF“.\n\n"
             "Продължаваш ли?")) {
        on_printer_selected();
        return;
    }
    try {
        // An empty key, from the first entry, is passed on as well. If the call throws, the box
        // returns to the stored engine, so it does not show a choice that was not saved.
        state_.set_printer_engine(name->toStdString(), key.toStdString());
    } catch (const std::exception& e) {
        QMessageBox::warning(this, qs(app::APP_NAME), QString("Не се записа: %1").arg(e.what()));
        on_printer_selected();
    }
}

void StatusWindow::probe_selected() {
    if (auto name = selected_printer()) state_.probe_printer(name->toStdString());
}

void StatusWindow::print_test() {
    auto name = selected_printer();
    if (!name) {
        inform(qs(app::APP_NAME), "Избери принтер от списъка.");
        return;
    }
    QString kind = test_kind_->currentData().toString();
    // A PDF test goes without a question. The other kinds are sent raw, and answering no ends here
    // with nothing sent.
    if (kind != "pdf" &&
        !ask("Етикетът/бележката се праща направо на езика на принтера (RAW).\n"
             "Ако принтерът не е етикетен/касов, ще отпечата безсмислени знаци. Продължаваш ли?"))
        return;
    state_.print_test_page(name->toStdString(), orientation_->currentData().toString().toStdString(),
                           kind.toStdString());
    // Moves to the jobs tab, where the user can follow the test.
    tabs_->setCurrentIndex(1);
}

}  // namespace kestrel::ui
