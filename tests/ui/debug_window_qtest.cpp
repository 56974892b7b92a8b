// The debug window offscreen, fed through a real log bus: levels, search by message and source, pause,
// follow, the count, clear, a burst from another thread, and the switch that outlives the window. With
// KESTREL_SHOTS set to a folder, the window is also saved there as a picture.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QtTest>
#include <thread>

#include "app/appconfig.h"
#include "desktop/app_state.h"
#include "desktop/log_bus.h"
#include "keep_picture.h"
#include "support/test_support.h"
#include "ui/debug_window.h"

using namespace kestrel;

namespace {

// Feeds records into a log bus, or straight into the window, and reads back what the debug window
// shows. Records pushed before the window exists appear as soon as it is built; those pushed later
// arrive through the event loop, so tests wait for them with QTRY checks, while filters, pause and
// clear take effect at once. rec makes the records, child finds the controls by object name, and
// shown_messages strips each line to its message. The window is declared after the state and the
// bus it is given, so it is destroyed before them.
desktop::FeedRecord rec(std::string level, std::string message, std::string source = "") {
    desktop::FeedRecord r;
    r.time = 1766300000.25;
    r.level = std::move(level);
    r.source = std::move(source);
    r.message = std::move(message);
    r.thread = "MainThread";
    return r;
}

// The messages of the view's lines, oldest first.
QStringList shown_messages(const ui::DebugWindow& window) {
    QStringList out;
    // Skipping empty parts makes an empty view give an empty list, not a list with one empty
    // string.
    for (const QString& line : window.shown_text().split('\n', Qt::SkipEmptyParts))
        out << line.section(' ', 2).trimmed();  // after the time and the label
    return out;
}

// Ends the run when the name is unknown, so callers can use the result without a null check.
// QVERIFY is no help here, because it returns without a value.
template <class W>
W* child(QWidget& window, const char* name) {
    W* w = window.findChild<W*>(name);
    if (!w) qFatal("no widget %s", name);
    return w;
}

}  // namespace

class DebugWindowTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase() {
        // Runs once before the tests and points the program at the resources of the source tree.
        app::set_program_dirs(KESTREL_SOURCE_TREE "/resources", KESTREL_SOURCE_TREE, false);
    }

    void levelsAndSearchFilterTheView() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        bus.push(rec("DEBUG", "подробност"));
        bus.push(rec("INFO", "печат на #12 започна"));
        bus.push(rec("WARNING", "хартията свършва"));
        bus.push(rec("ERROR", "принтерът не отговаря", "ipp"));
        bus.push(rec("CRITICAL", "сривът"));
        ui::DebugWindow window(state, bus);
        auto* view = child<QTextEdit>(window, "view");
        // Lines are counted by their separators: four newlines mean five records, so at the start
        // nothing is filtered out.
        QCOMPARE(view->toPlainText().count('\n') + 1, 5);

        struct Case {
            int level;
            QString search;
            QStringList shown, hidden;
        };
        // The level is the index in the combo box: 0 shows everything, 2 warnings and worse, 3
        // only errors. CRITICAL carries the same label as ERROR, so both remain at 3. The search
        // ignores case and outer spaces: "IPP" finds the source "ipp", and "  #12 " finds "#12".
        const QList<Case> cases = {
            {3, "", {"ГРЕШКА принтерът", "ГРЕШКА сривът"}, {"хартията", "#12", "подробност"}},
            {2, "", {"хартията", "сривът"}, {"#12"}},
            {0, "IPP", {"принтерът не отговаря"}, {"сривът", "#12"}},  // found by its source
            {0, "  #12 ", {"#12"}, {"хартията"}},
        };
        for (const auto& c : cases) {
            // Both filters are set in every round, since the window keeps those of the round
            // before.
            child<QComboBox>(window, "level")->setCurrentIndex(c.level);
            child<QLineEdit>(window, "search")->setText(c.search);
            // Runs of spaces shrink to one, so a label and its message can be matched as one text
            // whatever the padding between them.
            QString text = window.shown_text().simplified();
            for (const auto& s : c.shown) QVERIFY2(text.contains(s), qPrintable(c.search + ": " + text));
            for (const auto& s : c.hidden) QVERIFY2(!text.contains(s), qPrintable(c.search + ": " + text));
        }
    }

    void longLinesShowFromTheirStartWhenTheWindowOpensAndAsLinesCome() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        // Enough short lines to fill the view, then one very long line at the end, where scrolling
        // to the newest record could also pull the view sideways.
        for (int i = 0; i < 40; ++i) bus.push(rec("INFO", "кратък ред " + std::to_string(i)));
        bus.push(rec("ERROR", "принтерът не отговаря", "ipp"));
        bus.push(rec("WARNING", "дълъг ред " + std::string(600, 'x')));
        ui::DebugWindow window(state, bus);
        window.show();
        // Scroll ranges mean something only once the window has been laid out on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* view = child<QTextEdit>(window, "view");
        QScrollBar* across = view->horizontalScrollBar();
        QVERIFY(across->maximum() > 0);  // the long line is wider than the view
        QCOMPARE(across->value(), 0);
        test::keep_picture(window, "debug-window");
        bus.push(rec("WARNING", "още един дълъг ред " + std::string(600, 'y')));
        // Waits for the new line to arrive; checked too early, the scroll bars would still show
        // the old state and prove nothing.
        QTRY_COMPARE(view->toPlainText().count("още един"), 1);
        QCOMPARE(across->value(), 0);
        QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    }

    // Each line break becomes <br> and 22 non-breaking spaces, because HTML would collapse
    // ordinary ones and lose the indent. The text is escaped, so <1> stays readable. A DEBUG line
    // gets no colour of its own, and a level name like NOTICE still gets a number.
    void aTracebackIsIndentedUnderItsMessage() {
        QString line = ui::debug_line(rec("ERROR", "грешка\nTraceback <1>"));
        QVERIFY(line.contains("грешка<br>" + QString(22, QChar(0x00A0)) + "Traceback &lt;1&gt;"));
        QVERIFY(line.contains("color:"));
        QVERIFY(!ui::debug_line(rec("DEBUG", "x")).contains("color:"));
        QCOMPARE(ui::level_text("CRITICAL"), QString("ГРЕШКА"));
        QCOMPARE(ui::level_number("NOTICE"), 20);
    }

    void pauseOnlyCountsAndTheEndOfThePauseShowsTheRecords() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        ui::DebugWindow window(state, bus);
        auto* count = child<QLabel>(window, "count");
        child<QCheckBox>(window, "pause")->setChecked(true);
        bus.push(rec("INFO", "по време на паузата"));
        // Waiting for the count proves that the record has reached the window. Only then does its
        // absence from the view show that the pause works, and not just that it is late.
        QTRY_VERIFY(count->text().startsWith("Записи в паметта: 1 · дневник: "));
        QVERIFY(!window.shown_text().contains("паузата"));
        child<QCheckBox>(window, "pause")->setChecked(false);
        // No waiting here: ending the pause must fill the view before setChecked returns.
        QVERIFY(window.shown_text().contains("по време на паузата"));

        bus.push(rec("INFO", "на живо"));
        QTRY_VERIFY(window.shown_text().contains("на живо"));
        child<QPushButton>(window, "clear")->click();
        QVERIFY(count->text().startsWith("Записи в паметта: 0 · "));
        QVERIFY(window.shown_text().isEmpty());
        // Clear empties the bus as well as the view, so a later rebuild cannot bring the old
        // records back.
        QVERIFY(bus.records().empty());
    }

    void withoutFollowAViewScrolledUpStays() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        for (int i = 0; i < 300; ++i) bus.push(rec("INFO", "ред " + std::to_string(i)));
        ui::DebugWindow window(state, bus);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* bar = child<QTextEdit>(window, "view")->verticalScrollBar();
        child<QCheckBox>(window, "follow")->setChecked(false);
        // on_record is called directly, without the bus, so each line is in the view at once and
        // the scroll bar can be checked without waiting.
        for (int i = 0; i < 300; ++i) window.on_record(rec("INFO", "нов " + std::to_string(i)));
        QCOMPARE(bar->value(), bar->maximum());  // at the bottom it keeps following
        // Position 10 is far from the bottom, so the next 50 records must leave it alone. With
        // follow on again, a single new record is enough to jump to the end.
        bar->setValue(10);
        for (int i = 0; i < 50; ++i) window.on_record(rec("INFO", "още " + std::to_string(i)));
        QCOMPARE(bar->value(), 10);
        child<QCheckBox>(window, "follow")->setChecked(true);
        window.on_record(rec("INFO", "последен"));
        QCOMPARE(bar->value(), bar->maximum());
    }

    void aBurstFromAnotherThreadArrivesInOrderFilteredAndOnce() {
        test::IsolatedData data;
        desktop::AppState state;
        desktop::LogBus bus;
        ui::DebugWindow window(state, bus);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        child<QComboBox>(window, "level")->setCurrentIndex(1);  // DEBUG hidden
        // The level follows i % 3, so every third record, starting with 0, is DEBUG and stays
        // hidden.
        const char* levels[] = {"DEBUG", "INFO", "WARNING"};
        auto message = [](int i) { return "запис " + std::to_string(i); };
        QStringList expected;
        auto burst = [&](int from, int to) {
            // from and to are copied because they are gone once burst returns; the rest is
            // captured by reference and lives in the test function.
            return std::thread([&bus, &levels, &message, from, to] {
                for (int i = from; i < to; ++i) bus.push(rec(levels[i % 3], message(i)));
            });
        };

        // While the event loop runs: the lines keep up with the burst, one block per shown record.
        std::thread live = burst(0, 3000);
        auto* view = child<QTextEdit>(window, "view");
        for (int i = 0; i < 3000; ++i)
            if (i % 3) expected << QString::fromStdString(message(i));
        // Of 3000 records 1000 are DEBUG, so 2000 blocks are expected. The waiting itself runs the
        // event loop that delivers them.
        QTRY_COMPARE_WITH_TIMEOUT(view->document()->blockCount(), int(expected.size()), 20000);
        live.join();
        QCOMPARE(shown_messages(window), expected);
        auto* count = child<QLabel>(window, "count");
        QVERIFY2(count->text().startsWith("Записи в паметта: 3000 · "), qPrintable(count->text()));

        // Records whose announcements are still queued when a new search rebuilds the view from the bus
        // show once, not again when their announcements arrive.
        burst(3000, 3600).join();
        child<QLineEdit>(window, "search")->setText("запис 35");
        // Matches are 35, 350 to 359 and 3500 to 3599; without the multiples of three that leaves
        // 1 + 7 + 67 = 75 lines.
        expected = QStringList{};
        for (int i = 0; i < 3600; ++i)
            if (i % 3 && message(i).starts_with("запис 35")) expected << QString::fromStdString(message(i));
        QCOMPARE(shown_messages(window), expected);
        // A last record announced after them: once it shows, theirs have all been delivered.
        std::thread([&bus] { bus.push(rec("INFO", "запис 35 край")); }).join();
        expected << "запис 35 край";
        QTRY_COMPARE(shown_messages(window).size(), expected.size());
        QCOMPARE(shown_messages(window), expected);
        // The count covers the whole bus, hidden and unmatched records included: 3000 + 600 + 1.
        QVERIFY2(count->text().startsWith("Записи в паметта: 3601 · "), qPrintable(count->text()));
    }

    void theSwitchTurnsDebugOnAndStaysOnAfterARestart() {
        // Stands outside the inner block, so the saved configuration survives while the first
        // state and window are destroyed as at the end of a run.
        test::IsolatedData data;
        {
            desktop::AppState state;
            desktop::LogBus bus;
            ui::DebugWindow window(state, bus);
            auto* sw = child<QPushButton>(window, "debug_switch");
            QCOMPARE(sw->text(), QString("○  ДЕБЪГ: ИЗКЛЮЧЕН — натисни за пускане"));
            sw->click();
            QCOMPARE(sw->text(), QString("●  ДЕБЪГ: ВКЛЮЧЕН"));
            QCOMPARE(state.config().value("debug", false), true);
        }
        desktop::AppState state;  // a new run reads the saved setting
        desktop::LogBus bus;
        ui::DebugWindow window(state, bus);
        QVERIFY(child<QPushButton>(window, "debug_switch")->isChecked());
        // Changed behind the window's back; showing the window must bring the switch in line with
        // the state.
        state.set_debug(false);
        window.show();
        QVERIFY(!child<QPushButton>(window, "debug_switch")->isChecked());
    }
};

QTEST_MAIN(DebugWindowTest)
#include "debug_window_qtest.moc"
