/*
 * Turns a print job into one lp command line, runs it and picks the job number out of what lp
 * prints. _print_lp drives this: _lp_command puts printer, title, options, copies and file in
 * order, taking the options from _lp_options, and _lp_job_number reads the output of run_and_log.
 * Arguments stay separate strings from start to end. Settings that are absent or not recognised
 * mostly add no option, which leaves the choice to the queue. cups_uri stands apart and builds a
 * queue's IPP address from its name. The functions share no state.
 */
#include "printing/lp_engine.h"

#include <fmt/format.h>

#include <cctype>

#include "app/fsutil.h"
#include "printing/gdi_settings.h"
#include "printing/ipp.h"
#include "printing/run_and_log.h"

namespace kestrel::printing {

std::string general_number(double value) {
    return fmt::format("{:g}", value);
}

namespace {

// "A4" stays upper case; "LETTER" becomes "Letter".
std::string lp_media_name(const std::string& upper) {
    // Expects upper-case input. Longer names such as "A10" go through the loop, where digits stay
    // as they are.
    if (upper.size() == 2 && upper[0] == 'A') return upper;
    std::string name = upper;
    for (std::size_t i = 1; i < name.size(); ++i) name[i] = static_cast<char>(std::tolower(name[i]));
    return name;
}

}  // namespace

std::vector<std::string> _lp_options(const PrintOptions& options, bool raw) {
    // Raw data goes to the printer unchanged, so layout options are left out altogether.
    if (raw) return {"-o", "raw"};
    std::vector<std::string> values;

    if (options.orientation == "vertical") values.push_back("portrait");
    if (options.orientation == "horizontal") values.push_back("landscape");

    if (options.paper) {
        const std::string paper = app::trim(*options.paper);
        const std::string upper = upper_ascii(paper);
        // Known paper names are tried before sizes; text that is neither adds no media option. A
        // size of 100 by 150.5 becomes "media=Custom.100x150.5mm".
        if (win_paper_code(upper)) {
            values.push_back("media=" + lp_media_name(upper));
        } else if (auto size = parse_size_mm(paper)) {
            values.push_back(fmt::format("media=Custom.{}x{}mm", general_number(size->first),
                                         general_number(size->second)));
        }
    }

    const std::string& scale = options.scale;
    if (scale == "fit") {
        values.push_back("fit-to-page");
    } else {
        // Translates "shrink" to "auto-fit"; a word not listed here is passed on as it stands.
        std::string mode = scale == "none"     ? "none"
                           : scale == "shrink" ? "auto-fit"
                           : scale == "fill"   ? "fill"
                                               : scale;
        values.push_back("print-scaling=" + mode);
    }

    if (options.margins_mm && *options.margins_mm != 0 && scale != "none") {
        // Millimetres to points, 72 to the inch, with the fraction cut off: 10 mm is 28.35 points
        // and becomes 28. The same value goes to all four sides.
        const long long points = static_cast<long long>(*options.margins_mm / 25.4 * 72);
        for (const char* side : {"left", "right", "top", "bottom"})
            values.push_back(fmt::format("page-{}={}", side, points));
    }

    // lp splits an -o value at white space into options of its own, and the pages text comes from the
    // site: with blanks left in, "1 job-sheets=..." would set any job option. Without them it stays one
    // option, read the way every other engine reads the ranges.
    if (options.pages) {
        std::string pages;
        for (char c : *options.pages)
            if (!std::isspace(static_cast<unsigned char>(c))) pages += c;
        // Text of blanks alone adds no option; " 1-3, 5 " becomes "page-ranges=1-3,5".
        if (!pages.empty()) values.push_back("page-ranges=" + pages);
    }

    if (options.duplex) {
        const auto& d = *options.duplex;
        if (d == "none") values.push_back("sides=one-sided");
        if (d == "long") values.push_back("sides=two-sided-long-edge");
        if (d == "short") values.push_back("sides=two-sided-short-edge");
    }

    if (options.color && *options.color == "mono") values.push_back("print-color-mode=monochrome");

    std::vector<std::string> args;
    for (auto& v : values) {
        args.push_back("-o");
        args.push_back(std::move(v));
    }
    return args;
}

std::vector<std::string> _lp_command(const std::string& file, const std::string& printer,
                                     const PrintOptions& options, const std::string& title, bool raw) {
    std::vector<std::string> command = {"lp", "-d", printer, "-t", first_chars(title, 100)};
    for (auto& arg : _lp_options(options, raw)) command.push_back(std::move(arg));
    // Zero or negative counts print one copy. "-n" is left out for a single copy, which is lp's
    // default.
    const int copies = options.copies > 0 ? options.copies : 1;
    if (copies > 1) {
        command.push_back("-n");
        command.push_back(std::to_string(copies));
    }
    command.push_back(file);
    return command;
}

// For "request id is Front-2-Desk-57 (1 file(s))" the word is "Front-2-Desk-57". The scan from its
// end meets the "-" before 57 first, so the 2 inside the queue name is not taken.
std::optional<int> _lp_job_number(std::string_view output) {
    constexpr std::string_view marker = "request id is ";
    auto at = output.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t start = at + marker.size();
    std::size_t end = start;
    while (end < output.size() && !blank(output[end])) ++end;
    std::string_view word = output.substr(start, end - start);
    // The queue name may itself contain "-": the number follows the last "-" that precedes a digit.
    for (std::size_t i = word.size(); i-- > 0;) {
        // The bounds test comes before word[i + 1] is read, so a "-" at the very end of the word
        // is passed over.
        if (word[i] != '-' || i + 1 >= word.size() || !std::isdigit(static_cast<unsigned char>(word[i + 1])))
            continue;
        std::size_t j = i + 1;
        long long number = 0;
        // Stops as soon as the value exceeds INT32_MAX, so a long run of digits cannot overflow
        // the long long.
        while (j < word.size() && std::isdigit(static_cast<unsigned char>(word[j])) && number <= INT32_MAX)
            number = number * 10 + (word[j++] - '0');
        // A number that does not fit an int counts as no number, rather than being cut to a wrong
        // job.
        if (number > INT32_MAX) return std::nullopt;
        return static_cast<int>(number);
    }
    return std::nullopt;
}

std::optional<int> _print_lp(const std::string& file, const std::string& printer, const PrintOptions& options,
                             const std::string& title, bool raw) {
    return _lp_job_number(run_and_log(_lp_command(file, printer, options, title, raw)));
}

std::string cups_uri(std::string_view printer_name) {
    std::string out = "ipp://localhost:631/printers/";
    // Works on bytes, not characters: a space becomes "%20" and "é" in UTF-8 becomes "%C3%A9". The
    // unsigned type keeps bytes from 0x80 up from turning into negative numbers in the hex output.
    for (unsigned char c : printer_name) {
        // Explicit ranges instead of isalnum, so the result does not depend on the locale.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '.' || c == '-' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace kestrel::printing
