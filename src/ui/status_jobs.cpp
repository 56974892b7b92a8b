// The jobs and statistics tabs of the status window.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <vector>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "desktop/app_state.h"
#include "ui/day_chart.h"
#include "ui/status_text.h"
#include "ui/status_window.h"
#include "ui/theme.h"

namespace kestrel::ui {

namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The caller supplies only the first heading; the other four must stay in the order in which
// fill_counters writes its values. Column 0 is set to stretch after setup_table, so that this mode
// is the one that stands for it.
QTableWidget* counters_table(const QString& name) {
    auto* table = new QTableWidget(0, 5);
    table->setHorizontalHeaderLabels({name, "Заявки", "Страници", "Листа", "Грешки"});
    setup_table(table);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    return table;
}

// Replaces the table's whole content: setRowCount drops surplus rows, and setItem deletes the item
// a cell held before. An empty vector leaves an empty table, and a counter without a name shows as
// a dash.
void fill_counters(QTableWidget* table, const std::vector<app::Counters>& rows) {
    table->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r) {
        const auto& c = rows[std::size_t(r)];
        table->setItem(r, 0,
                       new QTableWidgetItem(c.name.empty() ? QString("—") : QString::fromStdString(c.name)));
        int column = 1;
        // The braced list compiles only while the four counters share one type. Its order gives
        // the columns 1 to 4: jobs, pages, sheets, errors.
        for (auto value : {c.jobs, c.pages, c.sheets, c.errors}) {
            auto* item = new QTableWidgetItem(QString::number(value));
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            table->setItem(r, column++, item);
        }
    }
}

// While the table is shown, each cell set makes a header whose columns fit their contents (or stretch)
// size every column again over all rows: a refill of 500 jobs did that 4,500 times and grew with the
// square of the rows. The columns are fixed while the cells are set; restoring the modes sizes them once.
class ColumnSizesHeld {
  public:
    // Each column's mode is noted before all of them are fixed, since the fixing overwrites them.
    // The header must outlive this object and keep its columns until the destructor has run.
    explicit ColumnSizesHeld(QHeaderView* header) : header_(header) {
        for (int i = 0; i < header->count(); ++i) modes_.push_back(header->sectionResizeMode(i));
        header->setSectionResizeMode(QHeaderView::Fixed);
    }
    ~ColumnSizesHeld() {
        for (int i = 0; i < int(modes_.size()); ++i) header_->setSectionResizeMode(i, modes_[std::size_t(i)]);
    }
    ColumnSizesHeld(const ColumnSizesHeld&) = delete;
    ColumnSizesHeld& operator=(const ColumnSizesHeld&) = delete;

  private:
    QHeaderView* header_;
    std::vector<QHeaderView::ResizeMode> modes_;
};

// An active job can be canceled, and so can a "sent" one as long as it carries a spooler id. With
// state "sent" and an empty spool_id the answer is false.
bool cancelable(const app::Job& job) {
    return app::is_active(job.state) || (job.state == "sent" && !job.spool_id.empty());
}

}  // namespace

// Builds the controls and their connections but fills no rows; those come from fill_jobs and
// on_job. The job methods find their job through the table's selection, so the buttons, the double
// click and the context menu can share the same slots.
QWidget* StatusWindow::_build_jobs_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* filter = new QHBoxLayout;
    print_only_ = new QCheckBox("Само печат");
    // Checked before the signal is connected: fill_jobs would otherwise run here, while search_
    // and jobs_ do not exist yet.
    print_only_->setChecked(true);
    search_ = new QLineEdit;
    search_->setPlaceholderText("Търси: сайт, принтер, документ, #номер…");
    search_->setClearButtonEnabled(true);
    connect(print_only_, &QCheckBox::toggled, this, &StatusWindow::fill_jobs);
    connect(search_, &QLineEdit::textChanged, this, &StatusWindow::fill_jobs);
    filter->addWidget(print_only_);
    filter->addWidget(search_, 1);
    layout->addLayout(filter);

    jobs_ = new QTableWidget(0, 9);
    jobs_->setObjectName("jobs");
    jobs_->setHorizontalHeaderLabels(
        {"#", "Час", "Източник", "Принтер", "Документ", "Стр. × копия", "Статус", "Съобщение", "Време"});
    setup_table(jobs_);
    // Document and message take the spare width. Their indexes follow the heading list above, as
    // does the status column 6 in _set_job_row, so a column added or moved has to be changed in
    // all these places and in job_cells.
    jobs_->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    jobs_->horizontalHeader()->setSectionResizeMode(7, QHeaderView::Stretch);
    jobs_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(jobs_, &QTableWidget::cellDoubleClicked, this, &StatusWindow::show_job);
    connect(jobs_, &QTableWidget::itemSelectionChanged, this, &StatusWindow::update_job_buttons);
    connect(jobs_, &QTableWidget::customContextMenuRequested, this, &StatusWindow::_job_menu);
    layout->addWidget(jobs_, 1);

    auto* buttons = new QHBoxLayout;
    reprint_button_ = new QPushButton("Отпечатай пак");
    reprint_on_button_ = new QPushButton("Отпечатай пак на…");
    cancel_button_ = new QPushButton("Откажи");
    details_button_ = new QPushButton("Подробности");
    auto* clear = new QPushButton("Изчисти историята");
    // The lambdas fix the `choose` argument. Connected directly, reprint would receive the
    // button's checked state in its place.
    connect(reprint_button_, &QPushButton::clicked, this, [this] { reprint(false); });
    connect(reprint_on_button_, &QPushButton::clicked, this, [this] { reprint(true); });
    connect(cancel_button_, &QPushButton::clicked, this, &StatusWindow::cancel_job);
    connect(details_button_, &QPushButton::clicked, this, &StatusWindow::show_job);
    connect(clear, &QPushButton::clicked, this, &StatusWindow::clear_history);
    for (auto* b : {reprint_button_, reprint_on_button_, cancel_button_, details_button_})
        buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(clear);
    layout->addLayout(buttons);
    return tab;
}

// Each period entry carries its number of days as item data, which since() turns into a starting
// time: 0 stands for today, and an invalid QVariant for no limit. The texts can change freely, but
// the data must keep this meaning.
QWidget* StatusWindow::_build_stats_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* top = new QHBoxLayout;
    period_ = new QComboBox;
    period_->setObjectName("period");
    period_->addItem("Днес", 0);
    period_->addItem("Последните 7 дни", 7);
    period_->addItem("Последните 30 дни", 30);
    period_->addItem("Последните 365 дни", 365);
    period_->addItem("Всичко", QVariant());
    // Selects the 30 days before the signal is connected, so that building the tab does not ask
    // for statistics while the labels, chart and tables are still to be created.
    period_->setCurrentIndex(2);
    connect(period_, &QComboBox::currentIndexChanged, this, &StatusWindow::fill_stats);
    summary_ = new QLabel;
    summary_->setTextFormat(Qt::RichText);
    auto* save = new QPushButton("Запази като CSV…");
    connect(save, &QPushButton::clicked, this, &StatusWindow::export_stats);
    top->addWidget(new QLabel("Период:"));
    top->addWidget(period_);
    top->addWidget(summary_, 1);
    top->addWidget(save);
    layout->addLayout(top);
    layout->addWidget(new QLabel("<b>Листа по дни</b> (червено отгоре — имало е грешки)"));
    chart_ = new DayChart;
    layout->addWidget(chart_);
    auto* split = new QSplitter;
    by_printer_ = counters_table("Принтер");
    by_printer_->setObjectName("byPrinter");
    by_origin_ = counters_table("Сайт / източник");
    by_origin_->setObjectName("byOrigin");
    split->addWidget(by_printer_);
    split->addWidget(by_origin_);
    layout->addWidget(split, 1);
    return tab;
}

// ---- jobs ----

bool StatusWindow::_visible(const app::Job& job) const {
    return job_visible(job, print_only_->isChecked(), search_->text());
}

// Creates all cells of a row afresh, replacing what was there. The row must already exist. Each
// cell carries the job's id under Qt::UserRole; on_job and selected_job read it from column 0 to
// tell which job a row stands for.
void StatusWindow::_set_job_row(int row, const app::Job& job) {
    QStringList cells = job_cells(job);
    auto role = job_color_role(job.state);
    for (int column = 0; column < cells.size(); ++column) {
        auto* item = new QTableWidgetItem(cells[column]);
        item->setToolTip(cells[column]);
        item->setData(Qt::UserRole, qlonglong(job.id));
        // Only the status cell is coloured. A state without a role keeps the table's normal text
        // colour and weight, while "printed", for instance, gives the role "ok" and so a bold text
        // in p.ok.
        if (column == 6 && !role.empty()) {
            const auto& p = colors();
            auto hex = role == "ok" ? p.ok : role == "error" ? p.error : role == "warn" ? p.warn : p.info;
            item->setForeground(QColor(qs(hex)));
            QFont bold = item->font();
            bold.setBold(true);
            item->setFont(bold);
        }
        jobs_->setItem(row, column, item);
    }
}

// A full refill: the jobs held in memory, most recently changed first. Updates are turned off and the
// column sizes held while the rows are set so that 500 rows are sized and laid out once.
void StatusWindow::fill_jobs() {
    // Taken before the rows are rebuilt, as a copy, because the selection is found again by job id
    // and not by row number.
    auto keep = selected_job();
    std::vector<const app::Job*> shown;
    const auto& items = state_.jobs().items();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (_visible(*it)) shown.push_back(&*it);
    jobs_->setUpdatesEnabled(false);
    // Keeps the table's selection signal from running update_job_buttons during the refill, when
    // the rows are half set; it is called once at the end instead.
    jobs_->blockSignals(true);
    // With sorting on, setting a cell could move its row, and the remaining cells would land in
    // another job's row.
    jobs_->setSortingEnabled(false);
    int select = -1;
    {
        // The enclosing block ends the hold before the selection is restored and painting resumes,
        // so the columns have their final modes by then.
        ColumnSizesHeld held(jobs_->horizontalHeader());
        jobs_->setRowCount(int(shown.size()));
        for (int row = 0; row < int(shown.size()); ++row) {
            _set_job_row(row, *shown[std::size_t(row)]);
            if (keep && shown[std::size_t(row)]->id == keep->id) select = row;
        }
    }
    // A job that moved from row 5 to row 0 is selected at row 0. If the filter now hides it,
    // `select` is still -1 and the selection is cleared.
    if (select >= 0)
        jobs_->selectRow(select);
    else
        jobs_->clearSelection();
    jobs_->blockSignals(false);
    jobs_->setUpdatesEnabled(true);
    update_job_buttons();
}

// Brings one changed job into the table without a refill. A row found by id is rewritten where it
// stands, and a job not yet listed goes in at the top; the order by latest change comes back with
// the next fill_jobs. A job that the filter hides touches no row.
void StatusWindow::on_job(const app::Job& job) {
    if (_visible(job)) {
        int found = -1;
        for (int row = 0; row < jobs_->rowCount() && found < 0; ++row)
            if (auto* item = jobs_->item(row, 0); item && item->data(Qt::UserRole).toLongLong() == job.id)
                found = row;
        ColumnSizesHeld held(jobs_->horizontalHeader());
        if (found < 0) {
            jobs_->insertRow(0);
            found = 0;
        }
        _set_job_row(found, job);
    }
    // Runs for hidden jobs too, because the change may concern the selected job and what can be
    // done with it.
    update_job_buttons();
}

// The job the current row names, as held in memory; for one no longer held there, the row's id with what
// the row shows is not enough, so the record is asked of the store (see _with_selected_job).
std::optional<app::Job> StatusWindow::selected_job() const {
    // The current row alone is not enough: clearSelection leaves it in place, so an empty
    // selection is tested as well.
    int row = jobs_->currentRow();
    if (row < 0 || !jobs_->item(row, 0) || jobs_->selectedItems().isEmpty()) return std::nullopt;
    auto id = jobs_->item(row, 0)->data(Qt::UserRole).toLongLong();
    // The record in memory goes before fetched_, which holds an earlier answer from the store and
    // does not follow later changes.
    if (const auto* job = state_.jobs().find(id)) return *job;
    if (fetched_ && fetched_->id == id) return fetched_;
    // Until the store answers: a record that allows nothing but the details.
    app::Job placeholder;
    placeholder.id = id;
    placeholder.state = "";
    // The empty action is also the mark by which update_job_buttons knows that the store still has
    // to be asked.
    placeholder.action = "";
    return placeholder;
}

// Calls `then` at once for a job held in memory, otherwise when the store answers, which may be
// after this method has returned. `then` must therefore own what it captures. Without a selection,
// or when the store has no such record, it is not called.
void StatusWindow::_with_selected_job(std::function<void(const app::Job&)> then) {
    auto job = selected_job();
    if (!job) return;
    if (state_.jobs().find(job->id)) {
        then(*job);
        return;
    }
    state_.request_job(job->id, this, [then = std::move(then)](const std::optional<app::Job>& found) {
        if (found) then(*found);
    });
}

// Sets the buttons from what is known now. If that is only the placeholder, the record is
// requested as well, and its arrival runs this method a second time with the real data.
void StatusWindow::update_job_buttons() {
    auto job = selected_job();
    // The test on fetched_ ends the cycle: a stored record whose own action is empty would
    // otherwise be requested again after each answer.
    if (job && job->action.empty() && !(fetched_ && fetched_->id == job->id))
        state_.request_job(job->id, this, [this, id = job->id](const std::optional<app::Job>& found) {
            if (!found) return;
            fetched_ = *found;
            // The selection can change before the answer comes. If job 7 was asked for and job 9
            // is now selected, the record is kept but the buttons stay as they are for job 9.
            if (auto now = selected_job(); now && now->id == id) update_job_buttons();
        });
    bool reprintable = job && state_.can_reprint(*job);
    reprint_button_->setEnabled(reprintable);
    reprint_on_button_->setEnabled(reprintable);
    cancel_button_->setEnabled(job && cancelable(*job));
    details_button_->setEnabled(bool(job));
    // The tooltip explains a disabled reprint only for print jobs that are no longer active; for
    // the others it is emptied, so that no text stays from the row selected before.
    bool gone = job && job->action == "print" && !reprintable && !app::is_active(job->state);
    reprint_button_->setToolTip(gone ? "Файлът вече не е в кеша (пази се няколко дни)" : QString());
}

// Works on a copy of the job taken before a dialog opens, so the id sent at the end is that of the
// job the user started from. Without `choose` the printer stays unset in the call.
void StatusWindow::reprint(bool choose) {
    auto job = selected_job();
    if (!job) return;
    std::optional<std::string> printer;
    if (choose) {
        QStringList names;
        for (const auto& p : state_.printers())
            if (p.is_object()) names << QString::fromStdString(p.value("name", std::string()));
        if (names.isEmpty()) return;
        // Preselects the job's own printer. If it is no longer listed, indexOf gives -1, which is
        // raised to 0, the first name.
        int current = std::max(0, int(names.indexOf(QString::fromStdString(job->printer))));
        std::optional<QString> chosen;
        // A choose_printer function, when set, takes the place of the dialog. Both ways leave
        // `chosen` empty on refusal, and then nothing is printed.
        if (choose_printer) {
            chosen = choose_printer(names, current);
        } else {
            bool ok = false;
            QString name =
                QInputDialog::getItem(this, qs(app::APP_NAME), "На кой принтер:", names, current, false, &ok);
            if (ok) chosen = name;
        }
        if (!chosen) return;
        printer = chosen->toStdString();
    }
    state_.reprint(job->id, printer);
}

void StatusWindow::cancel_job() {
    if (auto job = selected_job()) state_.cancel(job->id);
}

// The enabled states are worked out once, when the menu opens. The print and cancel actions look
// up the selected job again when triggered, whereas the two open actions use the address or path
// captured here.
void StatusWindow::_job_menu(const QPoint& at) {
    auto job = selected_job();
    if (!job) return;
    QMenu menu(this);
    bool reprintable = state_.can_reprint(*job);
    menu.addAction("Отпечатай пак", this, [this] { reprint(false); })->setEnabled(reprintable);
    menu.addAction("Отпечатай пак на…", this, [this] { reprint(true); })->setEnabled(reprintable);
    menu.addAction("Откажи", this, &StatusWindow::cancel_job)->setEnabled(cancelable(*job));
    menu.addSeparator();
    if (!job->url.empty()) {
        QString url = QString::fromStdString(job->url);
        menu.addAction("Отвори файла в браузъра", this, [url] { QDesktopServices::openUrl(QUrl(url)); });
    }
    // With an error code, exists() reports a failure as false instead of throwing, so an
    // unreadable path merely leaves the entry out.
    std::error_code ec;
    if (job->kind == "pdf" && !job->file.empty() && std::filesystem::exists(app::u8path(job->file), ec)) {
        QString file = QString::fromStdString(job->file);
        menu.addAction("Отвори подготвения PDF", this,
                       [file] { QDesktopServices::openUrl(QUrl::fromLocalFile(file)); });
    }
    menu.addAction("Подробности", this, &StatusWindow::show_job);
    // The position arrives in viewport coordinates; mapping it from the table itself would shift
    // the menu by the height of the header.
    menu.exec(jobs_->viewport()->mapToGlobal(at));
}

// For a job no longer in memory the box opens only once the store has answered, so the placeholder
// of selected_job is never shown in it.
void StatusWindow::show_job() {
    _with_selected_job([this](const app::Job& job) {
        QMessageBox box(QMessageBox::NoIcon, QString("Заявка #%1").arg(job.id), job_details(job),
                        QMessageBox::Ok, this);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        box.exec();
    });
}

void StatusWindow::clear_history() {
    if (ask("Да изтрия ли историята на заявките?\nСтатистиката също се нулира.")) state_.clear_jobs();
}

// ---- statistics ----

std::optional<double> StatusWindow::since() const {
    // Gives the start of the period in seconds since the epoch, or nothing for no limit. "Today"
    // starts at local midnight, while the longer periods count back from this moment: 7 days are
    // 604800 seconds, so the first day is usually a partial one.
    QVariant days = period_->currentData();
    if (!days.isValid()) return std::nullopt;
    if (days.toInt() == 0) return double(QDateTime(QDate::currentDate(), QTime(0, 0)).toSecsSinceEpoch());
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000 - days.toInt() * 86400.0;
}

// Asked of the store thread; only the answer to the latest question is shown.
void StatusWindow::fill_stats() {
    // If the period is changed twice, questions 4 and 5 may both be open; the answer to 4 finds
    // stats_asked_ at 5 and is dropped, whatever the order of arrival.
    int asked = ++stats_asked_;
    state_.request_stats(since(), this, [this, asked](const app::Stats& stats) {
        if (asked == stats_asked_) _show_stats(stats);
    });
}

// The record is stored before anything is drawn and the signal comes last, because a waiting
// export_stats reads stats_data_ as soon as stats_shown is emitted.
void StatusWindow::_show_stats(const app::Stats& stats) {
    stats_data_ = stats;
    const auto& t = stats.total;
    summary_->setText(QString("  <b>%1</b> заявки · <b>%2</b> страници · <b>%3</b> листа · грешки: <b>%4</b>")
                          .arg(t.jobs)
                          .arg(t.pages)
                          .arg(t.sheets)
                          .arg(t.errors));
    chart_->set_rows(stats.by_day);
    fill_counters(by_printer_, stats.by_printer);
    fill_counters(by_origin_, stats.by_origin);
    Q_EMIT stats_shown();
}

// Exports the record last shown, without a new query, so the file matches the figures on screen.
// An empty path means that the user gave up, and nothing is written.
void StatusWindow::export_stats() {
    auto write = [this] {
        QString proposed = "kestrel-" + QDate::currentDate().toString("yyyyMMdd") + ".csv";
        QString path = save_name ? save_name(proposed)
                                 : QFileDialog::getSaveFileName(this, "Статистика", proposed, "CSV (*.csv)");
        if (path.isEmpty()) return;
        QFile file(path);
        QByteArray bytes = stats_csv(*stats_data_);
        // A short write and a failed flush count as errors too: QFile buffers its output, so a
        // full disk may show only when the buffer is flushed.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
            !file.flush()) {
            QMessageBox::warning(this, qs(app::APP_NAME), "Не се записа: " + file.errorString());
        }
    };
    if (stats_data_) {
        write();
        return;
    }
    // Nothing shown yet: the statistics are asked for first and written when they are shown.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(this, &StatusWindow::stats_shown, this, [once, write] {
        // Disconnected before writing, since the file dialog runs its own event loop and another
        // stats_shown during it would start a second export.
        QObject::disconnect(*once);
        write();
    });
    // Asked only after the connection is in place, so the answer cannot be missed.
    fill_stats();
}

}  // namespace kestrel::ui
