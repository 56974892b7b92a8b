#pragma once
// The texts of the status window that depend only on a record: durations, supplies, a job's source,
// visibility and cells, and the statistics as CSV. Pure functions, any thread.
#include <QString>
#include <QStringList>
#include <optional>
#include <string_view>

#include "app/jobs.h"

namespace kestrel::ui {

// "59 сек.", "1 мин.", "1 ч. 0 мин.", "1 д. 1 ч.".
QString fmt_duration(double seconds);
// "Black 40% · Мастило ?" from a status record's markers.
QString markers_text(const app::Json& markers);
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
