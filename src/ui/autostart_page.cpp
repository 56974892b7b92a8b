/*
 * Turns a set of autostart facts and a palette into one HTML page, with the shell scripts it shows
 * built from the same facts. autostart_facts() is the step that reads the system; autostart_page()
 * then joins the style, the current state, the Windows steps and the Linux steps, always both
 * systems. The Linux part builds its two scripts as plain text first and passes them to
 * code_block() for display. Paths that go into the desktop entry script pass through shell_word(),
 * so that they stay one word when pasted.
 */
#include "ui/autostart_page.h"

#include <QRegularExpression>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "desktop/autostart.h"
#include "ui/rich_text.h"

namespace kestrel::ui {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

QString path_qs(const std::filesystem::path& path) {
    return QString::fromStdString(app::path_text(path));
}

// The colours come from the palette given by the caller, so a page built earlier keeps its old
// colours until it is built again.
QString style(const Palette& p) {
    return QString(
               "<style>"
               "h2 { color:%1; margin-top:16px; }"
               "pre, code { background-color:%2; }"
               "pre { padding:8px; }"
               "</style>")
        .arg(qs(p.heading), qs(p.code_bg));
}

QString current_state(const AutostartFacts& f, const Palette& p) {
    // Just "on" counts as recorded; "off", "disabled" and any other code get the warning colour
    // and the hint to use the manual ways.
    bool on = f.status_code == "on";
    QString word = on ? "Записано е" : "Не е записано";
    QString rest = on ? " — програмата трябва да тръгва при влизане."
                      : " — включи отметката в Настройки или направи някой от ръчните начини отдолу.";
    // The three values go in with one arg() call, which replaces all markers in a single pass, so
    // a percent sign inside a value is never taken for a marker.
    return QString("<span style=\"color:%1; font-weight:bold;\">%2</span>%3")
        .arg(qs(on ? p.ok : p.warn), word, rest);
}

QString intro(const AutostartFacts& f, const Palette& p) {
    return "<h1>Автоматично стартиране</h1>"
           "<p>Отметката „Стартирай заедно със системата“ в Настройки записва програмата да тръгва сама, "
           "минимизирана в лентата, когато влезеш в системата.</p>"
           "<p>Сега: " +
           current_state(f, p) + "</p><p>Командата, която се пуска:</p>" + code_block(qs(f.command), p);
}

// Both ways start the bare program path with --background as a separate argument, since the
// shortcut and the task have their own places for it; the full command from the intro is not used
// here.
QString windows(const AutostartFacts& f) {
    const QString program = path_qs(f.program);
    const QString name = qs(app::APP_NAME);
    return "<h2>Windows — ако не тръгва сама</h2>"
           "<p><b>Начин 1 — папката „Startup“ (най-лесно):</b></p><ol>"
           "<li>Натисни <b>Win + R</b>, напиши " +
           code("shell:startup") +
           " и натисни <b>Enter</b> — отваря се папката за стартиране.</li>"
           "<li>Или натисни бутона „Отвори папката Startup“ отдолу (вместо горната стъпка), после "
           "„Копирай пътя до програмата“.</li>"
           "<li>В папката: десен бутон → „Нов → Пряк път“, постави пътя (в кавички, ако има интервали), "
           "добави в края му " +
           code("--background") +
           ", после Next и Finish.</li></ol>"
           "<p>Пътят до програмата: " +
           code(program) +
           "</p>"
           "<p><b>Начин 2 — Task Scheduler (ако антивирусна програма спира начин 1):</b></p><ol>"
           "<li><b>Win + R</b>, " +
           code("taskschd.msc") +
           ", <b>Enter</b>; вдясно „Create Task…“ (не „Basic Task“).</li>"
           "<li>„General:“ име " +
           code(name) +
           " и „Run only when user is logged on“ (за печат трябва влязъл потребител).</li>"
           "<li>„Triggers → New…“, „Begin the task:“ „At log on“, OK.</li>"
           "<li>„Actions → New…“, „Start a program“,<br>Program: " +
           code(program) + "<br>Arguments: " + code("--background") +
           "<br>OK.</li>"
           "<li>„Conditions:“ махни отметката „Start the task only if the computer is on AC power“; "
           "„Settings:“ махни „Stop the task if it runs longer than…“.</li></ol>"
           "<p><b>Проверка:</b> <b>Ctrl + Shift + Esc</b>, разделът „Startup apps / Стартиране“ — редът " +
           code(name) + " трябва да е „Enabled“. Ако е „Disabled“: десен бутон → „Enable“.</p>";
}

// The folder of the desktop entry as the shell steps create it: "~/.config/autostart" in the usual
// place, the real folder when XDG_CONFIG_HOME moves it elsewhere.
QString autostart_folder_word(const AutostartFacts& f) {
    // With home /home/u and the entry in /home/u/.config/autostart, the result is the short
    // "~/.config/autostart". It is returned without shell_word() on purpose: "~" is not among the
    // plain characters there, so it would be quoted and the shell would no longer expand it. An
    // empty home skips the comparison and gives the real folder.
    std::filesystem::path folder = f.desktop_file.parent_path();
    if (!f.home.empty() && folder == f.home / ".config" / "autostart") return "~/.config/autostart";
    return shell_word(path_qs(folder));
}

QString desktop_entry_script(const AutostartFacts& f) {
    // The quoted 'EOF' makes the shell copy the entry literally, so "$" or a backquote in it is
    // not expanded. The closing EOF is added straight after the entry, so desktop_entry has to end
    // with a newline: the shell ends the here-document only at a line holding nothing but EOF.
    return "mkdir -p " + autostart_folder_word(f) + "\ncat > " + shell_word(path_qs(f.desktop_file)) +
           " <<'EOF'\n" + qs(f.desktop_entry) + "EOF";
}

QString systemd_script(const AutostartFacts& f) {
    // APP_ID names both the file written and the unit enabled, so the two uses must stay the same.
    // The reload comes before enable so that systemd knows the new file, and --now also starts the
    // service at once instead of waiting for the next login.
    const QString id = qs(app::APP_ID);
    return "mkdir -p ~/.config/systemd/user\n"
           "cat > ~/.config/systemd/user/" +
           id +
           ".service <<'EOF'\n"
           "[Unit]\n"
           "Description=" +
           qs(app::APP_NAME) +
           "\n"
           "After=graphical-session.target\n"
           "PartOf=graphical-session.target\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           qs(f.command) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=graphical-session.target\n"
           "EOF\n"
           "systemctl --user daemon-reload\n"
           "systemctl --user enable --now " +
           id + ".service";
}

// The first way refers to the command shown in the intro ("отгоре"), so the intro has to stay
// above this section on the page.
QString linux_steps(const AutostartFacts& f, const Palette& p) {
    return "<h2>Linux — ако не тръгва сама</h2>"
           "<p><b>Начин 1 — „Startup Applications“ / „Приложения при стартиране“</b> (Ubuntu, Mint и "
           "други):</p><ol>"
           "<li>Отвори „Startup Applications“ (в GNOME 45 и по-новите — „GNOME Tweaks → Startup "
           "Applications“, в KDE — „System Settings → Autostart“).</li>"
           "<li>„Add“, Name: " +
           code(qs(app::APP_NAME)) +
           ", Command: командата отгоре, „Save“.</li></ol>"
           "<p><b>Начин 2 — файл в автостарт</b> (работи в GNOME, KDE, XFCE, Cinnamon, MATE):</p>" +
           code_block(desktop_entry_script(f), p) +
           "<p><b>Начин 3 — systemd (потребителска услуга)</b>, за работни среди, които не пускат "
           "файловете от автостарт:</p>" +
           code_block(systemd_script(f), p) +
           "<p><b>Иконата не се вижда в лентата (GNOME)?</b> Ubuntu я показва сама. На чист GNOME "
           "(Fedora, Debian) инсталирай разширението „AppIndicator and KStatusNotifierItem Support“ — "
           "без него GNOME няма лента за икони и програмата отваря прозореца си направо.</p>";
}

}  // namespace

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. A path with
// a space, such as /opt/my app, becomes '/opt/my app'. Empty text doesn't match the pattern, which
// needs at least one character, and gives '' so that it still counts as a word.
QString shell_word(const QString& text) {
    static const QRegularExpression safe("^[A-Za-z0-9_./+@%:,=-]+$");
    if (safe.match(text).hasMatch()) return text;
    QString quoted = text;
    quoted.replace("'", "'\\''");
    return "'" + quoted + "'";
}

AutostartFacts autostart_facts() {
    namespace autostart = desktop::autostart;
    // The values are matched to the struct's fields by position. Several neighbours share a type,
    // so swapping two of them would still compile and show the wrong text; a change to the field
    // order has to be made here too. A missing HOME gives an empty path, which
    // autostart_folder_word() handles.
    return {autostart::status().code,   autostart::command(),
            autostart::program_path(),  autostart::desktop_file(),
            autostart::desktop_entry(), app::u8path(app::env("HOME").value_or(""))};
}

QString autostart_page(const AutostartFacts& facts, const Palette& palette) {
    return "<html><head>" + style(palette) + "</head><body>" + intro(facts, palette) + windows(facts) +
           linux_steps(facts, palette) + "</body></html>";
}

}  // namespace kestrel::ui
