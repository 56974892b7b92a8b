/*
 * Exercises the parts a build depends on and records the outcome as text. run() puts header()
 * first, hands the list from probes() to run_probes(), which turns each returned value or
 * exception into report lines, and writes the file only after the last probe has finished. The two
 * heaviest probes work end to end: one sends a forged release through the verification and passes
 * only if the signature is what stops it, the other converts HTML to a PDF and renders its first
 * page.
 */
#include "maintenance/selftest.h"

#include <fmt/format.h>

#include <QImage>
#include <QPdfDocument>
#include <QSizeF>
#include <QString>
#include <algorithm>
#include <boost/beast/version.hpp>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "app/appconfig.h"
#include "app/build_info.h"
#include "app/fsutil.h"
#include "app/jobs.h"
#include "app/platform.h"
#include "app/traced_error.h"
#include "maintenance/error_trace.h"
#include "maintenance/release_verify.h"
#include "maintenance/vigil.h"
#include "maintenance/vigil_client.h"
#include "server/convert.h"
#include "server/printer_server.h"
#include "server/system_printers.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrel::maintenance::selftest {

namespace fs = std::filesystem;

namespace {

// The Cyrillic text takes the conversion beyond plain Latin letters.
constexpr std::string_view HTML = "<h1>Тест</h1><p>Кирилица: АБВГД</p>";
constexpr std::string_view PDF_NAME = "kestrel-selftest.pdf";
// Pixels per PDF point: a page of 595 x 842 points is rendered as 298 x 421 pixels after rounding.
constexpr double RENDER_SCALE = 0.5;

// The job store of the conversion probe: an in-memory database, so the probe never touches the user's
// job history (nothing is written anywhere and it is gone with the probe).
std::shared_ptr<app::JobStore> _memory_store() {
    return std::make_shared<app::JobStore>(fs::path(":memory:"));
}

// The 88 characters decode to 21 * 3 + 1 = 64 bytes, the length Ed25519 expects. The forgery
// therefore passes the decoding and length checks and is refused by the cryptographic comparison
// itself.
std::string forged_signature() {
    // base64 of 64 bytes "x": 21 groups of "xxx" (eHh4) and one "x" (eA==).
    std::string text;
    for (int i = 0; i < 21; ++i) text += "eHh4";
    return text + "eA==";
}

#ifdef _WIN32
// Exact export names as GetProcAddress needs them, hence the W suffix on StartDocW.
constexpr const char* GDI_FUNCTIONS[] = {"StartDocW", "StartPage", "EndPage",
                                         "EndDoc",    "AbortDoc",  "GetDeviceCaps"};
// The spooler and GDI parts of the Win32 binding, loaded as the binding loads them.
const char* SPOOLER_PART = "winspool.drv";
const char* GDI_PART = "gdi32.dll";

// Throws on a null handle, so a library that does not load becomes a FAIL line and callers can use
// the result unchecked.
HMODULE load_part(const char* name) {
    HMODULE module = LoadLibraryA(name);
    if (!module) throw app::TracedError(fmt::format("{} не се зарежда (грешка {})", name, GetLastError()));
    return module;
}
#endif

std::string probe_win32() {
#ifdef _WIN32
    load_part(SPOOLER_PART);
    load_part(GDI_PART);
    return fmt::format("{}, {}", SPOOLER_PART, GDI_PART);
#else
    throw app::TracedError("Връзката със спулера и GDI съществува само под Windows");
#endif
}

// Reports a count, so a machine without printers passes with "0"; the probe fails only when the
// listing throws.
std::string probe_printers() {
    return std::to_string(server::_list_windows().size());
}

// A missing function shows as "False" on an OK line; only a failure to load the library makes this
// probe fail.
std::string probe_gdi_functions() {
#ifdef _WIN32
    HMODULE gdi = load_part(GDI_PART);
    bool all = std::all_of(std::begin(GDI_FUNCTIONS), std::end(GDI_FUNCTIONS),
                           [&](const char* f) { return GetProcAddress(gdi, f) != nullptr; });
    return all ? "True" : "False";
#else
    return "False";
#endif
}

}  // namespace

// The default verify discards the digest that verify_file returns, because the probe only cares
// whether and how it throws.
Options::Options()
    : release_key(RELEASE_PUBLIC_KEY()),
      executable(app::executable_path()),
      verify([](const Json& offer, const fs::path& file, std::string_view product, std::string_view key) {
          verify_file(offer, file, product, key);
      }) {
    // The error_code overload keeps the constructor from throwing here. On failure the folder
    // stays empty and the probe's PDF name becomes relative to the working directory.
    std::error_code ec;
    temporary_folder = fs::temp_directory_path(ec);
}

std::string header() {
    return fmt::format("{} {} · {} {} · {}", app::APP_NAME, app::APP_VERSION, app::os_display_name(),
                       vigil::os_release(), velmo_vigil::runtime_version());
}

// A missing folder throws from the iterator and so fails the probe, while an empty one passes with
// an empty value.
std::string probe_assets() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app::ASSETS()))
        names.push_back(app::path_text(entry.path().filename()));
    // Directory order is unspecified; sorting keeps reports comparable between machines.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::string probe_release_signature(const Options& options) {
    // The key is checked first because verify_file reports an undecodable or wrongly sized key
    // with a NOT_SIGNED text too, which would look like the expected refusal below.
    auto key = decode_base64_strict(options.release_key);
    if (!key) throw app::TracedError("ключът за версиите не е в base64");
    if (key->size() != 32) throw app::TracedError("ключът за версиите не е 32 байта");
    // The forged offer announces the file's true size and digest, so that only the signature can refuse
    // it: an offer refused at an earlier step would pass this probe even with a broken signature check.
    const FileDigest digest = file_digest(options.executable);
    Json offer = Json::object();
    // Any version that parses will do, since verify_file does not compare it with the running one.
    offer["version"] = "9";
    offer["size"] = digest.size;
    offer["sha256"] = digest.sha256;
    offer["signature"] = forged_signature();
    try {
        options.verify(offer, options.executable, "kestrel_test", options.release_key);
    } catch (const ReleaseError& e) {
        // The prefix match accepts each signature-related refusal, whatever detail follows it.
        // Another ReleaseError means an earlier check stopped the offer, so the signature was
        // never tried; other exception types pass through to run_probes.
        if (std::string_view(e.what()).starts_with(NOT_SIGNED)) return "грешен подпис се отказва";
        throw app::TracedError(fmt::format("подписът не стигна до проверка: {}", e.what()));
    }
    throw app::TracedError("грешен подпис мина!");
}

std::string probe_pdf_round_trip(const Options& options) {
    app::Config config = Json::object();
    config["port"] = 0;
    server::PrinterServer server(config, {}, _memory_store());
    // A reference into the server object, which must therefore outlive the conversion and the
    // final format call. The server is built here just for these fonts.
    const auto& fonts = server.fonts;
    fs::path pdf = options.temporary_folder / PDF_NAME;
    server::convert_to_pdf(HTML, "text/html", pdf, fonts);

    QPdfDocument document;
    if (document.load(QString::fromStdString(app::path_text(pdf))) != QPdfDocument::Error::None)
        throw app::TracedError(fmt::format("PDFium не отваря {}", app::path_text(pdf)));
    if (document.pageCount() < 1) throw app::TracedError("PDF файлът е без страници");
    QSizeF points = document.pagePointSize(0);
    QSize size(static_cast<int>(std::lround(points.width() * RENDER_SCALE)),
               static_cast<int>(std::lround(points.height() * RENDER_SCALE)));
    QImage image = document.render(0, size);
    if (image.isNull()) throw app::TracedError("PDFium не изобрази страницата");
    // The size has to be read while the file still exists, and the document is closed before the
    // removal because Windows normally refuses to delete an open file.
    std::uintmax_t bytes = fs::file_size(pdf);
    document.close();
    fs::remove(pdf);
    return fmt::format("PDF {} байта, картина ({}, {}), шрифт {}", bytes, image.width(), image.height(),
                       fonts ? "True" : "False");
}

// The closures capture options by value: the default argument is a temporary that is gone by the
// time the caller runs the list, so a reference would dangle.
std::vector<Probe> probes(const Options& options) {
    std::vector<Probe> list = {
        {"assets", [] { return probe_assets(); }},
        {"вигил", [] { return fmt::format("{} · {}", velmo_vigil::SDK, app::build::VIGIL_SERVICE); }},
        {"WebSocket", [] { return std::string(BOOST_BEAST_VERSION_STRING); }},
        {"PDFium",
         [] {
             // QtPdf carries PDFium without naming its build.
             QPdfDocument probe;
             if (probe.status() == QPdfDocument::Status::Error) throw app::TracedError("PDFium не тръгва");
             return std::string("ok");
         }},
        {"подпис на версиите", [options] { return probe_release_signature(options); }},
        {"ключове",
         [options] {
             return fmt::format("release={} tag={} code={}", options.release_key, MESSAGE_TAG, APP_CODE());
         }},
        {"PDF + PDFium", [options] { return probe_pdf_round_trip(options); }},
    };
    // Decided at run time, as the probe functions exist on each platform and merely throw or
    // return "False" where Windows calls are unavailable.
    if (app::is_windows()) {
        list.push_back({"Win32", [] { return probe_win32(); }});
        list.push_back({"принтери", [] { return probe_printers(); }});
        list.push_back({"GDI функции", [] { return probe_gdi_functions(); }});
    }
    return list;
}

std::vector<std::string> run_probes(const std::vector<Probe>& list, bool& failed) {
    std::vector<std::string> lines;
    failed = false;
    for (const auto& probe : list) {
        // The probe runs while its line is being formatted, so one that throws leaves no OK line
        // behind. Catching everything, even types outside std::exception, lets the next probe run.
        try {
            lines.push_back(fmt::format("OK   {}: {}", probe.name, probe.run()));
        } catch (...) {
            failed = true;
            std::exception_ptr error = std::current_exception();
            lines.push_back(fmt::format("FAIL {}: {}", probe.name, inspect_error(error).message));
            for (auto& entry : trace_entries(error)) lines.push_back(std::move(entry));
        }
    }
    return lines;
}

int run(const fs::path& path, const Options& options) {
    bool failed = false;
    std::vector<std::string> lines{header()};
    for (auto& line : run_probes(probes(options), failed)) lines.push_back(std::move(line));
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // Binary mode keeps the line feeds as they are on Windows too.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Checked after close(), which flushes: this one test catches a failed open, a failed write
    // and a disk that fills up at the end.
    if (!out) throw std::runtime_error(fmt::format("Докладът не се записа в {}", app::path_text(path)));
    return failed ? 1 : 0;
}

}  // namespace kestrel::maintenance::selftest
