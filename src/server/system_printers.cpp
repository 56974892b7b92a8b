/*
 * Lists the printers the operating system knows, as one common record whatever the source. Each
 * call takes a single route: the spooler on Windows, otherwise the CUPS library when it is built
 * in and switched on, otherwise the text printed by lpstat. A failing route does not fall through
 * to the next one: a failed CUPS listing throws, while a missing lpstat gives an empty list. Every
 * route looks up the default printer separately from the list and marks it by comparing names.
 */
#include "server/system_printers.h"

#include <atomic>
#include <map>
#include <sstream>
#include <stdexcept>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include "app/fsutil.h"
#include "app/platform.h"
#include "printing/spooler.h"

#ifdef KESTREL_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace kestrel::server {

namespace {

#ifdef KESTREL_HAVE_CUPS
std::atomic<bool> g_cups_enabled{true};
#else
// Without the library this stays false, since the setter below ignores its argument, so the
// listing never picks the CUPS route that could only throw.
std::atomic<bool> g_cups_enabled{false};
#endif

// Runs a program without a shell and without a time-out; its standard output as text, exit status ignored.
std::string run_capture(const QString& program, const QStringList& args) {
    QProcess process;
    // Error output is kept apart so that warnings are not parsed as printer lines.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // The answers are read by their English words ("device for …"), whatever language the user runs in.
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("LANGUAGE");
    env.insert("LC_ALL", "C");
    env.insert("LANG", "C");
    process.setProcessEnvironment(env);
    process.start(program, args);
    // A program that cannot be started gives empty text, which the callers read as no printers, no
    // default or no addresses.
    if (!process.waitForStarted(-1)) return {};
    // Closing its input gives the program end of file, so one that reads input cannot hold up the
    // unlimited wait below.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    return process.readAllStandardOutput().toStdString();
}

// Splits at newlines and drops a trailing carriage return: "a\r\nb\n" gives "a" and "b". Blank
// lines inside the text stay as empty strings, which the callers skip.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

}  // namespace

bool cups_library_available() { return g_cups_enabled.load(); }
void set_cups_library_enabled(bool enabled) {
#ifdef KESTREL_HAVE_CUPS
    g_cups_enabled = enabled;
#else
    (void)enabled;
#endif
}

std::vector<SystemPrinter> _list_windows() {
    auto spooler = printing::spooler();
    std::string default_name;
    try {
        // Failing to find the default only costs the mark; an exception from enum_printers below
        // does reach the caller.
        default_name = spooler->default_printer().value_or("");
    } catch (const std::exception&) {
        // no default printer
    }
    std::vector<SystemPrinter> out;
    for (const auto& p : spooler->enum_printers()) {
        SystemPrinter s;
        s.name = p.name;
        s.is_default = !default_name.empty() && s.name == default_name;
        s.info = (p.comment.empty() ? std::string("N/A") : p.comment) + " (Port: " + p.port + ")";
        s.port = p.port;
        s.driver = p.driver;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<SystemPrinter> _list_cups() {
#ifdef KESTREL_HAVE_CUPS
    std::string default_name;
    // cupsDoRequest frees the request it is given, so only the answer is deleted here. No answer
    // leaves the default name empty and no printer is marked.
    if (ipp_t* answer = cupsDoRequest(CUPS_HTTP_DEFAULT, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/")) {
        if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-name", IPP_TAG_NAME))
            default_name = ippGetString(a, 0, nullptr);
        ippDelete(answer);
    }
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const wanted[] = {"printer-name", "device-uri", "printer-state", "printer-make-and-model"};
    // The count 4 must match the length of the array above.
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, wanted);
    ipp_t* answer = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (!answer) throw std::runtime_error(cupsLastErrorString());
    // Codes up to this one are successes. CUPS answers "not found" when no printers are set up, so
    // that passes too and ends as an empty list.
    if (ippGetStatusCode(answer) > IPP_STATUS_OK_CONFLICTING && ippGetStatusCode(answer) != IPP_STATUS_ERROR_NOT_FOUND) {
        std::string error = cupsLastErrorString();
        ippDelete(answer);
        // Nothing owns the answer, so it is freed by hand before the throw, with the message
        // already copied.
        throw std::runtime_error(error);
    }
    std::vector<SystemPrinter> out;
    SystemPrinter current;
    std::string state;
    // Closes the printer gathered so far and resets for the next. The default mark and the info
    // text are built here, when the whole group has been read, so the order of attributes does not
    // matter. A group without a printer name adds nothing.
    auto flush = [&] {
        if (current.name.empty()) return;
        current.is_default = current.name == default_name;
        current.info = current.port + " (Status: " + state + ")";
        out.push_back(current);
        current = {};
        state.clear();
    };
    for (ipp_attribute_t* a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer)) {
        if (!ippGetName(a)) {  // a group separator: one printer ends
            flush();
            continue;
        }
        std::string name = ippGetName(a);
        if (name == "printer-name") current.name = ippGetString(a, 0, nullptr);
        else if (name == "device-uri") current.port = ippGetString(a, 0, nullptr);
        else if (name == "printer-make-and-model") current.driver = ippGetString(a, 0, nullptr);
        else if (name == "printer-state") state = std::to_string(ippGetInteger(a, 0));
    }
    // No separator follows the last printer, so it is added here; if one did, the name is already
    // empty and this does nothing.
    flush();
    ippDelete(answer);
    return out;
#else
    throw std::runtime_error("CUPS library not available");
#endif
}

// Joins three lpstat runs by queue name: -a decides which printers are listed, -d names the
// default and -v supplies the device addresses.
std::vector<SystemPrinter> _list_lpstat() {
    QString lpstat = QStandardPaths::findExecutable("lpstat");
    if (lpstat.isEmpty()) return {};

    std::vector<std::string> names;
    for (const auto& line : lines_of(run_capture(lpstat, {"-a"}))) {
        std::istringstream words(line);
        std::string first;
        // The first word is the queue name: "Office accepting requests" gives "Office".
        if (words >> first) names.push_back(first);
    }
    std::string default_name;
    std::string d = run_capture(lpstat, {"-d"});
    // "system default destination: Office" gives "Office"; an answer without a colon means no
    // default.
    if (auto colon = d.find(':'); colon != std::string::npos) default_name = app::trim(d.substr(colon + 1));
    std::map<std::string, std::string> uris;
    for (const auto& line : lines_of(run_capture(lpstat, {"-v"}))) {
        static const std::string prefix = "device for ";
        if (line.rfind(prefix, 0) != 0) continue;
        // The separator is a colon with a space, because the address has colons of its own. In
        // "device for Office: usb:x" it is found at 17, giving "Office" and "usb:x".
        auto sep = line.find(": ", prefix.size());
        if (sep == std::string::npos) continue;
        uris[app::trim(line.substr(prefix.size(), sep - prefix.size()))] = app::trim(line.substr(sep + 2));
    }
    std::vector<SystemPrinter> out;
    for (const auto& name : names) {
        SystemPrinter s;
        s.name = name;
        s.is_default = !default_name.empty() && name == default_name;
        auto it = uris.find(name);
        // A queue with no device line is still listed, with an empty port and "Available" as its
        // info.
        s.port = it == uris.end() ? "" : it->second;
        s.info = s.port.empty() ? "Available" : s.port;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<SystemPrinter> list_system_printers() {
    if (app::is_windows()) return _list_windows();
    // The switch is read on each call, so a change takes effect at the next listing.
    if (cups_library_available()) return _list_cups();
    return _list_lpstat();
}

}  // namespace kestrel::server
