// The autostart help offscreen over a private configuration home: the recorded state on every show,
// this installation's command and paths as typed (also when they hold HTML or shell characters), the
// copy buttons, the folder button on Linux and Windows, and the settings window opening it.
#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <optional>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/platform.h"
#include "desktop/app_state.h"
#include "desktop/autostart.h"
#include "support/test_support.h"
#include "ui/autostart_help.h"
#include "ui/autostart_page.h"
#include "next_modal.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

using namespace kestrel;
namespace fs = std::filesystem;
namespace autostart = desktop::autostart;

namespace {

// Checks the autostart help by reading the text and HTML its browser holds and by pressing its
// buttons. A test that depends on the installation first takes a private data home, then sets the
// program path through Installation, and only then builds the window, because the page shows what
// is in force at that moment. Expected commands and entries come from the same autostart functions
// the program uses, so page and program cannot drift apart unnoticed. Opened takes the place of
// the window's folder opener and records the URLs. Program path and system are shared by the whole
// process, so Installation resets both.
QString q(std::string_view text) {
    // A string_view need not end in a null character, so its length goes along with the pointer.
    return QString::fromUtf8(text.data(), int(text.size()));
}

// Goes through app::path_text, as the test's environment values do, so that expected paths are
// spelled the same way everywhere in this test; fromStdString then reads the bytes as UTF-8.
QString path_q(const fs::path& path) {
    return QString::fromStdString(app::path_text(path));
}

// Restores the program path and the system after a test that changed them.
struct Installation {
    explicit Installation(fs::path program) { autostart::set_program_path(std::move(program)); }
    // Runs even when a failed QVERIFY returns early, so a test that stopped while set to Windows
    // does not pass that on to the next one. It sets Linux outright instead of remembering what
    // was there before.
    ~Installation() {
        autostart::set_program_path({});
        app::set_current_os(app::Os::Linux);
    }
};

// Stands in for the desktop when the window opens a folder. The attached function keeps a pointer
// to this object, so the object must still exist whenever the window calls open_url.
struct Opened {
    QList<QUrl> urls;
    // Read at the time of the call, so a test can turn it to false after attach to play a desktop
    // that refuses.
    bool answer = true;
    void attach(ui::AutostartHelp& w) {
        w.open_url = [this](const QUrl& url) {
            urls << url;
            return answer;
        };
    }
};

}  // namespace

class AutostartHelpTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // One window is shown four times while the desktop file changes between the showings, so a
    // page built only once, in the constructor, would fail from the second case on.
    void tells_on_every_show_whether_autostart_is_recorded() {
        test::IsolatedData data;
        Installation install("/opt/velmo/velmo-kestrel");
        ui::AutostartHelp w;
        struct Case {
            const char* name;
            std::optional<std::string> desktop_file;  // none: no file
            const char* word;
            std::string_view colour;
            const char* absent;
        };
        // The order matters: the last case repeats the second after the entry was hidden, which
        // proves that the page can also turn back. Hidden=true is appended to a complete entry, so
        // the file exists and still counts as not recorded.
        const Case cases[] = {
            {"not recorded", std::nullopt, "Не е записано", ui::LIGHT.warn, "Записано е"},
            {"recorded", autostart::desktop_entry(), "Записано е", ui::LIGHT.ok, "Не е записано"},
            {"switched off by the desktop", autostart::desktop_entry() + "Hidden=true\n", "Не е записано",
             ui::LIGHT.warn, "Записано е"},
            {"recorded again", autostart::desktop_entry(), "Записано е", ui::LIGHT.ok, "Не е записано"},
        };
        for (const Case& c : cases) {
            std::error_code ec;
            // The first case has no file to remove; the error_code form reports trouble through ec
            // and does not throw.
            fs::remove(autostart::desktop_file(), ec);
            if (c.desktop_file) test::write_text(autostart::desktop_file(), *c.desktop_file);
            w.show();
            const QString html = w.browser->toHtml();
            // Ties word and colour to the same span and lets other style properties stand before
            // or after the colour. Looking for the two separately would also pass if the colour
            // belonged to some other text.
            QRegularExpression marked(
                QString("<span style=\"[^\"]*color:%1;[^\"]*\">%2</span>").arg(q(c.colour), c.word));
            QVERIFY2(marked.match(html).hasMatch(), c.name);
            QVERIFY2(html.contains("font-weight:700"), c.name);
            // The comparison is case-sensitive, so "Записано е" is not found inside "Не е
            // записано" and the two states cannot be confused.
            QVERIFY2(!w.browser->toPlainText().contains(c.absent), c.name);
            QVERIFY2(w.browser->toPlainText().contains(QString("Сега: %1 — ").arg(c.word)), c.name);
            w.close();
        }
    }

    void shows_this_installations_command_and_paths_as_they_are() {
        test::IsolatedData data;
        // The space makes quotes necessary in the command, while & and <x> would vanish or change
        // if they went into the HTML unescaped.
        const fs::path program = "/opt/a&b <x>/velmo-kestrel";
        Installation install(program);
        struct Case {
            const char* name;
            fs::path home;          // HOME
            fs::path config_home;   // XDG_CONFIG_HOME
            QString mkdir, target;  // the shell lines of the desktop-entry steps
        };
        const fs::path odd = data.root() / "it's <&>";
        // In the usual place mkdir uses the short ~ form, but cat names the full path. In the odd
        // place both are quoted, and the apostrophe of "it's" becomes '\'': close the quote, add
        // an escaped apostrophe, open the quote again.
        const Case cases[] = {
            {"usual place", data.root(), data.root() / ".config", "mkdir -p ~/.config/autostart",
             "cat > " + path_q(data.root() / ".config/autostart/velmo-kestrel.desktop") + " <<'EOF'"},
            {"configuration home elsewhere, odd characters", data.root(), odd,
             "mkdir -p '" + path_q(data.root()) + "/it'\\''s <&>/autostart'",
             "cat > '" + path_q(data.root()) + "/it'\\''s <&>/autostart/velmo-kestrel.desktop' <<'EOF'"},
        };
        for (const Case& c : cases) {
            // Both variables are set before the window is built and go back at the end of each
            // round. The window is never shown here; its text is already complete after
            // construction.
            test::ScopedEnv home("HOME", app::path_text(c.home));
            test::ScopedEnv xdg("XDG_CONFIG_HOME", app::path_text(c.config_home));
            ui::AutostartHelp w;
            const QString text = w.browser->toPlainText();
            const QString command = q(autostart::command());
            QCOMPARE(command, QString("\"/opt/a&b <x>/velmo-kestrel\" --background"));
            // Looking in the list of lines demands a whole line, where a search in the text would
            // accept the command inside a longer line.
            QStringList lines = text.split('\n');
            QVERIFY2(lines.contains(command), c.name);  // the command's own block
            QVERIFY2(text.contains("Пътят до програмата: /opt/a&b <x>/velmo-kestrel"), c.name);
            QVERIFY2(text.contains("Program: /opt/a&b <x>/velmo-kestrel\nArguments: --background"), c.name);
            QVERIFY2(lines.contains(c.mkdir), qPrintable(c.mkdir + "\n" + text));
            QVERIFY2(lines.contains(c.target), qPrintable(c.target + "\n" + text));
            // The entry the steps write is the one the program writes itself.
            int at = lines.indexOf(c.target);
            // With the cat line at index at, the seven lines of the entry are at+1 to at+7 and the
            // closing EOF is at+8. The join leaves out the last newline, so the comparison adds it
            // back.
            QStringList entry = lines.mid(at + 1, 7);
            QCOMPARE(entry.join('\n') + '\n', q(autostart::desktop_entry()));
            QCOMPARE(lines.value(at + 8), QString("EOF"));
            QVERIFY2(lines.contains("ExecStart=" + command), c.name);
            QVERIFY2(lines.contains("systemctl --user enable --now velmo-kestrel.service"), c.name);
        }
    }

    // A plain path stays bare, and a space, an apostrophe or a dollar sign brings single quotes.
    // Inside those the shell does not expand $HOME, so the path keeps its literal text.
    void shell_words_survive_the_shell() {
        struct Case {
            QString path, word;
        };
        const Case cases[] = {
            {"/home/ivan/.config/autostart", "/home/ivan/.config/autostart"},
            {"/home/i van/x", "'/home/i van/x'"},
            {"/tmp/it's", "'/tmp/it'\\''s'"},
            {"/tmp/$HOME", "'/tmp/$HOME'"},
        };
        for (const Case& c : cases) QCOMPARE(ui::shell_word(c.path), c.word);
    }

    void the_copy_buttons_put_the_command_and_the_path_on_the_clipboard() {
        test::IsolatedData data;
        Installation install("/opt/velmo kestrel/velmo-kestrel");
        ui::AutostartHelp w;
        struct Case {
            QPushButton* button;
            QString label, expected;
        };
        // The path holds a space on purpose: the command must carry quotes around it, while the
        // copied path must not.
        const Case cases[] = {
            {w.copy_command, "Копирай командата", "\"/opt/velmo kestrel/velmo-kestrel\" --background"},
            {w.copy_program, "Копирай пътя до програмата", "/opt/velmo kestrel/velmo-kestrel"},
        };
        for (const Case& c : cases) {
            // Fresh text before each click shows up a button that copies nothing.
            QApplication::clipboard()->setText("before");
            QCOMPARE(c.button->text(), c.label);
            c.button->click();
            QCOMPARE(QApplication::clipboard()->text(), c.expected);
        }
    }

    void opens_the_startup_folder_of_the_system() {
        test::IsolatedData data;
        Installation install("/opt/velmo/velmo-kestrel");
        struct Case {
            app::Os os;
            QString label;
            fs::path folder;
            bool created;  // the program makes the folder when it is missing
        };
        const Case cases[] = {
            {app::Os::Linux, "Отвори папката autostart", data.root() / "autostart", true},
            {app::Os::Windows, "Отвори папката Startup",
             data.root() / "Microsoft/Windows/Start Menu/Programs/Startup", false},
        };
        for (const Case& c : cases) {
            // Set before the window is built, since the label and the folder depend on the system.
            app::set_current_os(c.os);
            QVERIFY(!fs::exists(c.folder));
            ui::AutostartHelp w;
            Opened opened;
            opened.attach(w);
            QCOMPARE(w.folder->text(), c.label);
            w.folder->click();
            // The folder is requested on Windows too, although it does not exist there and the
            // next check expects that it was not made.
            QCOMPARE(opened.urls, (QList<QUrl>{QUrl::fromLocalFile(path_q(c.folder))}));
            QCOMPARE(fs::is_directory(c.folder), c.created);
        }
    }

    void a_folder_that_cannot_be_made_or_opened_is_reported() {
        test::IsolatedData data;
        Installation install("/opt/velmo/velmo-kestrel");
        ui::AutostartHelp w;
        Opened opened;
        opened.attach(w);

        // The configuration home is a file: its autostart folder cannot exist.
        const fs::path blocker = data.root() / "not-a-folder";
        test::write_text(blocker, "x");
        {
            // Lasts only for this block. The same window is used afterwards with the isolated home
            // again, so the folder has to be worked out at each click.
            test::ScopedEnv xdg("XDG_CONFIG_HOME", app::path_text(blocker));
            QString shown;
            // Must be armed before the click, because the click does not return while the message
            // box is open.
            test::close_next_modal(&shown);
            w.folder->click();
            QVERIFY2(shown.startsWith("Папката не се създаде:\n" + path_q(blocker / "autostart")),
                     qPrintable(shown));
            QVERIFY(opened.urls.isEmpty());
        }

        opened.answer = false;
        QString shown;
        test::close_next_modal(&shown);
        w.folder->click();
        QCOMPARE(shown, "Папката не се отвори:\n" + path_q(data.root() / "autostart"));
        // Exactly one request: the blocked attempt stopped before the opener, and this one reached
        // it.
        QCOMPARE(opened.urls.size(), 1);
    }

    void the_settings_window_opens_one_autostart_help() {
        test::IsolatedData data;
        desktop::AppState state;
        ui::SettingsWindow settings(state);
        settings.show();
        QPushButton* button = nullptr;
        for (auto* b : settings.findChildren<QPushButton*>())
            if (b->text() == "Ако не сработва…") button = b;
        QVERIFY(button);
        button->click();
        auto* help = settings.findChild<ui::AutostartHelp*>();
        QVERIFY(help && help->isVisible());
        QCOMPARE(help->windowTitle(), QString("Velmo Kestrel — автоматично стартиране"));
        // The pointer is used again after closing, so closing must hide the help and not delete
        // it. The second click has to bring back this same object, which the count of one and the
        // visibility check confirm together.
        help->close();
        button->click();
        QCOMPARE(settings.findChildren<ui::AutostartHelp*>().size(), 1);
        QVERIFY(help->isVisible());
    }
};

QTEST_MAIN(AutostartHelpTest)
#include "autostart_help_qtest.moc"
