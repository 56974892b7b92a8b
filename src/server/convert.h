#pragma once
// Converting documents into PDF: images at their own size, plain text and simple HTML on A4 pages, with
// the Unicode fonts of the system when there are any.
//
// Writing uses Qt (QPdfWriter, QTextDocument, QImageReader), so a QGuiApplication must exist; the calls
// are safe from any thread and different documents convert in parallel.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/appconfig.h"

class QPdfWriter;

namespace kestrel::server {

namespace fs = std::filesystem;

// TrueType files by style: "" regular, "B" bold, "I" italic, "BI" bold italic.
using Fonts = std::map<std::string, fs::path>;

// One candidate folder with the file of each style.
struct FontFolder {
    fs::path folder;
    std::string regular, bold, italic, bold_italic;
};
// The folders searched for Unicode fonts, in order.
const std::vector<FontFolder>& FONT_FOLDERS();

// The first folder of the table whose regular file exists, every missing style replaced by the regular
// file; nullopt when no folder has its regular file.
std::optional<Fonts> find_unicode_fonts(const std::vector<FontFolder>& table = FONT_FOLDERS());
// find_unicode_fonts() of the system, looked up once per process (for callers without a print server).
const std::optional<Fonts>& unicode_fonts();

// "utf-8" when the whole content is valid UTF-8, otherwise "cp1251".
std::string guess_encoding(std::string_view bytes);

// The page set-up of a new PDF: page size, margins left free for the caller's own layout, and the
// resolution of the painter's units.
struct PdfSettings {
    enum class Unit { Millimeter, Point };
    double width = 210, height = 297;  // portrait A4
    Unit unit = Unit::Millimeter;
    int resolution = 1200;  // painter units per inch
};
// A PDF writer for `output` and the font family to write with: "Uni" (the Unicode fonts, registered
// with Qt once per process) or "Helvetica" (Latin-1 only) when there are none. Throws when a font file
// cannot be loaded.
struct NewPdf {
    std::unique_ptr<QPdfWriter> writer;
    std::string family;
};
NewPdf new_pdf(const fs::path& output, const PdfSettings& settings, const std::optional<Fonts>& fonts);

// Ceilings of decoding images: the pixels of one image, and of all images being decoded at once in this
// process (a conversion waits for its share while others hold it). 12 bytes a pixel is what decoding,
// converting to RGB and writing the PDF hold at their peak.
struct ImageLimits {
    std::uint64_t max_pixels = 40'000'000;    // 40 megapixels: an A4 page at 600 dpi is 35
    std::uint64_t total_pixels = 80'000'000;  // for all images in flight
    // Asked while waiting for a share of the total; true gives up the conversion.
    std::function<bool()> canceled;
};
// The ceilings set in the configuration: `image_max_megapixels` and `images_total_megapixels`.
ImageLimits image_limits(const app::Json& config);

// Converts content into one PDF at `output`:
//   content type containing "image": a page of the image's size in pixels as points, the image on it;
//   containing "html": the HTML laid out on A4 pages;
//   anything else: plain text on A4 pages (10 mm margins, 11 pt, 6 mm lines).
// Text is decoded as guess_encoding says. `fonts` defaults to the system's Unicode fonts; without them
// text outside Latin-1 fails. Throws std::runtime_error with a Bulgarian text on content it cannot
// convert or a file it cannot write. Needs a QGuiApplication.
// An image larger than the limits fails with a text naming its size; one that fits the image ceiling
// but not what is left of the total waits for it.
void convert_to_pdf(std::string_view content, std::string_view content_type, const fs::path& output,
                    const std::optional<Fonts>& fonts = unicode_fonts(), const ImageLimits& limits = {});

}  // namespace kestrel::server
