// The debug window under a burst of log records: 10,000 records within one second, pushed by a worker
// thread through a real log bus (as the server's threads log), against a plain QPlainTextEdit fed the
// same lines as plain text through the same bus. Both windows are shown; the display is the one the
// environment names (QT_QPA_PLATFORM, offscreen when unset and there is no DISPLAY).
//
// Per run and window: the GUI thread's CPU time while the burst is handled, the time from the first
// record until the last one is on screen, and the longest gap of the GUI event loop (a 1 ms precise
// timer notes when it gets to run; its longest wait is how long a click would have waited).
// Flags: --runs N (3), --records N (10000).
#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_state.h"
#include "desktop/log_bus.h"
#include "figures.h"
#include "ui/debug_window.h"

namespace fs = std::filesystem;
using namespace kestrel;
using namespace std::chrono_literals;

namespace {

int flag(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name) return std::atoi(argv[i + 1]);
    return fallback;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What the server logs while it is busy: connections, messages, job steps, a few warnings.
std::vector<desktop::FeedRecord> burst_records(int count) {
    std::vector<desktop::FeedRecord> out;
    out.reserve(std::size_t(count));
    const double start = 1766300000.0;
    for (int i = 0; i < count; ++i) {
        desktop::FeedRecord r;
        r.time = start + i * 1e-4;
        r.thread = i % 3 ? "loop" : "pool-2";
        switch (i % 10) {
            case 0:
                r.level = "INFO";
                r.message = fmt::format("Задача #{} към „Офис HP LaserJet“ е отпечатана (3 страници)", i);
                break;
            case 1:
                r.level = "WARNING";
                r.source = "ipp";
                r.message = fmt::format(
                    "Принтерът ipp://127.0.0.1:631/printers/office отговаря бавно ({} ms)", i % 900);
                break;
            default:
                r.level = "DEBUG";
                r.message = fmt::format(
                    "ws 127.0.0.1:{} → {{\"action\": \"print\", \"request_id\": {}, \"printer\": \"office\", "
                    "\"type\": \"pdf_url\", \"url\": \"https://shop.example/invoices/{}.pdf\"}}",
                    40000 + i % 20000, i, i);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The plain text of a record as the baseline shows it: the same parts, no markup.
QString plain_line(const desktop::FeedRecord& r) {
    return QString::fromStdString(desktop::fmt_time(r.time)) + " " +
           ui::level_text(r.level).leftJustified(6) + " " + QString::fromStdString(r.message);
}

struct Run {
    double cpu = 0, drain = 0, gap = 0;
};

// Pushes the records through a fresh bus at an even pace over one second, with `attach` connecting the
// window under test to the bus, and measures until `handled` records have reached it.
template <class Attach>
Run burst(const std::vector<desktop::FeedRecord>& records, Attach attach) {
    desktop::LogBus bus;
    const auto total = int(records.size());
    int handled = 0;
    QEventLoop loop;
    auto window = attach(bus, [&] {
        if (++handled == total) loop.quit();
    });
    window->resize(1100, 680);
    window->show();
    for (int i = 0; i < 20; ++i) QApplication::processEvents();

    QElapsedTimer since_tick;
    qint64 longest_ns = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest_ns = std::max(longest_ns, since_tick.nsecsElapsed());
        since_tick.restart();
    });

    const double cpu0 = thread_cpu_seconds();
    const auto start = bench::Clock::now();
    since_tick.start();
    ticker.start();
    std::thread producer([&] {
        constexpr int SLICES = 1000;  // one slice a millisecond
        for (int s = 0; s < SLICES; ++s) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * s));
            for (int i = total * s / SLICES; i < total * (s + 1) / SLICES; ++i)
                bus.push(records[std::size_t(i)]);
        }
    });
    loop.exec();
    // Until what came last is painted.
    window->repaint();
    Run run;
    run.drain = bench::seconds_since(start);
    run.cpu = thread_cpu_seconds() - cpu0;
    ticker.stop();
    run.gap = double(longest_ns) / 1e6;
    producer.join();
    delete window;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::path home = fs::temp_directory_path() / fmt::format("kestrel-debug-bench-{}", ::getpid());
    fs::create_directories(home);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    QApplication app(argc, argv);
    const int runs = flag(argc, argv, "runs", 3);
    const auto records = burst_records(flag(argc, argv, "records", 10000));

    desktop::AppState state;
    using Handled = std::function<void()>;
    // The window appends what arrives during one pass of its event loop together: a record is handled
    // once its line is in the view (every record is shown, and the burst stays under the block cap).
    auto debug_window = [&](desktop::LogBus& bus, Handled handled) {
        auto* w = new ui::DebugWindow(state, bus);
        QTextDocument* doc = w->findChild<QTextEdit*>("view")->document();
        auto lines = std::make_shared<int>(doc->isEmpty() ? 0 : doc->blockCount());
        QObject::connect(doc, &QTextDocument::blockCountChanged, w, [doc, lines, handled](int blocks) {
            for (; *lines < blocks && !doc->isEmpty(); ++*lines) handled();
        });
        return static_cast<QWidget*>(w);
    };
    auto plain_view = [](desktop::LogBus& bus, Handled handled) {
        auto* w = new QPlainTextEdit;
        w->setReadOnly(true);
        w->setLineWrapMode(QPlainTextEdit::NoWrap);
        w->setMaximumBlockCount(ui::DebugWindow::MAX_BLOCKS);
        QObject::connect(&bus, &desktop::LogBus::record, w, [w, handled](const desktop::FeedRecord& r) {
            w->appendPlainText(plain_line(r));
            handled();
        });
        return static_cast<QWidget*>(w);
    };

    std::vector<double> cpu_w, cpu_p, drain_w, drain_p, gap_w, gap_p, cpu_ratio, gap_ratio;
    for (int i = 0; i < runs; ++i) {
        Run w, p;
        if (i % 2) {
            p = burst(records, plain_view);
            w = burst(records, debug_window);
        } else {
            w = burst(records, debug_window);
            p = burst(records, plain_view);
        }
        cpu_w.push_back(w.cpu), cpu_p.push_back(p.cpu);
        drain_w.push_back(w.drain), drain_p.push_back(p.drain);
        gap_w.push_back(w.gap), gap_p.push_back(p.gap);
        cpu_ratio.push_back(w.cpu / p.cpu);
        gap_ratio.push_back(w.gap / p.gap);
    }
    auto ratio_line = [&](const char* name, const std::vector<double>& w, const std::vector<double>& p,
                          const std::vector<double>& ratios, double scale, const char* unit) {
        auto s = bench::spread(ratios);
        std::printf(
            "  %-34s window %8.1f %s  plain %8.1f %s  ratio %.2fx (median of %d; per-run ratios %.2f-%.2f)\n",
            name, bench::median(w) * scale, unit, bench::median(p) * scale, unit, bench::median(ratios), runs,
            s.low, s.high);
    };
    std::vector<double> drain_ratio;
    for (int i = 0; i < runs; ++i) drain_ratio.push_back(drain_w[std::size_t(i)] / drain_p[std::size_t(i)]);
    std::printf("debug window: %zu log records within 1 s through the log bus, platform %s\n", records.size(),
                qPrintable(QGuiApplication::platformName()));
    ratio_line("GUI thread CPU for the burst", cpu_w, cpu_p, cpu_ratio, 1000, "ms");
    ratio_line("first record to last on screen", drain_w, drain_p, drain_ratio, 1000, "ms");
    ratio_line("longest event-loop gap", gap_w, gap_p, gap_ratio, 1, "ms");
    fs::remove_all(home);
    return 0;
}
