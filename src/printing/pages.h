#pragma once
// Which pages of a prepared file are printed: the count a job records, and the page list the Windows
// engine renders. Both read the page-range text with parse_ranges, so every engine agrees on it.
//
// Thread safety: no shared state; each call opens its own file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::printing {

// Pages a job prints. Kind "raw" (printer languages): the number of ZPL label ends "^XZ" in any letter
// case, at least 1 (also when the file cannot be read). Otherwise a PDF: the number of selected pages,
// 0 when the file does not open. Blocking; never raises.
int count_pages(const std::filesystem::path& file, std::string_view kind = "pdf",
                std::optional<std::string_view> pages = std::nullopt);

// Pages of a PDF file; 0 when it does not open (damaged, or not a PDF). Blocking; never raises.
int pdf_page_total(const std::filesystem::path& file);
// 0-based indices of the pages to print, in printing order: every page when the text names none,
// otherwise the named pages within the total, each once, at its first place.
std::vector<int> select_pages(int total, std::optional<std::string_view> pages);

}  // namespace kestrel::printing
