#include "printing/pages.h"

#include <QPdfDocument>
#include <QString>
#include <algorithm>

#include "app/fsutil.h"
#include "printing/page_text.h"

namespace kestrel::printing {

namespace {

int count_label_ends(const std::filesystem::path& file) {
    auto data = app::read_file(file);
    if (!data) return 1;
    int count = 0;
    for (std::size_t i = 0; i + 3 <= data->size(); ++i) {
        const char* p = data->data() + i;
        if (p[0] == '^' && (p[1] == 'X' || p[1] == 'x') && (p[2] == 'Z' || p[2] == 'z')) {
            ++count;
            i += 2;
        }
    }
    return std::max(count, 1);
}

}  // namespace

int pdf_page_total(const std::filesystem::path& file) {
    try {
        QPdfDocument document;
        if (document.load(QString::fromStdString(app::path_text(file))) != QPdfDocument::Error::None)
            return 0;
        int count = document.pageCount();
        document.close();
        return std::max(count, 0);
    } catch (...) {
        return 0;
    }
}

int count_pages(const std::filesystem::path& file, std::string_view kind,
                std::optional<std::string_view> pages) {
    try {
        if (kind == "raw") return count_label_ends(file);
        return static_cast<int>(select_pages(pdf_page_total(file), pages).size());
    } catch (...) {
        return kind == "raw" ? 1 : 0;
    }
}

std::vector<int> select_pages(int total, std::optional<std::string_view> pages) {
    total = std::max(total, 0);
    auto ranges = parse_ranges(pages);
    std::vector<int> out;
    if (ranges.empty()) {
        for (int i = 0; i < total; ++i) out.push_back(i);
        return out;
    }
    std::vector<bool> taken(static_cast<std::size_t>(total), false);
    for (auto [first, last] : ranges) {
        for (int page = first; page <= std::min(last, total); ++page) {
            if (taken[page - 1]) continue;
            taken[page - 1] = true;
            out.push_back(page - 1);
        }
    }
    return out;
}

}  // namespace kestrel::printing
