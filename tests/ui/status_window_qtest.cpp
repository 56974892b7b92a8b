// The status window offscreen: its texts, colours, search, buttons, the chart's pixels and the CSV bytes.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include "app/appconfig.h"
#include "desktop/app_state.h"
#include "server/codepages.h"
#include "support/test_support.h"
#include "ui/day_chart.h"
#include "ui/status_text.h"
#include "ui/status_window.h"
#include "ui/theme.h"

using namespace kestrel;
using app::Json;

namespace {

// The length is passed along because a string_view does not promise a closing zero.
QColor hex(std::string_view text) {
    return QColor(QString::fromLatin1(text.data(), int(text.size())));
}

// The job is created now, so it counts as today's unless a test moves `created` back. The text is
// looked up from j.state because the parameter has already been moved from.
app::Job make_job(std::int64_t id, std::string state, std::string action = "print") {
    app::Job j;
    j.id = id;
    j.created = double(QDateTime::currentSecsSinceEpoch());
    j.action = std::move(action);
    j.state = std::move(state);
    j.state_text = app::state_text(j.state);
    j.origin = "https://shop.example";
    j.printer = "Office";
    j.title = "faktura-" + std::to_string(id) + ".pdf";
    return j;
}

// Null is the default for both status and caps, and it stands for a printer not yet asked: the
// window then shows a dash and "Още не е проверен" for its PDF support.
Json printer(std::string name, bool is_default, Json status = nullptr, Json caps = nullptr) {
    return Json{{"name", name},      {"is_default", is_default}, {"info", name + " info"},
                {"port", "ipp://x"}, {"driver", "drv"},          {"caps", caps},
                {"status", status},  {"engine", "builtin"}};
}

// Finds the table by its object name. The index must be 0 to 3, in the order of the names here,
// and the result is null if the window has no table of that name.
QTableWidget* table(ui::StatusWindow& w, int index) {
    static const char* names[] = {"printers", "jobs", "byPrinter", "byOrigin"};
    return w.findChild<QTableWidget*>(names[index]);
}
// Matches the visible text exactly and takes the first hit, so a reworded button label also has to
// be changed in the tests that look it up.
QPushButton* button(QWidget& w, const QString& text) {
    for (auto* b : w.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

}  // namespace

// The window tests need no running server: they hand events to AppState::on_event() or put rows in
// its store, then read the widgets. As locals, the data folder, the state and the window are made
// in that order and destroyed in reverse.
class StatusWindowTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Qt Test runs this slot once before the others, so the program's folders already point at the
    // source tree when the first window is built.
    void initTestCase() {
        app::set_program_dirs(KESTREL_SOURCE_TREE "/resources", KESTREL_SOURCE_TREE, false);
    }

    void durationsAndSupplies() {
        // At most two units are shown and the rest is cut off, not rounded: 59.9 stays 59 seconds,
        // and 86399 = 23 × 3600 + 59 × 60 + 59 gives 23 hours 59 minutes. Each limit is tried on
        // both sides, so 3599 still has minutes only while 3600 shows "0 мин." after the hour.
        struct Case {
            double seconds;
            const char* text;
        } cases[] = {{59, "59 сек."},          {59.9, "59 сек."},     {60, "1 мин."},
                     {3599, "59 мин."},        {3600, "1 ч. 0 мин."}, {86399, "23 ч. 59 мин."},
                     {25 * 3600, "1 д. 1 ч."}, {0, "0 сек."}};
        for (const auto& c : cases) QCOMPARE(ui::fmt_duration(c.seconds), QString(c.text));

        // Zero is a real level and prints as 0%, while each negative level and a missing one print
        // as "?". A supply without a name gets the general word "Мастило".
        Json markers =
            Json::array({Json{{"name", "Black"}, {"level", 0}}, Json{{"name", "Cyan"}, {"level", -1}},
                         Json{{"name", "M"}, {"level", -2}}, Json{{"name", "Y"}, {"level", -3}},
                         Json{{"name", ""}, {"level", 40}}, Json{{"name", "Waste"}}});
        QCOMPARE(ui::markers_text(markers), QString("Black 0% · Cyan ? · M ? · Y ? · Мастило 40% · Waste ?"));
        QCOMPARE(ui::markers_text(Json::array()), QString());
    }

    void jobSourcesCellsAndSearch() {
        // What `origin` holds depends on `source`. For a folder it is a path, cut to its last part
        // after either kind of slash; a path that ends in a slash has no last part and is shown
        // whole. An empty source with an origin is read as a site, and an unknown source gives a
        // dash.
        struct SourceCase {
            std::string source, origin;
            const char* text;
        } sources[] = {{"site", "https://a.example", "https://a.example"},
                       {"site", "", "—"},
                       {"", "https://b.example", "https://b.example"},
                       {"folder", "/home/u/Етикети", "Папка: Етикети"},
                       {"folder", "C:\\Print\\In", "Папка: In"},
                       {"folder", "/home/u/out/", "Папка: /home/u/out/"},
                       {"test", "", "Тестова страница"},
                       {"reprint", "x", "Отпечатай пак"},
                       {"local", "", "Локално"},
                       {"odd", "", "—"}};
        for (const auto& c : sources) {
            app::Job j = make_job(1, "queued");
            j.source = c.source;
            j.origin = c.origin;
            QCOMPARE(ui::job_source(j), QString(c.text));
        }

        // Zero pages means the number is not known, so only the copies remain, and a single copy
        // then leaves the cell empty. Zero copies counts as one. A connection has no amount,
        // whatever its numbers say.
        struct AmountCase {
            std::int64_t pages, copies;
            std::string action;
            const char* text;
        } amounts[] = {{3, 2, "print", "3 × 2"},
                       {0, 2, "print", "× 2"},
                       {0, 1, "print", ""},
                       {2, 0, "print", "2 × 1"},
                       {3, 2, "connect", ""}};
        for (const auto& c : amounts) {
            app::Job j = make_job(1, "printed", c.action);
            j.pages = c.pages;
            j.copies = c.copies;
            QCOMPARE(ui::job_cells(j)[5], QString(c.text));
        }
        // Cell 8 shows dots while a printing job has no duration yet, then the seconds rounded to
        // one decimal, 2.46 becoming 2.5.
        app::Job running = make_job(7, "printing");
        QCOMPARE(ui::job_cells(running)[8], QString("…"));
        running.duration = 2.46;
        QCOMPARE(ui::job_cells(running)[8], QString("2.5 с"));
        // Without a title, the address the file came from takes its place in cell 4.
        running.title.clear();
        running.url = "https://a.example/f.pdf";
        QCOMPARE(ui::job_cells(running)[4], QString("https://a.example/f.pdf"));

        app::Job j112 = make_job(112, "printed");
        app::Job j5 = make_job(5, "printed");
        j5.printer = "LABEL-Zebra";
        // Leading "#" signs and outer spaces are dropped before the search, so all four queries
        // look for "12", which is part of 112 but appears nowhere in job 5.
        for (QString query : {"#12", "##12", "12", " 12 "}) {
            QVERIFY(ui::job_visible(j112, true, query));
            QVERIFY(!ui::job_visible(j5, true, query));
        }
        // Letter case does not matter, and the printer's name is searched too.
        QVERIFY(ui::job_visible(j5, true, "label-zebra"));
        // With the filter on, a refused connection stays visible beside the prints, while an
        // ordinary status request is hidden until the filter is off.
        QVERIFY(ui::job_visible(make_job(3, "denied", "connect"), true, ""));
        QVERIFY(!ui::job_visible(make_job(3, "ok", "status"), true, ""));
        QVERIFY(ui::job_visible(make_job(3, "ok", "status"), false, ""));
    }

    void cardsCountTodayAndFollowTheServer() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::StatusWindow window(state);
        // The cards are told apart by their place in this list, so adding or reordering cards in
        // the window shifts the indexes used below.
        auto cards = window.findChildren<ui::Card*>();
        QCOMPARE(cards.size(), 7);

        state.on_event("state", Json{{"state", "error"}, {"message", "Портът 8765 е зает"}});
        QCOMPARE(cards[0]->value()->text(), QString("Грешка"));
        QVERIFY(cards[0]->value()->styleSheet().contains("#ef4444"));
        auto* subtitle = window.findChild<QLabel*>("subtitle");
        QVERIFY(subtitle->text().contains("Портът 8765 е зает"));
        QVERIFY(subtitle->text().contains(QString::fromLatin1(ui::colors().error.data())));

        // Of these four, only `done` adds sheets: 4. The failed job adds one error but not its 9
        // sheets, yesterday's 100 are left out, and the queued job goes to the queue card. The
        // last card therefore reads "4 / 1".
        app::Job done = make_job(1, "printed");
        done.sheets = 4;
        app::Job failed = make_job(2, "error");
        failed.sheets = 9;
        app::Job yesterday = make_job(3, "printed");
        yesterday.sheets = 100;
        // One second before local midnight: the closest moment that no longer belongs to today.
        yesterday.created = double(QDateTime(QDate::currentDate(), QTime(0, 0)).toSecsSinceEpoch()) - 1;
        app::Job queued = make_job(4, "queued");
        for (const auto& j : {done, failed, yesterday, queued}) state.on_event("job", app::to_json(j));
        window.refresh_cards();
        QCOMPARE(cards[6]->value()->text(), QString("4 / 1"));
        QVERIFY(cards[6]->value()->styleSheet().contains(QString::fromLatin1(ui::colors().error.data())));
        QCOMPARE(cards[5]->value()->text(), QString("1"));
        QCOMPARE(cards[2]->value()->text(), QString("—"));
    }

    void printersTableKeepsSelectionAndColours() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::StatusWindow window(state);
        auto* printers = table(window, 0);
        Json ready{{"ready", true},
                   {"state", "ready"},
                   {"text", "Готов"},
                   {"problems", Json::array()},
                   {"warnings", Json::array()},
                   {"markers", Json::array({Json{{"name", "Black"}, {"level", 40}}})},
                   {"source", "cups"}};
        Json broken{{"ready", false},
                    {"state", "error"},
                    {"text", "Няма хартия"},
                    {"problems", Json::array({"Няма хартия"})},
                    {"warnings", Json::array({"Тонерът е на привършване"})}};
        Json caps{{"direct_pdf", true}, {"note", "Приема PDF"}};
        // A has everything, B is the default with a fault and no caps, and C has a status without
        // a text, which shows as dots.
        state.on_event("printers", Json::array({printer("A", false, ready, caps), printer("B", true, broken),
                                                printer("C", false, Json{{"state", "unknown"}})}));
        QCOMPARE(printers->rowCount(), 3);
        QCOMPARE(printers->item(1, 0)->text(), QString("B"));  // the default is selected at first
        QCOMPARE(printers->currentRow(), 1);
        QCOMPARE(printers->item(0, 2)->foreground().color(), hex(ui::colors().ok));
        QCOMPARE(printers->item(0, 3)->text(), QString("Black 40%"));
        QCOMPARE(printers->item(0, 4)->text(), QString("Да"));
        QCOMPARE(printers->item(0, 4)->toolTip(), QString("Приема PDF"));
        QCOMPARE(printers->item(1, 2)->foreground().color(), hex(ui::colors().error));
        // Problems and warnings are joined in one tooltip, problems first, so the short cell text
        // hides neither.
        QCOMPARE(printers->item(1, 2)->toolTip(), QString("Няма хартия, Тонерът е на привършване"));
        QCOMPARE(printers->item(1, 4)->text(), QString("—"));
        QCOMPARE(printers->item(1, 4)->toolTip(), QString("Още не е проверен"));
        QCOMPARE(printers->item(2, 2)->text(), QString("…"));
        // NoBrush means that no colour was set on the cell, so an unknown state keeps the table's
        // normal text colour.
        QCOMPARE(printers->item(2, 2)->foreground().style(), Qt::NoBrush);
        QCOMPARE(printers->item(0, 0)->toolTip(), QString("A info"));
        QVERIFY(!button(window, "Отпечатай тест")->isEnabled());  // the server is stopped

        // The selection is tied to the printer's name, not to its row: C moves from row 2 to row 0
        // and must stay selected.
        printers->selectRow(2);
        state.on_event("printers", Json::array({printer("C", false), printer("A", false)}));
        QCOMPARE(printers->item(printers->currentRow(), 0)->text(), QString("C"));  // the same stays selected
        state.on_event("printers", Json::array({printer("A", false), printer("D", true)}));
        QCOMPARE(printers->item(printers->currentRow(), 0)->text(), QString("D"));  // gone: the default
        // Row 1 is chosen so that a selection kept by row number would end on F; with D gone and
        // no default left, it must go to row 0.
        printers->selectRow(1);
        state.on_event("printers", Json::array({printer("E", false), printer("F", false)}));
        QCOMPARE(printers->currentRow(), 0);  // no default: the first
        // The test button needs a running server as well as a selected printer; the printers' own
        // events did not enable it.
        state.on_event("state", Json{{"state", "running"}, {"message", ""}});
        QVERIFY(button(window, "Отпечатай тест")->isEnabled());
    }

    // "В опашка": the program's jobs that have not reached the printer and the spooler's own count.
    void queuedCountsTheSpoolersJobsOnce() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::StatusWindow window(state);
        auto* printers = table(window, 0);
        // "jobs" is the spooler's own count. C has no status at all and so brings no count.
        state.on_event("printers", Json::array({printer("A", true, Json{{"state", "ready"}, {"jobs", 2}}),
                                                printer("B", false, Json{{"state", "ready"}, {"jobs", 0}}),
                                                printer("C", false)}));
        std::int64_t id = 0;
        // For A only the queued job is added to the spooler's 2, which gives 3. B has one waiting
        // job and an empty spooler, which gives 1. C's job is finished. The first entry fixes the
        // pair type for the plain braces after it.
        for (auto [name, job_state] : {std::pair{"A", "queued"},
                                       {"A", "printing"},
                                       {"A", "sent"},
                                       {"B", "waiting_printer"},
                                       {"C", "printed"}}) {
            app::Job j = make_job(++id, job_state);
            j.printer = name;
            state.on_event("job", app::to_json(j));
        }
        window.refresh();
        // The job being printed is on its way into the spooler; the sent one is there already.
        QCOMPARE(printers->item(0, 6)->text(), QString("3"));
        QCOMPARE(printers->item(0, 6)->toolTip(), QString("1 в програмата · 2 в опашката на системата"));
        QCOMPARE(printers->item(1, 6)->text(), QString("1"));
        // A count of nothing leaves the cell empty instead of showing 0.
        QCOMPARE(printers->item(2, 6)->text(), QString());
        // The card adds up the column: 3 + 1 + 0 = 4.
        QCOMPARE(window.findChildren<ui::Card*>()[5]->value()->text(), QString("4"));
    }

    void engineChoicesGoThroughTheConfiguration() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::StatusWindow window(state);
        auto* engine = window.findChild<QComboBox*>("engine");
        QCOMPARE(engine->itemText(0), QString("Общият от Настройки"));
        // The engine choice belongs to the selected printer, so one has to be listed before a
        // choice can be made.
        state.on_event("printers", Json::array({printer("A", true)}));
        int raw = engine->findData("raw9100");
        if (raw < 0) QSKIP("port 9100 is not offered on this system");

        bool answer = false;
        QString asked;
        // Takes the place of the question box, which would otherwise wait for a user. `answer` is
        // captured by reference, so setting it later changes the reply without a new function.
        window.ask = [&](const QString& text) {
            asked = text;
            return answer;
        };
        // The entry is set first so that the check after the refusal can see it go back to 0.
        engine->setCurrentIndex(raw);
        window.engine_changed(raw);
        QVERIFY(asked.contains("Порт 9100"));
        // Read with a default because the whole "printer_engines" key may be absent while no
        // printer has its own engine.
        QVERIFY(!state.config().value("printer_engines", Json::object()).contains("A"));
        QCOMPARE(engine->currentIndex(), 0);  // back to the saved choice

        answer = true;
        window.engine_changed(raw);
        QCOMPARE(state.config()["printer_engines"]["A"], Json("raw9100"));
        QVERIFY(table(window, 0)->item(0, 5)->text().endsWith(" (само за него)"));
        QCOMPARE(engine->currentIndex(), raw);
        // The first entry means the general engine, and choosing it removes the printer's key
        // rather than storing a value for it.
        window.engine_changed(0);
        QVERIFY(!state.config()["printer_engines"].contains("A"));
        QVERIFY(!table(window, 0)->item(0, 5)->text().contains("само за него"));
    }

    void correctionsAreSavedPerPrinterAndSurviveARefill() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::StatusWindow window(state);
        state.on_event("printers", Json::array({printer("Label", true), printer("Office", false)}));
        auto combos = window.findChildren<QComboBox*>();
        QComboBox* paper = nullptr;
        // This box is recognised by its A6 entry, so the entry must stay in one combo box only.
        for (auto* c : combos)
            if (c->findText("A6") >= 0) paper = c;
        QVERIFY(paper);
        paper->setCurrentIndex(paper->findText("A6"));
        // The same list again makes the table refill while the paper choice is still unsaved.
        state.on_event("printers", Json::array({printer("Label", true), printer("Office", false)}));
        QCOMPARE(paper->currentText(), QString("A6"));  // a refill keeps the edit not yet saved
        // The first spin box found is the copy limit, as "max_copies" in the saved record shows.
        window.findChild<QSpinBox*>()->setValue(1);
        window.save_corrections();
        // Only the corrections that were changed are stored; fields left at their first choice get
        // no key. The next check reads the file, so both the state and the disk are covered.
        QCOMPARE(state.config()["printer_settings"]["Label"], (Json{{"paper", "A6"}, {"max_copies", 1}}));
        QCOMPARE(app::load_config()["printer_settings"]["Label"], (Json{{"paper", "A6"}, {"max_copies", 1}}));
        // Selecting another row loads that printer's own corrections, so Label's A6 must not stay
        // in the box for Office.
        table(window, 0)->selectRow(1);
        QCOMPARE(paper->currentIndex(), 0);  // Office has none
        table(window, 0)->selectRow(0);
        QCOMPARE(paper->currentText(), QString("A6"));
    }

    void codePageCorrectionIsReadAndSavedPerPrinter() {
        test::IsolatedData data;
        app::Config config = app::load_config();
        // Office's record is on disk before the state is built, so this part tests reading a
        // stored code page; Label's part tests writing one.
        config["printer_settings"] = Json{{"Office", Json{{"encoding", "cp1251"}}}};
        app::save_config(config);
        desktop::AppState state;
        ui::StatusWindow window(state);
        state.on_event("printers", Json::array({printer("Label", true), printer("Office", false)}));
        auto* encoding = window.findChild<QComboBox*>("encoding");
        QVERIFY(encoding);
        QCOMPARE(encoding->itemText(0), QString("Както я праща сайтът"));
        // The first entry carries no code page, and empty data is what marks it as "no
        // correction".
        QCOMPARE(encoding->itemData(0).toString(), QString());
        // Above 0 rather than not -1: the entry must exist and must not be the first one.
        for (const char* offered : {"utf-8", "cp866", "cp1251"}) QVERIFY(encoding->findData(offered) > 0);
        // Starts at 1 to step over the entry with no code page. A name the encoder did not know
        // could be chosen here but not used for printing.
        for (int i = 1; i < encoding->count(); ++i)  // every entry one the encoder knows
            QVERIFY2(server::codec_name(encoding->itemData(i).toString().toStdString()),
                     qPrintable(encoding->itemData(i).toString()));

        QCOMPARE(encoding->currentIndex(), 0);  // Label, the default, has none
        encoding->setCurrentIndex(encoding->findData("cp866"));
        window.save_corrections();
        QCOMPARE(state.config()["printer_settings"]["Label"], (Json{{"encoding", "cp866"}}));
        QCOMPARE(app::load_config()["printer_settings"]["Label"], (Json{{"encoding", "cp866"}}));
        table(window, 0)->selectRow(1);
        QCOMPARE(encoding->currentData().toString(), QString("cp1251"));
        encoding->setCurrentIndex(0);  // back to what the site sends: the printer's record goes
        window.save_corrections();
        // The code page was Office's only correction, so the whole record is removed instead of
        // being left as an empty object.
        QVERIFY(!state.config()["printer_settings"].contains("Office"));
        table(window, 0)->selectRow(0);
        QCOMPARE(encoding->currentData().toString(), QString("cp866"));
    }

    // The column sizes are held while a shown table's cells are set; afterwards they fit the new texts
    // again and keep their modes.
    void shownJobsTableColumnsFitTheirTextsAfterRefillsAndPatches() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::StatusWindow window(state);
        window.show();
        // The tab widget wants its page, not the table inside it. The table has to be on the
        // visible page for its columns to be laid out and measured.
        window.findChild<QTabWidget*>()->setCurrentWidget(table(window, 1)->parentWidget());
        auto* jobs = table(window, 1);
        auto* header = jobs->horizontalHeader();
        state.on_event("job", app::to_json(make_job(1, "printed")));
        window.fill_jobs();
        // Showing the tab and filling the table leave layout work in the event queue; it has to
        // run before a column's width is read.
        QCoreApplication::processEvents();
        const int narrow = header->sectionSize(3);
        app::Job wide = make_job(2, "printed");
        // Sixty wide letters in the printer column, far longer than the "Office" that set the
        // first width.
        wide.printer = std::string(60, 'W');
        state.on_event("job", app::to_json(wide));  // patched in on top
        QCoreApplication::processEvents();
        QVERIFY(header->sectionSize(3) > narrow);
        // The second round matters: if the first refill left the columns in their held mode, the
        // next would take that mode for the normal one and restore it.
        for (int refill = 0; refill < 2; ++refill) {
            window.fill_jobs();
            QCoreApplication::processEvents();
            QCOMPARE(header->sectionResizeMode(3), QHeaderView::ResizeToContents);
            QCOMPARE(header->sectionResizeMode(4), QHeaderView::Stretch);
            QCOMPARE(header->sectionResizeMode(7), QHeaderView::Stretch);
            // Measured with the table's own font, so the limit holds for whatever font the system
            // supplies.
            QVERIFY(header->sectionSize(3) >= jobs->fontMetrics().horizontalAdvance(QString(60, 'W')));
        }
    }

    void jobsTablePatchesRowsAndButtons() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::StatusWindow window(state);
        auto* jobs = table(window, 1);
        // Four jobs that differ in what the buttons and the filter look at: a spool id, none, a
        // refused connection, and a status request that the default filter hides. The newest is on
        // top, so the rows are 12, 11, 10.
        app::Job sent = make_job(10, "sent");
        sent.spool_id = "ipp://localhost/printers/A#5";
        app::Job sent_plain = make_job(11, "sent");
        app::Job refused = make_job(12, "denied", "connect");
        app::Job status = make_job(13, "ok", "status");
        for (const auto& j : {sent, sent_plain, refused, status}) state.on_event("job", app::to_json(j));
        window.fill_jobs();
        QCOMPARE(jobs->rowCount(), 3);  // print and refused connections only
        QCOMPARE(jobs->item(0, 0)->text(), QString("12"));
        QCOMPARE(jobs->item(0, 6)->foreground().color(), hex(ui::colors().error));
        QVERIFY(jobs->item(0, 6)->font().bold());
        // The job's id is kept as item data too, so a row can be traced to its job without reading
        // the shown text.
        QCOMPARE(jobs->item(2, 3)->data(Qt::UserRole).toLongLong(), 10LL);

        auto* cancel = button(window, "Откажи");
        jobs->selectRow(2);
        QVERIFY(cancel->isEnabled());  // sent, with a spool id
        // No file was ever cached for this job, so it cannot be printed again, and the tooltip
        // tells the user why.
        QVERIFY(!button(window, "Отпечатай пак")->isEnabled());
        QCOMPARE(button(window, "Отпечатай пак")->toolTip(),
                 QString("Файлът вече не е в кеша (пази се няколко дни)"));
        jobs->selectRow(1);
        QVERIFY(!cancel->isEnabled());  // sent without one

        // A change is patched in place; a new job goes on top.
        sent_plain.state = "printing";
        // The text is stored beside the state and does not follow it, so both are changed here.
        // The id stays 11, which makes the event update that row instead of adding one.
        sent_plain.state_text = app::state_text("printing");
        state.on_event("job", app::to_json(sent_plain));
        QCOMPARE(jobs->rowCount(), 3);
        QCOMPARE(jobs->item(1, 0)->text(), QString("11"));
        QCOMPARE(jobs->item(1, 6)->foreground().color(), hex(ui::colors().info));
        // Still no spool id, but a job that is printing can be cancelled. The button follows the
        // change although the selection did not move.
        QVERIFY(cancel->isEnabled());
        state.on_event("job", app::to_json(make_job(14, "queued")));
        QCOMPARE(jobs->rowCount(), 4);
        QCOMPARE(jobs->item(0, 0)->text(), QString("14"));
        QCOMPARE(jobs->item(2, 0)->text(), QString("11"));  // still selected, not moved
        // Job 14 pushed the selected row from 1 to 2; the selection has to follow the job and not
        // the row number.
        QCOMPARE(window.selected_job()->id, 11);

        // The search refills the table as it is typed: of 14, 12, 11 and 10 only one matches.
        window.findChild<QLineEdit*>()->setText("##11");
        QCOMPARE(jobs->rowCount(), 1);
        window.findChild<QLineEdit*>()->clear();
        window.findChild<QCheckBox*>()->setChecked(false);
        // All five jobs, now with status request 13. The order is no longer by id: 11 comes before
        // 12 and 13 because it changed after they arrived.
        QCOMPARE(jobs->rowCount(), 5);
        QCOMPARE(jobs->item(0, 0)->text(), QString("14"));
        QCOMPARE(jobs->item(1, 0)->text(), QString("11"));  // moved to the top at the full refill
        QCOMPARE(window.selected_job()->id, 11);
    }

    void reprintChoosesAmongThePrinters() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::StatusWindow window(state);
        state.on_event("job", app::to_json(make_job(20, "printed")));
        window.fill_jobs();
        table(window, 1)->selectRow(0);
        int offered = 0;
        // Stands in for the printer list dialog. It gets the names and the preselected index, and
        // an empty optional means the user cancelled.
        window.choose_printer = [&](const QStringList& names, int current) -> std::optional<QString> {
            ++offered;
            return names.value(current);
        };
        window.reprint(true);
        QCOMPARE(offered, 0);  // no printers listed: nothing is offered
        state.on_event("printers", Json::array({printer("X", false), printer("Office", true)}));
        QStringList seen;
        int preselected = -1;
        window.choose_printer = [&](const QStringList& names, int current) -> std::optional<QString> {
            seen = names;
            preselected = current;
            // Cancelling ends the reprint here, so the test looks only at what was offered.
            return std::nullopt;
        };
        window.reprint(true);
        QCOMPARE(seen, (QStringList{"X", "Office"}));
        // Index 1 is Office, the printer the job was made for and also the default in this list.
        QCOMPARE(preselected, 1);
    }

    void statisticsComeFromTheStoreAndExportAsCsv() {
        test::IsolatedData data;
        desktop::AppState state;
        double now = double(QDateTime::currentSecsSinceEpoch());
        // Written straight to the store, since the statistics are counted from there. The
        // semicolon in this name and the quotes in the next are there for the CSV checks.
        state.store().create(Json{{"action", "print"},
                                  {"state", "printed"},
                                  {"printer", "A;4"},
                                  {"origin", "https://a.example"},
                                  {"pages", 2},
                                  {"sheets", 2},
                                  {"created", now}});
        state.store().create(Json{{"action", "print"},
                                  {"state", "error"},
                                  {"printer", "B \"x\""},
                                  {"origin", ""},
                                  {"created", now - 100 * 86400.0}});
        ui::StatusWindow window(state);
        // Created before the tab is opened, so that a signal sent straight away is not missed. The
        // numbers arrive later, and each wait() gives them up to five seconds.
        QSignalSpy shown(&window, &ui::StatusWindow::stats_shown);
        window.findChild<QTabWidget*>()->setCurrentIndex(2);
        QVERIFY(shown.wait(5000));
        QCOMPARE(window.stats_data()->total.jobs, 1);  // 30 days
        auto summary = window.findChildren<QLabel*>();
        bool found = false;
        // The summary label is not looked up by name, so every label is compared and one match is
        // enough.
        for (auto* l : summary)
            found |= l->text() == "  <b>1</b> заявки · <b>2</b> страници · <b>2</b> листа · грешки: <b>0</b>";
        QVERIFY(found);
        auto* period = window.findChild<QComboBox*>("period");
        period->setCurrentIndex(4);  // all
        QVERIFY(shown.wait(5000));
        QCOMPARE(window.stats_data()->total.jobs, 2);
        auto* by_printer = table(window, 2);
        QCOMPARE(by_printer->rowCount(), 2);
        QCOMPARE(by_printer->item(0, 1)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));

        QString path = QString::fromStdString((data.root() / "stats.csv").string());
        // Takes the place of the save dialog: checks the proposed name and answers with a path in
        // the test's own folder.
        window.save_name = [&](const QString& proposed) {
            // A failing QVERIFY does a plain return, which does not compile in a function that
            // returns a QString. The inner lambda returns nothing and takes that return, and the
            // path is still handed back.
            [&] { QVERIFY(proposed.startsWith("kestrel-") && proposed.endsWith(".csv")); }();
            return path;
        };
        window.export_stats();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        // These three bytes are the UTF-8 mark that lets spreadsheet programs recognise the
        // encoding; they are cut off before the text is split.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        QString text = QString::fromUtf8(bytes.mid(3));
        QStringList records = text.split("\r\n");
        QCOMPARE(records[0], QString("По дни;Заявки;Страници;Листа;Грешки"));
        // The line break in front is the end of the blank line that parts one section from the
        // next.
        QVERIFY(text.contains("\r\nПо принтер;Заявки;Страници;Листа;Грешки\r\n"));
        // The separator inside the name forces quotes around it; in the next check the name's own
        // quotes are doubled as well. The numbers are jobs, pages, sheets and errors.
        QVERIFY(text.contains("\"A;4\";1;2;2;0\r\n"));
        QVERIFY(text.contains("\"B \"\"x\"\"\";1;0;0;1\r\n"));
        QVERIFY(text.endsWith("\r\n\r\n"));
    }

    void emptyStatisticsCsvHoldsOnlyTheHeaders() {
        // With nothing counted, each of the three sections still has its header and the blank line
        // after it, so the file keeps its shape.
        QByteArray bytes = ui::stats_csv(app::Stats{});
        QCOMPARE(bytes, QByteArray("\xEF\xBB\xBF") + QString("По дни;Заявки;Страници;Листа;Грешки\r\n\r\n"
                                                             "По принтер;Заявки;Страници;Листа;Грешки\r\n\r\n"
                                                             "По сайт;Заявки;Страници;Листа;Грешки\r\n\r\n")
                                                         .toUtf8());
    }

    void chartPaintsBarsMarksAndLabels() {
        ui::DayChart chart;
        chart.resize(244, 200);  // slot (244 − 44) / n
        // Sets the colours by hand, so the desktop's palette cannot change the pixels compared
        // below.
        chart.setPalette(QPalette(Qt::black, Qt::white));
        QImage blank(chart.size(), QImage::Format_ARGB32);
        chart.set_rows({});
        chart.render(&blank);
        // The middle of the chart: with no rows, no bar may be drawn there.
        QVERIFY(blank.pixelColor(122, 100) != hex(ui::colors().info));

        // The first day has 10 sheets, the largest value, and so fills the height. The second has
        // none but one error.
        app::Counters a{"2024-03-07", 1, 1, 0, 10, 10}, b{"2024-03-08", 1, 0, 1, 0, 0};
        chart.set_rows({a, b});
        QImage image(chart.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        chart.render(&image);
        // n = 2, slot 100, bar 36: bar 0 at x 68..104, full height (P = 168) from y 10 to 178.
        QCOMPARE(image.pixelColor(86, 100), hex(ui::colors().info));
        // Two pixels below the top of the bar, while y = 5 in the next check lies above it;
        // together they fix the top edge near 10.
        QCOMPARE(image.pixelColor(86, 12), hex(ui::colors().info));
        QVERIFY(image.pixelColor(86, 5) != hex(ui::colors().info));
        // Bar 1 has no sheets but errors: a mark of 6 pixels just above the base line (172..178).
        QCOMPARE(image.pixelColor(186, 175), hex(ui::colors().error));
        // Four pixels above the mark's top edge at 172, so a taller mark would be caught.
        QVERIFY(image.pixelColor(186, 168) != hex(ui::colors().error));
        QVERIFY(image.pixelColor(140, 175) != hex(ui::colors().error));  // between the bars

        // Forty days are cut to 31. The rows are all alike, so the check covers how many are kept,
        // not which.
        std::vector<app::Counters> many(40, a);
        chart.set_rows(many);
        QCOMPARE(chart.rows().size(), std::size_t(31));
    }
};

// Supplies main() with one QApplication that all the tests here share. The .moc include below it
// is needed because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(StatusWindowTest)
#include "status_window_qtest.moc"
