// The help window offscreen over a real configuration: the port it shows after the port was changed,
// the colours it is built with on a light and a dark desktop, its examples as typed, and the autostart
// help it opens.
#include <QApplication>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>

#include "app/appconfig.h"
#include "desktop/app_state.h"
#include "support/test_support.h"
#include "ui/autostart_help.h"
#include "ui/help_window.h"
#include "ui/theme.h"

using namespace kestrel;

namespace {

// Reads the help page from the window's browser in three situations: after a port change, on light
// and dark desktops, and when it opens the autostart help. The same window is closed and shown
// again each time, because the page has to be renewed on show. write_port saves a configuration
// that an AppState created afterwards reads, so it must come first. examples and anchors take the
// code blocks and the links out of the document, so that the checks see the page's structure and
// not just its text.
void write_port(int port) {
    app::Config c = app::DEFAULT_CONFIG();
    c["port"] = port;
    app::save_config(c);
}

// The preformatted blocks of the page, consecutive lines joined into one example each.
QStringList examples(const QTextDocument& doc) {
    QStringList out;
    bool in_example = false;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        // Qt marks the lines of a <pre> block as non-breakable, each line being a block of its
        // own. Two such lines, a normal paragraph and another such line therefore give two
        // examples, the first with two lines.
        bool pre = b.blockFormat().nonBreakableLines();
        if (pre && in_example)
            out.back() += "\n" + b.text();
        else if (pre)
            out << b.text();
        in_example = pre;
    }
    return out;
}

// Lists the target of each linked text fragment in page order; a link whose text changes format in
// the middle would appear more than once.
QStringList anchors(const QTextDocument& doc) {
    QStringList out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor()) out << it.fragment().charFormat().anchorHref();
    return out;
}

// Starts from the application's palette and changes only the backgrounds and their text colours,
// so the other roles stay as they were.
QPalette palette_with_window(const QColor& window, const QColor& text) {
    QPalette p = QApplication::palette();
    for (auto role : {QPalette::Window, QPalette::Base}) p.setColor(role, window);
    for (auto role : {QPalette::WindowText, QPalette::Text}) p.setColor(role, text);
    return p;
}

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

}  // namespace

class HelpWindowTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void reopening_after_a_port_change_shows_the_new_port_everywhere() {
        test::IsolatedData data;
        const int before = test::free_port();
        // The second port is drawn again until it differs; with equal ports the check that the old
        // number is gone could not hold.
        int after = test::free_port();
        while (after == before) after = test::free_port();
        write_port(before);
        desktop::AppState state;
        ui::HelpWindow w(state);
        w.show();
        QVERIFY(w.browser->toPlainText().contains(QString("localhost:%1").arg(before)));
        w.close();

        app::Config next = state.config();
        next["port"] = after;
        // Applied while the window is closed, so the new port can only reach the page through the
        // next show.
        state.apply_config(next);
        w.show();
        const QString text = w.browser->toPlainText();
        const QString now = QString("localhost:%1").arg(after);
        // The bare number is searched, without "localhost:", so that an old port given alone, as
        // in the port option of the example, is found too.
        QVERIFY(!text.contains(QString::number(before)));
        // Every address of the page names the new port: the listening address, the token address, the
        // test page, the library, and the addresses inside both examples.
        QCOMPARE(text.count(now), text.count("localhost:"));
        QVERIFY2(text.count(now) >= 6, qPrintable(text));

        QStringList shown = examples(*w.browser->document());
        QCOMPARE(shown.size(), 2);
        const QString& js = shown[0];
        QVERIFY2(js.startsWith(QString("<script src=\"http://%1/velmo-print.js\"></script>").arg(now)),
                 qPrintable(js));
        QVERIFY(js.contains(QString("new VelmoPrint({ port: %1 })").arg(after)));
        QCOMPARE(js.count("await tp.print("), 5);
        // Carets, braces and quotes must come through the HTML unchanged, since users copy the
        // examples as they stand.
        QVERIFY(js.contains("raw: '^XA^CI28^FO40,40^A0N,40,40^FDЗдравей^FS^XZ'"));
        const QString& ws = shown[1];
        QVERIFY(ws.contains(QString("new WebSocket('ws://%1')").arg(now)));
        QVERIFY(ws.contains("request_id: 'a1'"));
        QVERIFY(ws.contains("{\"request_id\": \"a1\", \"status\": true, \"job_id\": 7, \"state\": \"sent\""));

        // The list is compared whole, so an extra link or a different order fails as well.
        QCOMPARE(anchors(*w.browser->document()),
                 (QStringList{QString("http://%1/").arg(now), QString("http://%1/velmo-print.js").arg(now)}));
        QVERIFY(w.browser->openExternalLinks());
    }

    void each_opening_takes_the_colours_of_the_desktop_at_that_moment() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::HelpWindow w(state);
        // The palette belongs to the whole application and is put back at the end for the tests
        // that follow.
        const QPalette original = QApplication::palette();
        struct Case {
            const char* desktop;
            QColor window, text;
            // References to the two theme palettes, so each case names what must appear and what
            // must not without copying either.
            const ui::Palette& expected;
            const ui::Palette& other;
        };
        // The third case returns to light with other shades, so the page must judge the desktop's
        // colours anew and not just change once.
        const Case cases[] = {
            {"light", QColor("#f5f5f5"), QColor("#111111"), ui::LIGHT, ui::DARK},
            {"dark", QColor("#202124"), QColor("#e8eaed"), ui::DARK, ui::LIGHT},
            {"light again", QColor("#ffffff"), QColor("#000000"), ui::LIGHT, ui::DARK},
        };
        for (const Case& c : cases) {
            QApplication::setPalette(palette_with_window(c.window, c.text));
            w.show();
            const QString html = w.browser->toHtml();
            for (std::string_view colour : {c.expected.heading, c.expected.code_bg, c.expected.th_bg,
                                            c.expected.border, c.expected.error})
                QVERIFY2(html.contains(q(colour)), qPrintable(QString("%1: %2").arg(c.desktop, q(colour))));
            // Border and error colours are left out here, so the test makes no claim that they
            // differ between the two palettes.
            for (std::string_view colour : {c.other.heading, c.other.code_bg, c.other.th_bg})
                QVERIFY2(!html.contains(q(colour)), qPrintable(QString("%1: %2").arg(c.desktop, q(colour))));
            // Second-level headings carry the heading colour, code blocks their background.
            QVERIFY(QRegularExpression(
                        QString("<h2[^>]*>(<a[^>]*></a>)?<span[^>]*color:%1").arg(q(c.expected.heading)))
                        .match(html)
                        .hasMatch());
            QVERIFY(QRegularExpression(QString("<pre[^>]*background-color:%1").arg(q(c.expected.code_bg)))
                        .match(html)
                        .hasMatch());
            // Without closing, the next show would act on a visible window and would not count as
            // a new opening.
            w.close();
        }
        QApplication::setPalette(original);
    }

    void the_manual_opens_one_autostart_help() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::HelpWindow w(state);
        w.show();
        QCOMPARE(w.autostart_button->text(), QString("Автоматично стартиране — ръчно"));
        // The help is created only on the first click. After that it is kept: closing hides it,
        // and the second click shows the same object again.
        QVERIFY(w.findChildren<ui::AutostartHelp*>().isEmpty());
        w.autostart_button->click();
        auto* first = w.findChild<ui::AutostartHelp*>();
        QVERIFY(first && first->isVisible());
        first->close();
        w.autostart_button->click();
        QCOMPARE(w.findChildren<ui::AutostartHelp*>().size(), 1);
        QVERIFY(first->isVisible());
    }
};

// Supplies main with a QApplication, which widgets need. The class is declared in a .cpp file, so
// its moc output is included right after.
QTEST_MAIN(HelpWindowTest)
#include "help_window_qtest.moc"
