/*
 * Turns what the Windows spooler or an IPP printer reports into one status: problems that stop
 * printing, warnings that do not, a state word and a line of text. get_status picks the source by
 * platform, and on Windows adds the IPP findings to the spooler's when the printer has an IPP
 * address. Readiness and the error state are derived from the problem list, so they must be worked
 * out again when it grows. The text is made last, from the merged lists.
 */
#include "status/printer_status.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/logging.h"
#include "app/platform.h"
#include "printing/ipp.h"
#include "printing/spooler.h"

namespace kestrel::status {

// Keywords stand here without -error, -warning or -report, since _reason_info strips the suffix
// before it searches. A text that means the same as one in WIN_PRINTER must match it letter for
// letter: get_status merges the two sources by comparing texts, so "Няма хартия" from both is
// listed once.
const std::vector<ReasonText> REASONS = {
    {"media-empty", "Няма хартия", true},
    {"media-needed", "Няма хартия", true},
    {"media-low", "Малко хартия", false},
    {"media-jam", "Заседнала хартия", true},
    {"door-open", "Отворен капак", true},
    {"cover-open", "Отворен капак", true},
    {"toner-empty", "Свършил тонер", true},
    {"toner-low", "Малко тонер", false},
    {"marker-supply-empty", "Свършило мастило/тонер", true},
    {"marker-supply-low", "Малко мастило/тонер", false},
    {"marker-waste-full", "Пълен контейнер за отпадъци", true},
    {"offline", "Изключен или без връзка", true},
    {"connecting-to-device", "Свързване с принтера…", false},
    {"timed-out", "Принтерът не отговаря", true},
    {"paused", "На пауза", true},
    {"shutdown", "Изключен", true},
    {"input-tray-missing", "Липсва тава", true},
    {"output-area-full", "Пълна изходна тава", true},
    {"output-tray-missing", "Липсва изходна тава", true},
    {"spool-area-full", "Пълна памет за задачи", true},
    {"stopped-partly", "Частично спрян", false},
    {"moving-to-paused", "Спира…", false},
    {"cups-missing-filter", "Липсва драйвер (филтър) в CUPS", true},
};

const std::vector<WinStatusBit> WIN_PRINTER = {
    {0x1, "На пауза", true},
    {0x2, "Грешка в принтера", true},
    {0x8, "Заседнала хартия", true},
    {0x10, "Няма хартия", true},
    {0x20, "Чака ръчно подаване", false},
    {0x40, "Проблем с хартията", true},
    {0x80, "Изключен или без връзка", true},
    {0x800, "Пълна изходна тава", true},
    {0x1000, "Недостъпен", true},
    {0x20000, "Малко тонер", false},
    {0x40000, "Свършил тонер", true},
    {0x100000, "Нужна е намеса", true},
    {0x200000, "Няма памет", true},
    {0x400000, "Отворен капак", true},
    {0x1000000, "Икономичен режим", false},
};

namespace {

app::Logger& log() {
    return app::logger("kestrel");
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the tail, and substr would then throw.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

void add_once(std::vector<std::string>& list, const std::string& text) {
    if (!contains(list, text)) list.push_back(text);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

// Looks the keyword up without its suffix, yet lets the suffix have a say in blocking.
// "media-empty-warning" finds media-empty, which blocks, and is then turned into a warning; a
// keyword not in the table, such as "fuser-hot-error", reads "fuser hot" and blocks because of its
// -error ending.
std::pair<std::string, bool> _reason_info(std::string_view keyword) {
    std::string_view base = keyword;
    for (std::string_view suffix : {"-error", "-warning", "-report"}) {
        if (ends_with(base, suffix)) {
            // Only the view base shrinks; keyword keeps its suffix for the two tests below.
            base.remove_suffix(suffix.size());
            break;
        }
    }
    std::string text;
    bool blocks = false;
    auto known =
        std::find_if(REASONS.begin(), REASONS.end(), [&](const ReasonText& r) { return r.keyword == base; });
    if (known != REASONS.end()) {
        text = known->text;
        blocks = known->blocks;
    } else {
        text = std::string(base);
        std::replace(text.begin(), text.end(), '-', ' ');
        blocks = ends_with(keyword, "-error");
    }
    if (ends_with(keyword, "-warning")) blocks = false;
    return {text, blocks};
}

PrinterStatus _from_ipp(const std::string& uri) {
    auto printer = printing::get_printer_status(uri);
    PrinterStatus st;
    for (auto& reason : printer.reasons) {
        auto [text, blocks] = _reason_info(reason);
        // Different keywords can share a text, as media-empty and media-needed do, so the test is
        // on the text.
        if (contains(st.problems, text) || contains(st.warnings, text)) continue;
        (blocks ? st.problems : st.warnings).push_back(text);
    }
    // A stopped printer needs a problem even when no reason explains it, or it could come out
    // ready; the printer's own message is preferred to the stock words.
    if (printer.state == "stopped" && st.problems.empty())
        st.problems.push_back(printer.message.empty() ? "Принтерът е спрян" : printer.message);
    if (!printer.accepting) st.problems.push_back("Не приема задачи");
    st.ready = st.problems.empty();
    st.state = !st.problems.empty() ? "error" : printer.state == "processing" ? "busy" : "ready";
    st.markers = printer.markers;
    st.jobs = printer.queued;
    return st;
}

PrinterStatus _from_windows(const std::string& printer_name) {
    auto spooler = printing::spooler();
    printing::SpoolerPrinterInfo info;
    {
        printing::OpenedPrinter printer(*spooler, printer_name);
        info = spooler->get_printer(printer.handle());
    }
    PrinterStatus st;
    // Several bits can be set at once: 0x12 gives the texts of 0x2 and 0x10, in the table's order.
    // None of the WIN_BUSY bits is in the table, so a status of 0x400 adds no text and can end as
    // busy, while 0x410 is an error.
    for (auto& bit : WIN_PRINTER)
        if (info.status & bit.bit) (bit.blocks ? st.problems : st.warnings).push_back(bit.text);
    if (info.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE)
        st.problems.push_back("Настроен „Използвай принтера офлайн“");
    st.ready = st.problems.empty();
    st.state = !st.problems.empty() ? "error" : (info.status & WIN_BUSY) ? "busy" : "ready";
    st.jobs = static_cast<int>(info.jobs);
    st.source = "Windows";
    return st;
}

PrinterStatus get_status(const Printer& printer) {
    PrinterStatus st;
    try {
        if (app::is_windows()) {
            st = _from_windows(printer.name);
            if (printer.caps && printer.caps->ipp_uri) {
                try {
                    auto ipp = _from_ipp(*printer.caps->ipp_uri);
                    // Problems can only be added here, so a printer the spooler calls ready may
                    // become not ready, never the reverse.
                    for (auto& p : ipp.problems) add_once(st.problems, p);
                    for (auto& w : ipp.warnings) add_once(st.warnings, w);
                    st.markers = ipp.markers;
                    st.ready = st.problems.empty();
                    if (!st.problems.empty()) st.state = "error";  // IPP's "busy" is not carried over
                    st.source = "Windows + IPP";
                } catch (const printing::IppError& e) {
                    // _from_ipp throws before st is touched, so the spooler's findings stand as
                    // they were.
                    log().debug("IPP статус на {}: {}", printer.name, e.what());
                }
            }
        } else {
            st = _from_ipp(cups_uri(printer.name));
            st.source = "CUPS";
        }
        st.text = describe(st);
    } catch (...) {
        log().debug("Статус на {}: {}", printer.name, app::error_text(std::current_exception()));
        st.text = "Неизвестно";
    }
    return st;
}

// Warnings are left out once there is a problem. Without one, a ready printer with low toner reads
// "Готов, Малко тонер".
std::string describe(const PrinterStatus& status) {
    if (!status.problems.empty()) return join(status.problems);
    std::string word = status.state == "busy" ? "Печата" : status.state == "unknown" ? "Неизвестно" : "Готов";
    std::vector<std::string> parts = {word};
    parts.insert(parts.end(), status.warnings.begin(), status.warnings.end());
    return join(parts);
}

}  // namespace kestrel::status
