/*
 * Turns job, printer and statistics records into the texts that the status window shows or
 * exports. For the jobs table, job_visible decides whether a record is listed, job_cells builds
 * its row with the help of job_source, and job_color_role names the colour of its status. The
 * queue and marker functions read loosely typed JSON and pass over or mark what does not have the
 * expected form. Nothing is kept between calls, so the functions can be called in any order.
 */
#include "ui/status_text.h"

#include <QDateTime>
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace kestrel::ui {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString or_dash(const std::string& text) {
    return text.empty() ? QString("—") : QString::fromStdString(text);
}

// Takes seconds since the epoch with a fraction, 1.5 being 1500 ms, and writes them in the
// computer's local time zone.
QString local(double when, const char* format) {
    return QDateTime::fromMSecsSinceEpoch(qint64(when * 1000)).toString(format);
}

// One CSV field: quoted only when it holds the separator, a quote or a line break.
QString csv_field(const QString& text) {
    // Inner quotes are doubled before the outer pair is added, so a"b;c becomes "a""b;c".
    if (!text.contains(';') && !text.contains('"') && !text.contains('\n') && !text.contains('\r'))
        return text;
    QString quoted = text;
    quoted.replace("\"", "\"\"");
    return "\"" + quoted + "\"";
}

}  // namespace

// Each unit is cut off, not rounded: 59.9 gives 59 seconds. For 90061 seconds m is 1501, h is 25
// and the rest of m is 1, which gives 1 day and 1 hour; the minutes are dropped from a day
// upwards.
QString fmt_duration(double seconds) {
    auto s = static_cast<long long>(seconds);
    if (s < 60) return QString("%1 сек.").arg(s);
    long long m = s / 60;
    if (m < 60) return QString("%1 мин.").arg(m);
    long long h = m / 60;
    m %= 60;
    if (h < 24) return QString("%1 ч. %2 мин.").arg(h).arg(m);
    return QString("%1 д. %2 ч.").arg(h / 24).arg(h % 24);
}

// Adds up two sources: the spooler's figure from the printer records and the active jobs of the
// program. With a spooler figure of 3 and two active jobs, one of them "printing", the result is
// program 1, spooler 3, total 4.
std::map<std::string, QueueCount> queue_counts(const app::Json& printers, const std::list<app::Job>& jobs) {
    std::map<std::string, QueueCount> counts;
    if (printers.is_array())
        for (const auto& p : printers) {
            if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
            // The lookup itself creates the entry, so a printer without jobs or without a usable
            // status is still in the result, with zeros.
            auto& count = counts[p["name"].get<std::string>()];
            const auto status = p.value("status", app::Json());
            // A missing or non-integer figure leaves 0, and a negative one is raised to 0, so that
            // it cannot reduce the total.
            if (status.is_object() && status.contains("jobs") && status["jobs"].is_number_integer())
                count.spooler = std::max(0, status["jobs"].get<int>());
        }
    // A job being printed is on its way into the spooler's count, or at the printer itself.
    for (const auto& job : jobs)
        if (app::is_active(job.state) && job.state != "printing") ++counts[job.printer].program;
    return counts;
}

QString queue_count_tip(const QueueCount& count) {
    return QString("%1 в програмата · %2 в опашката на системата").arg(count.program).arg(count.spooler);
}

// Anything but an array gives an empty text. Within the array each entry yields a part, even an
// incomplete one, so the number of parts matches the number of markers.
QString markers_text(const app::Json& markers) {
    if (!markers.is_array()) return {};
    QStringList entries;
    for (const auto& marker : markers) {
        QString level = "?";
        if (auto it = marker.find("level"); it != marker.end() && it->is_number()) {
            double value = it->get<double>();
            // Only a whole, non-negative level is shown as a percentage: 40 and 40.0 give "40%",
            // while -1 and 40.5 keep the "?".
            if (value >= 0 && value == std::floor(value))
                level = QString("%1%").arg(static_cast<long long>(value));
        }
        std::string name = marker.is_object() ? marker.value("name", std::string()) : std::string();
        entries << (name.empty() ? QString("Мастило") : QString::fromStdString(name)) + " " + level;
    }
    return entries.join(" · ");
}

QString state_text(std::string_view state) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> TEXTS = {{
        {"running", "Работи"},
        {"busy", "Печата"},
        {"error", "Грешка"},
        {"stopped", "Спрян"},
    }};
    for (auto [key, text] : TEXTS)
        if (key == state) return qs(text);
    return qs(state);
}

QString job_source(const app::Job& job) {
    QString origin = QString::fromStdString(job.origin);
    // A record without a source but with an origin is treated as coming from a site.
    if (job.source == "site" || (job.source.empty() && !job.origin.empty()))
        return origin.isEmpty() ? QString("—") : origin;
    if (job.source == "folder") {
        // The later of the two separators counts, so both path styles work: C:\jobs\in gives "in".
        // Without a separator the cut is -1 and mid(0) returns the whole text; after a trailing
        // separator the last part is empty and the full path is shown.
        qsizetype cut = std::max(origin.lastIndexOf('/'), origin.lastIndexOf('\\'));
        QString last = origin.mid(cut + 1);
        return "Папка: " + (last.isEmpty() ? origin : last);
    }
    if (job.source == "test") return "Тестова страница";
    if (job.source == "reprint") return "Отпечатай пак";
    if (job.source == "local") return "Локално";
    return origin.isEmpty() ? QString("—") : origin;
}

// The box lets "connect" jobs through along with "print" ones. The search ignores case and looks
// for a plain substring in all fields joined by spaces, so "#42" finds job 42 but also 142, or a
// title containing 42.
bool job_visible(const app::Job& job, bool print_only, const QString& search) {
    if (print_only && job.action != "print" && job.action != "connect") return false;
    QString query = search.trimmed().toLower();
    while (query.startsWith('#')) query.remove(0, 1);
    if (query.isEmpty()) return true;
    QStringList fields{QString::number(job.id)};
    for (const auto* text : {&job.origin, &job.printer, &job.title, &job.url, &job.message, &job.state_text})
        fields << QString::fromStdString(*text);
    return fields.join(' ').toLower().contains(query);
}

// The amount is filled only for print jobs, and copies below 1 count as 1: 3 pages with 0 copies
// give "3 × 1", unknown pages with 2 copies give "× 2", and unknown pages with one copy leave the
// cell empty.
QStringList job_cells(const app::Job& job) {
    QString amount;
    if (job.action == "print") {
        long long pages = job.pages;
        long long copies = job.copies > 0 ? job.copies : 1;
        if (pages > 0)
            amount = QString("%1 × %2").arg(pages).arg(copies);
        else if (copies > 1)
            amount = QString("× %1").arg(copies);
    }
    QString state = QString::fromStdString(!job.state_text.empty() ? job.state_text : job.state);
    QString time = job.duration ? QString::number(*job.duration, 'f', 1) + " с" : QString("…");
    QString document = QString::fromStdString(!job.title.empty() ? job.title : job.url);
    // The order must match the headings in _build_jobs_tab, and the state must stay at index 6,
    // where _set_job_row applies the colour.
    return {QString::number(job.id),
            local(job.created, "dd.MM HH:mm:ss"),
            job_source(job),
            QString::fromStdString(job.printer),
            document,
            amount,
            state,
            QString::fromStdString(job.message),
            time};
}

std::string_view job_color_role(std::string_view state) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> ROLES = {{
        {"printed", "ok"},
        {"sent", "ok"},
        {"ok", "ok"},
        {"error", "error"},
        {"denied", "error"},
        {"canceled", "warn"},
        {"waiting_printer", "warn"},
        {"retry_wait", "warn"},
        {"printing", "info"},
        {"queued", "info"},
        {"downloading", "info"},
        {"preparing", "info"},
    }};
    for (auto [key, role] : ROLES)
        if (key == state) return role;
    // The empty role tells _set_job_row to leave the cell in its normal colour.
    return {};
}

QString job_details(const app::Job& job) {
    const char* format = "dd.MM.yyyy HH:mm:ss";
    QStringList options;
    // String options are shown without JSON quotes; other values appear as their JSON text, such
    // as true or 2. Options that are not an object count as none and give the dash.
    if (job.options.is_object())
        for (const auto& [key, value] : job.options.items())
            options << QString::fromStdString(key) + "=" +
                           QString::fromStdString(value.is_string() ? value.get<std::string>()
                                                                    : value.dump());
    return QStringList{
        QString("№ %1 · %2").arg(job.id).arg(QString::fromStdString(job.state_text)),
        "Съобщение: " + or_dash(job.message),
        "Създадена: " + local(job.created, format),
        "Край: " + (job.finished ? local(*job.finished, format) : QString("—")),
        "Източник: " + job_source(job),
        "Принтер: " + or_dash(job.printer),
        "Начин на печат: " + or_dash(job.engine),
        "Документ: " + or_dash(job.title),
        "Адрес: " + or_dash(job.url),
        QString("Вид: %1 · %2 KB")
            .arg(job.kind == "raw" ? "RAW (езика на принтера)" : "PDF")
            .arg(job.bytes / 1024),
        QString("Страници: %1 · копия: %2 · листа: %3").arg(job.pages).arg(job.copies).arg(job.sheets),
        QString("Опити: %1").arg(job.attempts),
        "Настройки: " + (options.isEmpty() ? QString("—") : options.join(", ")),
    }
        .join('\n');
}

// Writes three tables below each other in one file, each with its own heading record, because the
// first column means something different in each.
QByteArray stats_csv(const app::Stats& stats) {
    QString text;
    auto record = [&text](const QStringList& fields) {
        QStringList quoted;
        for (const auto& f : fields) quoted << csv_field(f);
        text += quoted.join(';') + "\r\n";
    };
    auto section = [&](const char* title, const std::vector<app::Counters>& rows) {
        record({title, "Заявки", "Страници", "Листа", "Грешки"});
        for (const auto& c : rows)
            record({QString::fromStdString(c.name), QString::number(c.jobs), QString::number(c.pages),
                    QString::number(c.sheets), QString::number(c.errors)});
        // An empty list joins to an empty text, which leaves a blank line after each table.
        record({});
    };
    section("По дни", stats.by_day);
    section("По принтер", stats.by_printer);
    section("По сайт", stats.by_origin);
    // The mark lets spreadsheet programs recognise the encoding and show the Cyrillic headings
    // correctly.
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

}  // namespace kestrel::ui
