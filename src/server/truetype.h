#pragma once
// Reading a TrueType font file for the plain-text PDF writer: the glyph and advance of each character,
// the metrics a PDF font descriptor names, and a subset of the font holding only the glyphs a document
// uses (glyph numbers unchanged, so a PDF can address them with Identity-H).
//
// A loaded font is read-only and may be shared between threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kestrel::server {

class TrueTypeFont {
  public:
    // Reads and checks the file; throws std::runtime_error when it is no usable TrueType font (a
    // collection, CFF outlines, a missing table).
    explicit TrueTypeFont(const std::filesystem::path& file);
    // Each file read once per process.
    static std::shared_ptr<const TrueTypeFont> load(const std::filesystem::path& file);

    // The glyph of a character, 0 when the font has none.
    std::uint16_t glyph(char32_t cp) const;
    // A glyph's advance in font units.
    std::uint16_t advance(std::uint16_t glyph) const;

    int units_per_em() const { return units_per_em_; }
    int ascent() const { return ascent_; }  // font units, positive up
    int descent() const { return descent_; }
    int cap_height() const { return cap_height_; }
    int bbox(int i) const { return bbox_[i]; }  // xMin, yMin, xMax, yMax
    bool italic() const { return italic_; }
    const std::string& postscript_name() const { return name_; }

    // A font file with the outlines of `glyphs` (and the parts of composite glyphs, and glyph 0) and no
    // others; every glyph keeps its number.
    std::string subset(const std::set<std::uint16_t>& glyphs) const;

  private:
    struct Table {
        std::uint32_t offset = 0, length = 0;
    };
    Table table(const char* tag) const;
    std::string_view bytes(const Table& t) const;
    std::string_view outline(std::uint16_t glyph) const;
    void read_cmap();

    std::string data_;
    std::vector<std::pair<std::string, Table>> tables_;
    std::vector<std::uint32_t> loca_;  // numGlyphs + 1 offsets into glyf
    std::vector<std::uint16_t> advances_;
    std::vector<std::uint16_t> bmp_;                          // glyph of every BMP character
    std::vector<std::pair<char32_t, std::uint16_t>> astral_;  // sorted, beyond the BMP
    int units_per_em_ = 1000, ascent_ = 0, descent_ = 0, cap_height_ = 0;
    int bbox_[4] = {};
    bool italic_ = false;
    std::string name_;
};

}  // namespace kestrel::server
