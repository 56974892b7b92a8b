#pragma once
// The texts of the status window that depend only on a record: durations, supplies, a job's source,
// visibility and cells, and the statistics as CSV. Pure functions, any thread.
#include <QString>
#include <QStringList>
#include <list>
#include <map>
#include <optional>
#include <string_view>

#include "app/jobs.h"

namespace kestrel::ui {

// "59 сек.", "1 мин.", "1 ч. 0 мин.", "1 д. 1 ч.".
QString fmt_duration(double seconds);
// "Black 40% · Мастило ?" from a status record's markers.
QString markers_text(const app::Json& markers);
// A printer's jobs that are not finished, each counted once: those the program still holds (active and
// not yet being handed to the printer) and those in the system spooler's queue (its own count in the
// printer's status record; a job the program handed on is there, no longer in the program).
struct QueueCount {
    int program = 0;
    int spooler = 0;
    int total() const { return program + spooler; }
};
// Per printer name, for every printer in `printers` and every printer a job names.
std::map<std::string, QueueCount> queue_counts(const app::Json& printers, const std::list<app::Job>& jobs);
// "2 в програмата · 3 в опашката на системата" for the cell's tooltip.
QString queue_count_tip(const QueueCount& count);

// The text of the server state; the state's own name when it has none.
QString state_text(std::string_view state);

// Where a job came from: the site, "Папка: name", or the text of a program source.
QString job_source(const app::Job& job);
// Whether the job shows under the "print only" box and the search text.
bool job_visible(const app::Job& job, bool print_only, const QString& search);
// The nine cells of a jobs-table row, in column order.
QStringList job_cells(const app::Job& job);
// The colour role of a job state's cell ("ok", "error", "warn", "info"), empty for other states.
std::string_view job_color_role(std::string_view state);
// The lines of the job's details box.
QString job_details(const app::Job& job);

// The statistics record as the exported CSV file: UTF-8 with a byte-order mark, ";" between fields,
// CR LF after each record.
QByteArray stats_csv(const app::Stats& stats);

}  // namespace kestrel::ui
