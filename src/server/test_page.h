#pragma once
// The test prints of the printers tab: a PDF page for ordinary printers, a ZPL label for label printers,
// an ESC/POS receipt for receipt printers. Each is an ordinary local submission with source `test`.
//
// The builders are pure functions of their inputs (no clock, no printer list), so their bytes can be
// checked exactly; `test_page` gathers one submission from them. Safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "app/appconfig.h"

namespace kestrel::server {

// The job's origin and source for every test print.
inline constexpr std::string_view TEST_ORIGIN = "Тестова страница";
inline constexpr std::string_view TEST_SOURCE = "test";

// Local time as DD.MM.YYYY HH:MM:SS, the form every test print shows.
std::string test_date(double epoch_seconds);

// ZPL II label: eight lines, UTF-8, each ending with a line feed.
std::string test_label_zpl(std::string_view printer, std::string_view date);
// ESC/POS receipt bytes; texts are ASCII with "?" for every other character.
std::string test_receipt_escpos(std::string_view printer, std::string_view date);
// The HTML of the PDF page; engine_label is the printer's engine as the user reads it.
std::string test_page_html(std::string_view printer, std::string_view date, std::string_view engine_label);

// What `print_test_page` hands to the local submission for one test.
struct TestPage {
    std::string content;                // the bytes to print
    std::string content_type;           // "text/html" for the PDF page, "" for raw tests
    std::optional<app::Json> settings;  // {"orientation": …}, or none (the receipt takes the defaults)
    std::string title;
    std::string kind_hint;  // "raw" for raw tests, "" otherwise
};

// kind: `zpl` the label, `escpos` the receipt, anything else the PDF page.
TestPage test_page(std::string_view kind, std::string_view printer, std::string_view orientation,
                   std::string_view engine_label, std::string_view date);

}  // namespace kestrel::server
