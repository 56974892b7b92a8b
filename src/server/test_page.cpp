// Test prints: the bytes of the ZPL label and the ESC/POS receipt, and the HTML of the PDF page.
#include "server/test_page.h"

#include <algorithm>
#include <fmt/format.h>

#include <ctime>

#include "app/clock.h"
#include "app/fsutil.h"
#include "app/platform.h"

namespace kestrel::server {

namespace {

// ASCII with "?" for every character outside it, one "?" per character (invalid bytes repaired first).
std::string ascii_or_question(std::string_view text) {
    std::string out;
    for (char c : app::repair_utf8(text)) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, pass
        // the ASCII test and reach the printer raw.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            out += c;
        else if ((byte & 0xC0) != 0x80)  // a lead byte starts a character; continuation bytes add none
            out += '?';
    }
    return out;
}

std::string pad_right(std::string text, std::size_t width) {
    // Width counts bytes, which equals columns for the ASCII texts of the receipt; a text already
    // as long as the width comes back uncut.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// The apostrophe passes through unchanged, so the result fits element text and double-quoted
// attributes, not single-quoted ones.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : app::repair_utf8(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "https://velmo.example/path" → "velmo.example".
std::string host_of(std::string_view address) {
    // An address without "://" is taken to start with the host.
    if (auto scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    // With no slash, question mark or hash the search gives npos and substr takes the rest; a port
    // stays, so "host:8080/x" gives "host:8080".
    return std::string(address.substr(0, address.find_first_of("/?#")));
}

}  // namespace

std::string test_date(double epoch_seconds) {
    // The cast cuts fractions of a second off; tm_mon counts from 0 and tm_year from 1900, hence
    // the two additions below.
    const std::tm local = app::local_time(static_cast<std::time_t>(epoch_seconds));
    return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}", local.tm_mday, local.tm_mon + 1,
                       local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

namespace {
// A ^FD field holding outside text: the caret, tilde, underscore and control characters go as "_XX" hex
// under ^FH, so a printer name cannot end the field or start a command of its own. Plain text stays as it is.
std::string zpl_field(std::string_view text) {
    // The parameter is unsigned so that UTF-8 bytes from 0x80 up are not mistaken for control
    // characters; they go out as they are, under the label's ^CI28.
    auto special = [](unsigned char c) { return c == '^' || c == '~' || c == '_' || c < 0x20 || c == 0x7F; };
    if (std::none_of(text.begin(), text.end(), [&](char c) { return special(static_cast<unsigned char>(c)); }))
        return "^FD" + std::string(text);
    // Under ^FH the underscore introduces a hex pair, which is why a literal one must be escaped
    // too: "A_1^" becomes "^FH^FDA_5F1_5E".
    std::string out = "^FH^FD";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (special(c))
            out += fmt::format("_{:02X}", c);
        else
            out += ch;
    }
    return out;
}
}  // namespace

std::string test_label_zpl(std::string_view printer, std::string_view date) {
    std::string out;
    // ^CI28 makes the printer read the fields as UTF-8, which the Cyrillic lines below depend on;
    // width and length are in dots.
    out += "^XA^CI28^PW800^LL1200\n";
    out += "^FO40,40^A0N,60,60^FDVelmo Kestrel^FS\n";
    out += "^FO40,120^A0N,40,40^FDТестов етикет (ZPL)^FS\n";
    // The name is cut before it is escaped, so the cut cannot split an "_XX" sequence and the
    // limit counts the name's own characters.
    out += fmt::format("^FO40,180^A0N,32,32{}^FS\n", zpl_field("Принтер: " + app::first_chars(printer, 40)));
    out += fmt::format("^FO40,230^A0N,32,32^FD{}^FS\n", date);
    out += "^FO40,300^BY3^BCN,120,Y,N,N^FDVELMO12345^FS\n";
    // In the QR field "Q" is the error correction level and "A" the automatic input mode; the
    // encoded text starts after the comma.
    out += fmt::format("^FO40,500^BQN,2,8^FDQA,{}^FS\n", app::CONTACTS.site);
    out += "^XZ\n";
    return out;
}

std::string test_receipt_escpos(std::string_view printer, std::string_view date) {
    const std::string ESC = "\x1b", GS = "\x1d";
    std::string out;
    out += ESC + "@";           // initialise
    out += ESC + "a" + '\x01';  // centre
    // The high half of the byte widens and the low half heightens, so 0x11 doubles both.
    out += GS + "!" + '\x11';   // double width and height
    out += "Velmo\n";
    // The zero byte is built with an explicit length, because a "\0" literal would be appended as
    // an empty string and the command would lose its argument.
    out += GS + "!" + std::string(1, '\0');  // normal size
    out += "Kestrel\n\n";
    out += ESC + "a" + std::string(1, '\0');  // align left
    // No code page is selected in this receipt, so text from outside is reduced to ASCII, which
    // does not depend on the printer's table.
    out += ascii_or_question(
        fmt::format("Test receipt (ESC/POS)\nPrinter: {}\n{}\n", app::first_chars(printer, 30), date));
    out += std::string(32, '-') + "\n";
    // 28 columns and the four of "1.00" make 32, the length of the dashed rule above.
    out += pad_right("Item 1", 28) + "1.00\n";
    // The extra line feeds move the total past the cutter before the cut command comes.
    out += pad_right("TOTAL", 28) + "1.00\n\n\n\n";
    out += GS + "V" + std::string(1, '\0');  // full cut
    return out;
}

std::string test_page_html(std::string_view printer, std::string_view date, std::string_view engine_label) {
    // The values that come in as arguments are escaped here, so callers pass plain text; escaping
    // them beforehand would show entities on the page.
    return fmt::format(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{name}</title></head><body>\n"
        "<h1>{name}</h1>\n"
        "<p>Тестова страница</p>\n"
        "<p>Принтер: <b>{printer}</b><br>Дата: {date}<br>Начин на печат: {engine}<br>Система: {system}<br>"
        "Версия: {version}</p>\n"
        "<p>Ако четеш това на хартия — печатът работи. Кирилица: АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЬЮЯ</p>\n"
        "<p>Velmo · {site}</p>\n"
        "</body></html>\n",
        fmt::arg("name", app::APP_NAME), fmt::arg("printer", html_escape(printer)),
        fmt::arg("date", html_escape(date)), fmt::arg("engine", html_escape(engine_label)),
        fmt::arg("system", app::os_display_name()), fmt::arg("version", app::APP_VERSION),
        fmt::arg("site", html_escape(host_of(app::CONTACTS.site))));
}

TestPage test_page(std::string_view kind, std::string_view printer, std::string_view orientation,
                   std::string_view engine_label, std::string_view date) {
    const app::Json settings = {{"orientation", std::string(orientation)}};
    // The braces fill TestPage by position (content, content type, settings, title, kind hint);
    // four of the five are strings, so a changed field order would still compile and mix them up.
    if (kind == "zpl") return {test_label_zpl(printer, date), "", settings, "Тестов етикет ZPL", "raw"};
    if (kind == "escpos")
        return {test_receipt_escpos(printer, date), "", std::nullopt, "Тестова бележка ESC/POS", "raw"};
    return {test_page_html(printer, date, engine_label), "text/html", settings, "Тестова страница", ""};
}

}  // namespace kestrel::server
