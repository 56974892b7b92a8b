#include "printing/dispatch.h"

#include <fmt/format.h>

#include <stdexcept>

#include "app/logging.h"
#include "app/platform.h"
#include "printing/child_process.h"
#include "printing/gdi_engine.h"
#include "printing/lp_engine.h"
#include "printing/network_engines.h"
#include "printing/sumatra_engine.h"

namespace kestrel::printing {

const Vocabulary ENGINES = {
    {"auto", "Автоматично"},       {"builtin", "Вграден"},
    {"ipp", "Директен PDF (IPP)"}, {"raw9100", "Директен PDF (порт 9100)"},
    {"sumatra", "SumatraPDF"},
};

Vocabulary ENGINE_HINTS() {
    return {
        {"auto", "Директен PDF през IPP, ако принтерът го поддържа, иначе вграденият"},
        {"builtin", std::string("Работи с всеки принтер") +
                        (app::is_windows() ? " — PDFium + Windows" : " — през CUPS")},
        {"ipp", "Само за мрежови принтери, които приемат PDF"},
        {"raw9100", "Само за мрежови принтери с PDF на порт 9100 — иначе печата безсмислици"},
        {"sumatra", "Външната програма SumatraPDF (само Windows)"},
    };
}

const Vocabulary SCALES = {
    {"fit", "Впиши в листа"},
    {"shrink", "Само намали, ако е голямо"},
    {"none", "Реален размер (1:1)"},
    {"fill", "Запълни листа (изрязва)"},
};

const std::vector<std::string> PAPERS = {"A4", "A5", "A6", "A3", "Letter", "Legal"};

namespace {

auto& log() {
    return app::logger("kestrel");
}

std::string lookup(const Vocabulary& table, const std::string& key, const std::string& otherwise) {
    for (const auto& [k, v] : table)
        if (k == key) return v;
    return otherwise;
}

std::string config_text(const app::Config& config, const char* key, const std::string& otherwise) {
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

std::string tri_state(const std::optional<bool>& value) {
    return value ? (*value ? "true" : "false") : "null";
}

// The built-in engine: GDI or the RAW spooler on Windows, lp elsewhere.
EngineResult print_builtin(const std::string& file, const Printer& printer, const PrintOptions& options,
                           const std::string& title, bool raw) {
    EngineResult result;
    result.engine = "builtin";
    result.message = "Вграден печат към " + printer.name + (raw ? " (RAW)" : "");
    if (app::is_windows()) {
        const int job = raw ? _print_raw_windows(file, printer.name, options.copies, title)
                            : _print_gdi(file, printer.name, options, title);
        if (job != 0) result.spool = SpoolHandle{"windows", "", job};
    } else {
        auto job = _print_lp(file, printer.name, options, title, raw);
        if (job && *job != 0) result.spool = SpoolHandle{"ipp", cups_uri(printer.name), *job};
    }
    return result;
}

EngineResult print_ipp(const std::string& file, Printer& printer, const PrintOptions& options,
                       const std::string& title, bool raw) {
    std::optional<std::string> uri = printer.caps ? printer.caps->ipp_uri : std::nullopt;
    // Probed only when never probed: a known answer without an address (a USB printer) stays known,
    // instead of costing every job a probe of up to half a minute.
    if (!printer.caps) {
        // The probe talks to the printer too: a failure there is one more reason for the built-in engine.
        try {
            printer.caps = probe_direct_pdf(printer);
        } catch (const std::exception& e) {
            log().warning("Проверката за директен PDF към {} не успя ({}) — минавам на вградения", printer.name,
                          e.what());
            auto result = print_builtin(file, printer, options, title, raw);
            result.message = fmt::format("Проверката за директен PDF не успя ({}) — с вградения", e.what());
            return result;
        }
        uri = printer.caps->ipp_uri;
        if (auto refusal = raw ? raw_data_refusal(printer) : std::nullopt) throw std::runtime_error(*refusal);
    }
    const bool refuses_pdf = printer.caps->direct_pdf == false;  // caps is set by now: kept or probed
    if (uri && (raw || !refuses_pdf)) {
        try {
            auto job = _print_ipp(file, *uri, options, title, raw);
            EngineResult result{"Директно (IPP) към " + printer.name, "ipp", std::nullopt};
            if (job && *job != 0) result.spool = SpoolHandle{"ipp", *uri, *job};
            return result;
        } catch (const std::exception& e) {
            log().warning("IPP печат към {} не успя ({}) — минавам на вградения", printer.name, e.what());
            auto result = print_builtin(file, printer, options, title, raw);
            result.message = fmt::format("IPP не успя ({}) — с вградения", e.what());
            return result;
        }
    }
    auto result = print_builtin(file, printer, options, title, raw);
    result.message = printer.name + " не приема PDF директно — с вградения";
    return result;
}

}  // namespace

std::string engine_label(const std::string& key) {
    return lookup(ENGINES, key, key);
}

EngineResult print_file(const std::string& file, Printer& printer, const std::string& engine,
                        const app::Config& config, const std::optional<PrintOptions>& options,
                        const std::string& title, const std::string& kind,
                        const std::function<bool()>& stop) {
    const PrintOptions opts = options.value_or(PrintOptions{});
    const bool raw = kind == "raw";
    // Raw data would come out as garbage, or not at all, on a printer that takes only documents.
    if (auto refusal = raw ? raw_data_refusal(printer) : std::nullopt) throw std::runtime_error(*refusal);

    std::string chosen = engine;
    if (chosen == "auto") {
        const std::optional<bool> direct_pdf = printer.caps ? printer.caps->direct_pdf : std::nullopt;
        chosen = direct_pdf == true ? "ipp" : "builtin";
        log().debug("Автоматично → {} (директен PDF: {})", engine_label(chosen), tri_state(direct_pdf));
    }
    if (raw && chosen == "sumatra") chosen = "builtin";
    log().debug("Начин на печат за {}: {}{}", printer.name, engine_label(chosen), raw ? " (RAW)" : "");

    if (chosen == "ipp") return print_ipp(file, printer, opts, title, raw);
    if (chosen == "raw9100") {
        const NetworkInfo info = printer_network_info(printer);
        if (!info.host) throw std::runtime_error("Принтерът не е мрежов — порт 9100 не може да се ползва");
        // An LPR port has no raw port: the sender tries 9100.
        _print_raw9100(file, *info.host, info.raw_port, opts, title, raw, stop);
        return {"Директно (9100) към " + *info.host, "raw9100", std::nullopt};
    }
    if (chosen == "sumatra" && app::is_windows()) {
        _print_sumatra(file, printer.name, opts, config_text(config, "sumatra_path", ""));
        return {"SumatraPDF към " + printer.name, "sumatra", std::nullopt};
    }
    return print_builtin(file, printer, opts, title, raw);
}

std::vector<std::string> available_engines() {
    std::vector<std::string> keys = {"auto", "builtin", "ipp", "raw9100"};
    if (app::is_windows()) keys.push_back("sumatra");
    return keys;
}

std::pair<bool, std::string> engine_status(const app::Config& config) {
    const std::string engine = config_text(config, "print_engine", "builtin");
    const std::string label = engine_label(engine);
    // PDFium comes with QtPdf, which the program is linked with: on Windows the built-in engine
    // cannot lack its PDF library, so only SumatraPDF can be missing there.
    if (app::is_windows()) {
        if (engine == "sumatra" && !find_sumatra(config_text(config, "sumatra_path", "")))
            return {false, "SumatraPDF — не е намерен"};
    } else if ((engine == "builtin" || engine == "auto") && !find_program("lp")) {
        return {false, label + " — липсва командата lp (CUPS)"};
    }
    return {true, label + " — " + lookup(ENGINE_HINTS(), engine, "")};
}

}  // namespace kestrel::printing
