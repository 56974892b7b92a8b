/*
 * Builds the help page as one HTML string. Section functions return fragments made with the list,
 * table and link helpers, and help_page() puts the stylesheet in the head and joins them. Two
 * inputs travel down, the port into addresses and the palette into colours, so a change of either
 * needs a newly built page; no state is kept between calls. Labels, fields and states of the rest
 * of the program are quoted as literals, so a rename elsewhere has to be repeated here.
 */
#include "ui/help_page.h"

#include <QStringList>
#include <initializer_list>
#include <utility>

#include "app/appconfig.h"
#include "ui/rich_text.h"

namespace kestrel::ui {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Escaped in both places: a quote in the address would end the href attribute, and a bare & is not
// proper HTML in either. "x=1&y=2" becomes "x=1&amp;y=2".
QString link(const QString& url) {
    return "<a href=\"" + url.toHtmlEscaped() + "\">" + url.toHtmlEscaped() + "</a>";
}

// Items go in as HTML, unescaped, which is what lets callers pass code() and other markup; a
// literal < in an item has to be escaped by the caller. The tag names both the opening and the
// closing element, so "ol" gives a numbered list.
QString list(const char* tag, std::initializer_list<QString> items) {
    QString out = QString("<%1>").arg(tag);
    for (const QString& item : items) out += "<li>" + item + "</li>";
    return out + QString("</%1>").arg(tag);
}

using Row = std::pair<QString, QString>;

QString table(const QString& left, const QString& right, std::initializer_list<Row> rows,
              const Palette& palette) {
    // Only %1 is a placeholder; the % of "100%" is followed by a quote, not a digit, and arg()
    // leaves it alone.
    QString out = QString(
                      "<table border=\"1\" cellspacing=\"0\" cellpadding=\"0\" width=\"100%\" "
                      "style=\"border-color:%1; border-collapse:collapse;\">")
                      .arg(qs(palette.border));
    out += "<tr><th>" + left + "</th><th>" + right + "</th></tr>";
    // Rows are added after arg() has run, so a %1 inside a cell would stay as text. Cells are
    // HTML, as in list().
    for (const auto& [a, b] : rows) out += "<tr><td>" + a + "</td><td>" + b + "</td></tr>";
    return out + "</table>";
}

// One arg() call with four values fills the markers in a single pass: %1 heading, %2 border, %3
// header background, %4 code background, which serves both pre and code. Chained calls would also
// scan values already inserted. Cell padding is set here, while table() itself asks for none.
QString style(const Palette& p) {
    return QString(
               "<style>"
               "h2 { color:%1; margin-top:18px; }"
               "h3 { margin-top:12px; }"
               "td, th { padding:4px 8px; vertical-align:top; border:1px solid %2; }"
               "th { text-align:left; background-color:%3; }"
               "pre { background-color:%4; padding:8px; }"
               "code { background-color:%4; }"
               "</style>")
        .arg(qs(p.heading), qs(p.border), qs(p.th_bg), qs(p.code_bg));
}

// Neighbouring literals are joined by the compiler, but + needs a QString on one side, here from
// qs(). Qt reads the literals as UTF-8, so this file has to stay in that encoding for the Cyrillic
// to come out right. The name is escaped because it is inserted into HTML.
QString intro() {
    return "<h1>" + qs(app::APP_NAME).toHtmlEscaped() +
           "</h1>"
           "<p>Програмата позволява на уеб сайт (ERP, онлайн магазин, склад) да печата направо на "
           "принтер, свързан с този компютър — без прозореца за печат на браузъра. Работи с Chrome, "
           "Edge, Firefox и Opera.</p>";
}

// Gets the finished address from help_page(). The steps follow a job in order: pairing, the queue,
// waiting and retries, then tracking until it is printed.
QString how_it_works(const QString& ws) {
    return "<h2>1. Как работи</h2>" +
           list("ol",
                {"Програмата стои в лентата с иконите (долу вдясно, до часовника) и слуша на " + code(ws) +
                     ".",
                 "Първия път, когато сайт се свърже, излиза прозорецът „Сайт иска да печата“ с код. "
                 "Сравни го с кода, който показва сайтът, и едва тогава натисни „Разреши винаги“.",
                 "Сайтът праща документа (адрес, файл или RAW команди) и настройките, а програмата го "
                 "слага в опашката на принтера.",
                 "Ако принтерът няма хартия, е изключен или е с отворен капак, заявката чака; при грешка "
                 "се опитва пак; после се следи до „Отпечатано“."}) +
           "<p>Всичко се вижда в „Отвори → Заявки“: състояние, съобщение, „Отпечатай пак“ (и на друг "
           "принтер), „Откажи“. „Отвори → Статистика“ дава листовете по дни, по принтери и по "
           "сайтове.</p>";
}

QString first_steps() {
    return "<h2>2. Първа настройка</h2>" +
           list("ol", {"Нищо друго не трябва да се инсталира.",
                       "„Отвори → Принтери“, избери принтер, „Отпечатай тест“ (за принтер за етикети — "
                       "тестов етикет на ZPL, за касов принтер — бележка на ESC/POS).",
                       "„Настройки → Общи → Стартирай заедно със системата“. Ако програмата не тръгва "
                       "сама — бутонът „Ако не сработва…“ (стъпки за Windows и Linux)."});
}

QString engines(const Palette& p) {
    return "<h2>3. Начини на печат</h2>" +
           table("Начин", "Кога",
                 {{"<b>Вграден</b> (по подразбиране)", "Всеки принтер: USB, мрежов, за етикети или касов."},
                  {"<b>Автоматично</b>",
                   "Директен PDF, когато мрежовият принтер приема PDF; иначе вграденият."},
                  {"<b>Директен PDF (IPP)</b>",
                   "Мрежови принтери, които приемат PDF. Ако не стане, сам минава на вградения."},
                  {"<b>Директен PDF (порт 9100)</b>",
                   "Само за принтери със собствен директен печат на PDF — иначе печата безсмислени "
                   "знаци."},
                  {"<b>SumatraPDF</b>", "Резервен начин за Windows, ако е инсталиран."}},
                 p) +
           "<p>Общият избор е в „Настройки → Печат“, изборът за отделен принтер — в Отвори → Принтери → "
           "„Начин за избрания“.</p>";
}

// A sub-section of programmers(), hence h3. Papers and scales are typed out here, while the folder
// dialog takes them from printing::PAPERS and printing::SCALES: a new one appears there by itself,
// but here only after an edit. The range 1–99 likewise repeats the limits of the dialog's copies
// box.
QString print_options(const Palette& p) {
    return "<h3>Настройки на печата</h3>" +
           table("Поле", "Стойности",
                 {{code("url"), "адрес на файла за печат (PDF, снимка или HTML)"},
                  {code("data"),
                   "самият документ: Blob, File, ArrayBuffer или текст в base64 (към "
                   "сървъра отива като base64 в " +
                       code("data") + ")"},
                  {code("raw"),
                   "текст на езика на принтера (ZPL, EPL, ESC/POS и подобни) — отива до "
                   "принтера непроменен"},
                  {code("printer"), "име или id на принтер от " + code("printers()") +
                                        "; без него — принтерът по подразбиране"},
                  {code("copies"), "1–99"},
                  {code("orientation"),
                   code("vertical") + ", " + code("horizontal") + ", " + code("auto") + " (по страницата)"},
                  {code("paper"), code("A4") + ", " + code("A5") + ", " + code("A6") + ", " + code("A3") +
                                      ", " + code("Letter") + ", " + code("Legal") +
                                      " или размер в милиметри, напр. " + code("100x150")},
                  {code("scale"), code("fit") + " (побери в листа), " + code("shrink") + " (само смали), " +
                                      code("none") + " (реален размер 1:1), " + code("fill") +
                                      " (запълни листа)"},
                  {code("margins_mm"), "полета в милиметри"},
                  {code("pages"), "страници, напр. " + code("\"1-3,5\"")},
                  {code("duplex"), code("none") + ", " + code("long") + ", " + code("short")},
                  {code("color"), code("color") + ", " + code("mono")},
                  {code("headers"), "за " + code("url") + ", който иска вход: заглавки на заявката, напр. " +
                                        code("{ Authorization: 'Bearer …' }")},
                  {code("encoding"), "за текст в " + code("raw") + ": " + code("utf-8") +
                                         " (по подразбиране), " + code("cp866") + ", " + code("cp1251")},
                  {code("wait"), code("'sent'") + " (по подразбиране), " + code("'printed'") + " или " +
                                     code("false") + " (връща веднага, само с номера на заявката)"}},
                 p);
}

QString websocket(int port, const Palette& p) {
    // Kept without a scheme because both ws and http addresses are made from it: port 9000 gives
    // "localhost:9000", which then serves the token address, the test page and the library link.
    const QString base = QString("localhost:%1").arg(port);
    QStringList states;
    // Each name is wrapped before the join, so the commas stay outside the code style. These are
    // the literal values a client compares with, so they stay untranslated.
    for (const char* s : {"queued", "downloading", "preparing", "waiting_printer", "retry_wait", "printing",
                          "sent", "printed", "error", "canceled"})
        states << code(s);
    return "<h3>Без библиотеката — WebSocket</h3>" +
           table("Действие", "Какво прави",
                 {{code("ping"), "версията и възможностите"},
                  {code("list_printers"), "принтерите със състоянието им: " + code("ready") + ", " +
                                              code("status") + ", " + code("problems") + ", " +
                                              code("markers") + " (мастило, тонер), плюс " +
                                              code("direct_pdf") + " и " + code("queued")},
                  {code("printer_status"),
                   "един принтер, по " + code("printer_id") + " или " + code("printer_name")},
                  {code("print"), "полетата отгоре плюс " + code("printer_id") + " или " +
                                      code("printer_name") + "; приема се и " + code("print_orientation")},
                  {code("job_status") + ", " + code("cancel"), "по " + code("job_id")},
                  {code("jobs"), "последните заявки на този сайт"}},
                 p) +
           "<p>Всеки отговор има " + code("status") + " и " + code("message") + ", а " + code("request_id") +
           " на заявката се връща в отговора ѝ. По пътя идват събития за заявката " +
           code("{\"event\": \"job\", \"job\": {id, state, state_text, message, final}}") +
           ". Състоянията: " + states.join(", ") + ".</p>" + code_block(help_ws_example(port), p) +
           "<p>Локалните програми (без браузър и без Origin) трябва да пратят тайния ключ от „Настройки → "
           "Достъп на сайтове → Локални програми“ — като хедър " +
           code("X-Kestrel-Token") + " или като " + code("ws://" + base + "/?token=…") +
           ". Страници, отворени като файл (Origin „null“), не се допускат.</p>"
           "<p>Тестова страница: " +
           link("http://" + base + "/") + "<br>Библиотеката: " + link("http://" + base + "/velmo-print.js") +
           "</p>";
}

// Order matters here: the WebSocket table says that "print" takes the fields above, which are
// those of print_options(), so that table has to come first.
QString programmers(int port, const Palette& p) {
    return "<h2>4. За програмисти — библиотеката</h2>"
           "<p>Най-лесно е с " +
           code("velmo-print.js") +
           ": свързва се сама, по време на сдвояването показва кода, а когато програмата не е "
           "стартирана — съобщение с бутон за изтегляне.</p>" +
           code_block(help_js_example(port), p) + print_options(p) + websocket(port, p);
}

// The two subfolder names are the ones the folder dialog also shows; the extensions are a
// selection, and the dialog's hint names more, such as .epl and .tspl.
QString hot_folders() {
    return "<h2>5. Печат от папка</h2>"
           "<p>„Настройки → Папки → Добави“ — избираш папка, принтер и настройки. Всеки PDF, снимка, TXT "
           "или HTML файл, или RAW файл (" +
           code(".zpl") + ", " + code(".prn") + ", " + code(".escpos") +
           " и други), пуснат там, се печата сам и отива в подпапката „Отпечатани“ (или се изтрива); "
           "неуспешните отиват в „Грешки“. Удобно за програми, които не са уеб сайтове.</p>";
}

QString debug() {
    return "<h2>6. Дебъг</h2>"
           "<p>Менюто „Дебъг“ показва на живо всичко, което програмата прави. Ключът горе включва "
           "подробния режим. Дневникът може да се търси, филтрира, копира и запише във файл — удобно е "
           "да го пратиш, когато има проблем.</p>";
}

// The error colour is written into a span because style() has no rule for it, so the word for red
// is drawn in the palette's own error colour. The other colours come from style() and table().
QString problems(const Palette& p) {
    return "<h2>7. Ако нещо не работи</h2>" +
           table(
               "Проблем", "Какво да направиш",
               {{"Иконата е <span style=\"color:" + qs(p.error) + "\">червена</span>",
                 "Сървърът не е тръгнал (например портът е зает) — виж „Отвори“."},
                {"„Отказан достъп“", "Сайтът е отказан или блокиран — виж „Настройки → Достъп на сайтове“."},
                {"„Чака принтера“",
                 "Принтерът няма хартия, изключен е или е с отворен капак — оправи "
                 "го и заявката продължава сама."},
                {"„Файлът не се изтегли“", "Адресът не се отваря от този компютър или иска вход — подай " +
                                               code("headers") + " или прати " + code("data") + "."},
                {"Заявката остава „Изпратено“",
                 "Принтерът не съобщава кога е отпечатал (често при USB) — това е нормално."},
                {"Етикетът излиза малък или изместен", "Подай " + code("paper: '100x150'") + " и " +
                                                           code("scale: 'none'") + " или прати ZPL с " +
                                                           code("raw") + "."},
                {"Не е ясно какво става", "Включи „Дебъг“ и печатай пак — вижда се всяка стъпка."}},
               p);
}

}  // namespace

// A raw string keeps quotes and line breaks as typed; it ends at the first ) followed by a double
// quote, so the example must not contain that pair. One arg() call replaces both %1 markers: with
// port 9000, the script address and the port option both get 9000. The module type is what allows
// await at the top level. The result is plain text with real angle brackets, not HTML, and
// programmers() puts it into the page through code_block().
QString help_js_example(int port) {
    return QString(R"(<script src="http://localhost:%1/velmo-print.js"></script>
<script type="module">
  const tp = new VelmoPrint({ port: %1 });

  // PDF / снимка / HTML по адрес — 2 копия, A4, двустранно
  await tp.print({ url: 'https://shop.example/invoices/1001.pdf', copies: 2, paper: 'A4', duplex: 'long' });

  // етикет 100×150 мм в реален размер на конкретен принтер
  await tp.print({ url: 'https://shop.example/labels/1001.pdf', printer: 'Zebra ZD421',
                   paper: '100x150', scale: 'none' });

  // ZPL направо на езика на принтера (най-бързо за етикети)
  await tp.print({ raw: '^XA^CI28^FO40,40^A0N,40,40^FDЗдравей^FS^XZ', printer: 'Zebra ZD421' });

  // файл, създаден в браузъра (Blob/File) — без адрес
  const pdfBlob = await (await fetch('/orders/123.pdf')).blob();
  await tp.print({ data: pdfBlob, title: 'Поръчка 123' });

  // следене на заявката
  await tp.print({
    url: 'https://shop.example/invoices/1001.pdf',
    wait: 'printed',
    onProgress: (job) => console.log(job.state_text, job.message),
  });
</script>)")
        .arg(port);
}

// The request is sent from onopen because send() throws while the socket is still connecting. The
// sample answers show how to tell messages apart: the first carries "event", while the reply
// repeats the request_id "a1" that was sent. Its state is "sent", the default of the wait field in
// print_options().
QString help_ws_example(int port) {
    return QString(R"(const ws = new WebSocket('ws://localhost:%1');
ws.onopen = () => ws.send(JSON.stringify({
  action: 'print',
  request_id: 'a1',
  url: 'https://shop.example/invoices/1001.pdf',
  printer_name: 'HP LaserJet',
  copies: 1,
}));
ws.onmessage = (event) => console.log(JSON.parse(event.data));

// Идват поред:
// {"event": "job", "job": {"id": 7, "state": "printing", "state_text": "Печат", ...}}
// {"request_id": "a1", "status": true, "job_id": 7, "state": "sent", ...})")
        .arg(port);
}

// The join order has to match the numbers in the headings, 1 to 7; moving or adding a section
// means renumbering by hand. Only how_it_works() gets the ready ws address; programmers() receives
// the bare port, as its parts build http addresses too.
QString help_page(int port, const Palette& palette) {
    const QString ws = QString("ws://localhost:%1").arg(port);
    return "<html><head>" + style(palette) + "</head><body>" + intro() + how_it_works(ws) + first_steps() +
           engines(palette) + programmers(port, palette) + hot_folders() + debug() + problems(palette) +
           "</body></html>";
}

}  // namespace kestrel::ui
