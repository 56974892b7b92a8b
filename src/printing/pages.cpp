/*
 * Works out how many pages a job prints and which ones. count_pages either scans a raw file for
 * label ends or opens the PDF through Qt for its total and passes that to select_pages. The
 * recorded count is the length of the list select_pages builds, so count and list agree for the
 * same total and text. Failures to read a file come back as a fallback number, not as an
 * exception.
 */
#include "printing/pages.h"

#include <QPdfDocument>
#include <QString>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "app/fsutil.h"
#include "printing/page_text.h"

namespace kestrel::printing {

namespace {

// Read in pieces: a job's raw file reaches tens of megabytes and need not be held to be counted.
constexpr std::size_t COUNT_PIECE_BYTES = 1024 * 1024;

// A marker may straddle two reads: a piece ending in "^X" leaves those two bytes, which move to
// the front of the buffer, and a "Z" opening the next piece completes the marker.
int count_label_ends(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return 1;
    int count = 0;
    // Each piece behind what the last one left: under three bytes from a "^" on, part of no marker yet.
    std::vector<char> buffer(2 + COUNT_PIECE_BYTES);
    // Never more than two bytes, which is why the buffer has two to spare beyond a full piece.
    std::size_t left = 0;
    // The last, short read sets the end-of-file state, but its bytes are still scanned before the
    // condition is tested again.
    while (in) {
        in.read(buffer.data() + left, static_cast<std::streamsize>(COUNT_PIECE_BYTES));
        const std::size_t size = left + static_cast<std::size_t>(in.gcount());
        const char* const begin = buffer.data();
        std::size_t i = 0;
        while (i < size) {
            const auto* caret = static_cast<const char*>(std::memchr(begin + i, '^', size - i));
            if (!caret) {
                i = size;
                break;
            }
            i = static_cast<std::size_t>(caret - begin);
            if (i + 3 > size) break;
            if ((caret[1] == 'X' || caret[1] == 'x') && (caret[2] == 'Z' || caret[2] == 'z')) {
                ++count;
                i += 3;
            } else {
                // Steps over one byte only, so the second caret of "^^XZ" still starts a marker.
                ++i;
            }
        }
        left = size - i;
        // memmove because the source and the target can overlap in a short piece.
        std::memmove(buffer.data(), begin + i, left);
    }
    // A read error part way discards the partial count.
    if (in.bad()) return 1;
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
    // Also the case when the text has only unusable pieces: "abc" selects every page.
    if (ranges.empty()) {
        for (int i = 0; i < total; ++i) out.push_back(i);
        return out;
    }
    std::vector<bool> taken(static_cast<std::size_t>(total), false);
    for (auto [first, last] : ranges) {
        // Stopping at `total` keeps the index inside `taken`, even for a range end that
        // parse_ranges saturated. With five pages "2-3,1-3" gives 1, 2, 0.
        for (int page = first; page <= std::min(last, total); ++page) {
            if (taken[page - 1]) continue;
            taken[page - 1] = true;
            out.push_back(page - 1);
        }
    }
    return out;
}

}  // namespace kestrel::printing
