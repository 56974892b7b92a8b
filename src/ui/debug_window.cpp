/*
 * Shows the records of a LogBus as coloured lines, with a level filter, a text search, pause, copy
 * and save, and a switch for the debug setting. Records reach the view in two ways: rebuild()
 * reads all that the bus holds, while new ones go through queue_record() and a zero-delay timer to
 * append_records() in batches. shown_through_, the highest serial already read or cleared, keeps a
 * record from arriving both ways. Pausing stops just the live way, and the bus is read again
 * afterwards. Closing hides the window, so its connections and contents stay.
 */
#include "ui/debug_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <fstream>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "desktop/app_state.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kestrel::ui {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Indents the continuation lines of a message under its text. No-break spaces are needed because
// HTML folds ordinary ones into a single space.
const QString NBSP22 = QString(22, QChar(0x00A0));

}  // namespace

// The numbers are the scale used by the level filter's item data, where a record is shown if its
// number is at least the chosen one. An unknown level counts as INFO, so it disappears from the
// view once warnings or errors alone are asked for.
int level_number(const std::string& level) {
    if (level == "DEBUG") return 10;
    if (level == "INFO") return 20;
    if (level == "WARNING") return 30;
    if (level == "ERROR") return 40;
    if (level == "CRITICAL") return 50;
    return 20;
}

QString level_text(const std::string& level) {
    if (level == "DEBUG") return "ДЕБЪГ";
    if (level == "INFO") return "ИНФО";
    if (level == "WARNING") return "ВНИМ.";
    if (level == "ERROR" || level == "CRITICAL") return "ГРЕШКА";
    return qs(level);
}

// DEBUG keeps the view's own text colour, as its style stays empty. Any level other than DEBUG,
// INFO and WARNING gets the error colour, unknown ones included.
QString debug_line(const desktop::FeedRecord& record) {
    QString colour;
    if (record.level == "INFO")
        colour = qs(colors().info);
    else if (record.level == "WARNING")
        colour = qs(colors().warn);
    else if (record.level != "DEBUG")
        colour = qs(colors().error);
    // Escaping has to come before the line breaks are put in, or the <br> tags would be shown as
    // text. "\r\n" is reduced first so that no stray "\r" stays in the line.
    QString message = qs(record.message).toHtmlEscaped();
    message.replace("\r\n", "\n").replace("\n", "<br>" + NBSP22);
    // Padding is counted on the visible letters, before escaping makes the text longer: "ИНФО"
    // gets two spaces to reach 6, the length of "ГРЕШКА", so messages line up in the fixed font.
    QString label = level_text(record.level).leftJustified(6, ' ').toHtmlEscaped().replace(' ', "&nbsp;");
    QString style = colour.isEmpty() ? QString() : QString(" style=\"color:%1;\"").arg(colour);
    // One arg() call fills all markers together; with chained calls a "%1" inside a logged message
    // could be replaced by a later value.
    return QString("%1 <b%2>%3</b> <span%2>%4</span>")
        .arg(qs(desktop::fmt_time(record.time)), style, label, message);
}

DebugWindow::DebugWindow(desktop::AppState& state, desktop::LogBus& bus, QWidget* parent)
    : QWidget(parent), state_(state), bus_(bus) {
    setWindowTitle(qs(app::APP_NAME) + " — Дебъг");
    setWindowIcon(app_icon());
    resize(1100, 680);
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    switch_ = new QPushButton;
    switch_->setObjectName("debug_switch");
    switch_->setCheckable(true);
    switch_->setMinimumSize(260, 40);
    hint_ = new QLabel;
    hint_->setWordWrap(true);
    top->addWidget(switch_);
    top->addWidget(hint_, 1);
    layout->addLayout(top);
    // toggled has already changed the button by the time set_debug() runs. If that throws,
    // update_switch() puts the button back to what the configuration says.
    connect(switch_, &QPushButton::toggled, this, [this](bool on) {
        try {
            state_.set_debug(on);
        } catch (const std::exception& e) {
            QMessageBox::warning(this, qs(app::APP_NAME), QString::fromStdString(e.what()));
        }
        update_switch();
    });

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel("Покажи:"));
    level_ = new QComboBox;
    level_->setObjectName("level");
    level_->addItem("Всичко", 10);
    level_->addItem("Без подробностите", 20);
    level_->addItem("Предупреждения и грешки", 30);
    level_->addItem("Само грешки", 40);
    search_ = new QLineEdit;
    search_->setObjectName("search");
    search_->setPlaceholderText("Търси (напр. име на принтер, сайт, #12)…");
    search_->setClearButtonEnabled(true);
    follow_ = new QCheckBox("Следи най-новото");
    follow_->setObjectName("follow");
    follow_->setChecked(true);
    pause_ = new QCheckBox("Пауза");
    pause_->setObjectName("pause");
    pause_->setToolTip("Спира показването на нови редове (записват се, показват се след паузата)");
    filters->addWidget(level_);
    filters->addWidget(search_, 1);
    filters->addWidget(follow_);
    filters->addWidget(pause_);
    layout->addLayout(filters);
    // Connected after the items are added: the first addItem() changes the current index, and
    // rebuild() would then run before view_ exists.
    connect(level_, &QComboBox::currentIndexChanged, this, &DebugWindow::rebuild);
    connect(search_, &QLineEdit::textChanged, this, &DebugWindow::rebuild);
    // Records that came during the pause were not appended, so the view is filled again from the
    // bus.
    connect(pause_, &QCheckBox::toggled, this, [this](bool paused) {
        if (!paused) rebuild();
    });

    view_ = new QTextEdit;
    view_->setObjectName("view");
    view_->setReadOnly(true);
    view_->setLineWrapMode(QTextEdit::NoWrap);
    // The document drops its oldest blocks above this limit. Appended records take a block each,
    // while the lines of a rebuild share one.
    view_->document()->setMaximumBlockCount(MAX_BLOCKS);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // pointSizeF() is -1 for a font sized in pixels, so the lower bound also covers that case.
    mono.setPointSizeF(std::max(10.0, mono.pointSizeF()));
    view_->setFont(mono);
    layout->addWidget(view_, 1);

    auto* bottom = new QHBoxLayout;
    count_ = new QLabel;
    count_->setObjectName("count");
    bottom->addWidget(count_, 1);
    auto button = [&](const char* text, const char* name, auto slot) {
        auto* b = new QPushButton(text);
        b->setObjectName(name);
        connect(b, &QPushButton::clicked, this, slot);
        bottom->addWidget(b);
    };
    button("Изчисти", "clear", [this] {
        // The serial returned by clear() becomes the new mark, so a record from before the click
        // that is delivered later is skipped in queue_record().
        shown_through_ = bus_.clear();
        pending_.clear();
        view_->clear();
        update_count();
    });
    button("Копирай всичко", "copy", [this] { QApplication::clipboard()->setText(shown_text()); });
    button("Запази във файл…", "save", [this] { save_to_file(); });
    button("Отвори дневника", "open_log", [] {
        QDesktopServices::openUrl(
            QUrl::fromLocalFile(QString::fromStdString(app::path_text(app::log_path()))));
    });
    button("Затвори", "close", [this] { hide(); });
    layout->addLayout(bottom);

    flush_.setSingleShot(true);
    flush_.setInterval(0);  // fires once the records already queued for this window are delivered
    connect(&flush_, &QTimer::timeout, this, &DebugWindow::append_pending);
    // Connected before the first rebuild(); a record that the rebuild has read and that is
    // delivered afterwards is recognised by its serial.
    connect(&bus_, &desktop::LogBus::record, this, &DebugWindow::queue_record);
    update_switch();
    rebuild();
}

void DebugWindow::update_switch() {
    bool on = state_.config().value("debug", false) == true;
    // Without the blocker setChecked() would emit toggled and call set_debug() again from inside
    // its own handler.
    QSignalBlocker block(switch_);
    switch_->setChecked(on);
    switch_->setText(on ? "●  ДЕБЪГ: ВКЛЮЧЕН" : "○  ДЕБЪГ: ИЗКЛЮЧЕН — натисни за пускане");
    switch_->setStyleSheet(QString("QPushButton { font-weight: 700; font-size: 14px; color: %1; }")
                               .arg(qs(on ? colors().ok : colors().warn)));
    hint_->setText(on ? "Записва се всяко действие: съобщенията от и към сайтовете, изтеглянията, проверките "
                        "на принтерите и печата стъпка по стъпка. Изключи го, когато не ти трябва — "
                        "дневникът расте бързо."
                      : "Сега се виждат само основните събития (връзки, печат, грешки). Пусни дебъга, за да "
                        "виждаш всяко действие в подробности.");
}

// The search ignores case and surrounding spaces, and matches either the message or the source.
// The shown time and level label are not searched.
bool DebugWindow::visible_record(const desktop::FeedRecord& record) const {
    if (level_number(record.level) < level_->currentData().toInt()) return false;
    QString query = search_->text().trimmed().toLower();
    if (query.isEmpty()) return true;
    return qs(record.message).toLower().contains(query) || qs(record.source).toLower().contains(query);
}

// Appends at once, without the queue or the serial check, and leaves shown_through_ unchanged.
void DebugWindow::on_record(const desktop::FeedRecord& record) {
    append_records({record});
}

void DebugWindow::queue_record(const desktop::FeedRecord& record) {
    if (record.serial <= shown_through_) return;  // read from the ring already, or cleared
    pending_.push_back(record);
    // The timer is not restarted while it runs, so a burst of records shares one append and one
    // layout of the view.
    if (!flush_.isActive()) flush_.start();
}

void DebugWindow::append_pending() {
    std::vector<desktop::FeedRecord> records;
    // Swapping empties the queue before any drawing, so a record queued meanwhile starts a new
    // batch and is not lost.
    records.swap(pending_);
    append_records(records);
}

void DebugWindow::append_records(const std::vector<desktop::FeedRecord>& records) {
    QStringList lines;
    // While paused the lines are left out but the count below is still updated, because the bus
    // goes on storing.
    if (!pause_->isChecked())
        for (const auto& r : records)
            if (visible_record(r)) lines << debug_line(r);
    if (!lines.isEmpty()) {
        QScrollBar* bar = view_->verticalScrollBar();
        // Measured before the insert, since new lines raise the maximum. Within 4 units of the end
        // counts as the bottom, so a reader there keeps following even with the box unticked.
        bool at_bottom = bar->maximum() - bar->value() <= 4;
        int kept = bar->value();
        int across = view_->horizontalScrollBar()->value();
        QTextDocument* doc = view_->document();
        QTextCursor end(doc);
        end.movePosition(QTextCursor::End);
        // The edit block groups the inserts into one change, so the document is not laid out again
        // for each line.
        end.beginEditBlock();
        for (const auto& line : lines) {
            // A block of its own per record, in plain formats: nothing of the line before carries over.
            if (!doc->isEmpty()) end.insertBlock(QTextBlockFormat(), QTextCharFormat());
            end.insertHtml(line);
        }
        end.endEditBlock();
        if (follow_->isChecked() || at_bottom)
            bar->setValue(bar->maximum());
        else
            bar->setValue(kept);
        // Following moves the view vertically only; the sideways position of someone reading a
        // long line is put back.
        view_->horizontalScrollBar()->setValue(across);
    }
    update_count();
}

void DebugWindow::rebuild() {
    // The bus already holds what is still queued: shown here, it must not be appended again.
    pending_.clear();
    flush_.stop();
    view_->clear();
    QStringList lines;
    auto records = bus_.records();
    // max() keeps the mark from moving backwards. An empty bus leaves it as it was, so cleared
    // records stay skipped.
    if (!records.empty()) shown_through_ = std::max(shown_through_, records.back().serial);
    for (const auto& r : records)
        if (visible_record(r)) lines << debug_line(r);
    if (!lines.isEmpty()) view_->append(lines.join("<br>"));
    // The cursor waits at the start of the last line: at the end of a long one the view would scroll
    // to the lines' far right when it first shows the cursor. The lines share one paragraph (joined
    // by line breaks), so the start is the last line's, not the paragraph's.
    QTextCursor last = view_->textCursor();
    last.movePosition(QTextCursor::End);
    last.movePosition(QTextCursor::StartOfLine);
    view_->setTextCursor(last);
    view_->horizontalScrollBar()->setValue(0);
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
    update_count();
}

void DebugWindow::update_count() {
    count_->setText(QString("Записи в паметта: %1 · дневник: %2")
                        .arg(bus_.size())
                        .arg(QString::fromStdString(app::path_text(app::log_path()))));
}

QString DebugWindow::shown_text() const {
    // Label padding and indents are no-break spaces on screen; copied and saved text gets ordinary
    // ones, which can be searched for and pasted normally.
    return view_->toPlainText().replace(QChar(0x00A0), ' ');
}

void DebugWindow::save_to_file() {
    QString path = QFileDialog::getSaveFileName(this, "Запази дебъга", "kestrel-debug.txt", "Текст (*.txt)");
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    QString text = shown_text();
#ifdef _WIN32
    // The stream is binary and writes bytes as they are, so Windows line ends are made here.
    text.replace("\n", "\r\n");
#endif
    std::ofstream out(app::u8path(path.toStdString()), std::ios::binary);
    QByteArray bytes = text.toUtf8();
    out.write(bytes.constData(), bytes.size());
    // Closing flushes the buffer, so the check after it also catches a write that fails only at
    // that point, such as on a full disk.
    out.close();
    if (!out)
        QMessageBox::warning(this, qs(app::APP_NAME),
                             "Не се записа: " + QString::fromLocal8Bit(std::strerror(errno)));
}

void DebugWindow::showEvent(QShowEvent* event) {
    // The debug setting may have changed elsewhere while the window was hidden.
    update_switch();
    QWidget::showEvent(event);
}

void DebugWindow::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window alive, so it goes on receiving records while hidden,
    // just as with the "Затвори" button.
    event->ignore();
    hide();
}

}  // namespace kestrel::ui
