#pragma once
// A direct writer of plain text as PDF, for text that needs no shaping: each character's glyph and
// advance looked up once in the TrueType font, lines wrapped greedily at blanks (anywhere inside a word
// longer than a line), one text-show operator per line, the font embedded as a subset (Type0,
// Identity-H, with widths and a ToUnicode map so the text can be searched and copied), each page
// deflated. A4 portrait, margins 10 mm left, top and right, 11 pt, 6 mm lines, a page break 20 mm above
// the bottom edge: the same page as the Qt path of convert.h.
//
// Text that needs more (right-to-left scripts, combining marks, characters the font lacks, scripts
// that are shaped) is left to the Qt path: the writer then says so and writes nothing.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrel::server {

// Whether the writer can set `text` with the font alone.
bool plain_text_fits_font(std::u32string_view text, const std::filesystem::path& font_file);

// Writes `text` (paragraphs separated by '\n') to `output`. False, with nothing written, when
// plain_text_fits_font says no. Throws std::runtime_error when the font cannot be read or the file
// cannot be written.
bool write_plain_text_pdf(std::u32string_view text, const std::filesystem::path& font_file,
                          const std::filesystem::path& output);

}  // namespace kestrel::server
