// Refilling the status window's jobs table with a history of 500 jobs (`fill_jobs`: filtering, the
// cells' texts, tool tips, the state's colour, keeping the selection) against filling the same table
// with as many plain rows of the same texts, the columns sized once (the least a refill does). Both run
// in the shown window, on the jobs tab, and each refill is followed by the events that lay it out and
// paint it, so what a person waits for is counted.
// Flags: --runs N (default 15), --jobs N (default 500, the most the window holds).
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QTabWidget>
#include <QTableWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/appconfig.h"
#include "app/jobs.h"
#include "desktop/app_state.h"
#include "figures.h"
#include "ui/status_text.h"
#include "ui/status_window.h"

namespace fs = std::filesystem;
using namespace kestrel;

namespace {

app::Job history_job(int id, int jobs) {
    static const char* states[] = {"printed", "sent", "error", "canceled", "printing"};
    app::Job j;
    j.id = id;
    j.created = double(QDateTime::currentSecsSinceEpoch() - (jobs - id) * 60);
    if (j.state != "printing") {
        j.finished = j.created + 5;
        j.duration = 5;
    }
    j.action = "print";
    j.state = states[id % 5];
    j.state_text = app::state_text(j.state);
    j.origin = id % 3 ? "https://shop.example" : "https://warehouse.example";
    j.source = "site";
    j.printer = id % 2 ? "Office" : "Label";
    j.title = "faktura-" + std::to_string(id) + ".pdf";
    j.pages = 1 + id % 4;
    j.copies = 1 + id % 2;
    j.message = j.state == "error" ? "Принтерът не отговаря (опит 3)" : "";
    return j;
}

// The baseline: the same texts, one plain item per cell, updates off and the columns' resize modes
// set aside while the rows are set (else a shown table sizes every column again after each cell).
void fill_plain(QTableWidget* table, const std::vector<QStringList>& rows) {
    auto* header = table->horizontalHeader();
    std::vector<QHeaderView::ResizeMode> modes;
    for (int i = 0; i < header->count(); ++i) modes.push_back(header->sectionResizeMode(i));
    header->setSectionResizeMode(QHeaderView::Fixed);
    table->setUpdatesEnabled(false);
    table->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r)
        for (int c = 0; c < rows[std::size_t(r)].size(); ++c)
            table->setItem(r, c, new QTableWidgetItem(rows[std::size_t(r)][c]));
    for (int i = 0; i < int(modes.size()); ++i) header->setSectionResizeMode(i, modes[std::size_t(i)]);
    table->setUpdatesEnabled(true);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15, jobs = 500;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--jobs") jobs = std::clamp(std::atoi(argv[i + 1]), 1, 500);
    }
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::path data = fs::temp_directory_path() / ("kestrel-status-bench-" + std::to_string(::getpid()));
    fs::create_directories(data);
    ::setenv("XDG_CONFIG_HOME", data.c_str(), 1);

    QApplication application(argc, argv);
    double total = 0;
    {
        desktop::AppState state;
        ui::StatusWindow window(state);
        for (int id = 1; id <= jobs; ++id) state.on_event("job", app::to_json(history_job(id, jobs)));
        window.resize(1200, 700);
        window.show();
        window.findChild<QTabWidget*>()->setCurrentIndex(1);
        auto* table = window.findChild<QTableWidget*>("jobs");
        std::vector<QStringList> rows;
        for (auto it = state.jobs().items().rbegin(); it != state.jobs().items().rend(); ++it)
            rows.push_back(ui::job_cells(*it));
        auto settle = [] { QApplication::processEvents(); };
        window.fill_jobs();
        settle();

        std::vector<double> ours, plain;
        for (int run = 0; run < runs; ++run) {
            // Alternating which goes first; each refills a table that already holds every row.
            auto ours_once = [&] { ours.push_back(bench::seconds([&] { window.fill_jobs(), settle(); })); };
            auto plain_once = [&] {
                plain.push_back(bench::seconds([&] { fill_plain(table, rows), settle(); }));
            };
            if (run % 2) {
                plain_once();
                ours_once();
            } else {
                ours_once();
                plain_once();
            }
        }
        double a = bench::median(ours), b = bench::median(plain);
        total = a / b;
        std::printf("status window: refilling the jobs table with %d jobs (%zu rows shown), %d runs\n", jobs,
                    rows.size(), runs);
        std::printf("  fill_jobs                  %8.2f ms\n", a * 1000);
        std::printf("  plain rows, same texts     %8.2f ms\n", b * 1000);
        std::printf("  fill_jobs / plain rows  ratio %.2fx (median of %d)\n", total, runs);
    }
    fs::remove_all(data);
    return 0;
}
