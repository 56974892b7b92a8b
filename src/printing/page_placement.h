#pragma once
// Where a page lands on the printer's sheet: pure arithmetic in device pixels.
#include <ostream>
#include <string_view>
#include <utility>

namespace kestrel::printing {

// (x, y, width, height) in device pixels, relative to the printable area's top-left corner.
struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Placement&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Placement& p) {
        return out << "(" << p.x << ", " << p.y << ", " << p.width << ", " << p.height << ")";
    }
};

// Places a page of the given size in points. "none": real size with its corner on the sheet's
// corner (the offset made negative), margins ignored. Otherwise the page is centred in the printable
// area less the margins, scaled to fit ("fit" and unknown modes), to fit but never enlarged
// ("shrink"), or to cover it ("fill", the overflow cut at the printable edge). Every value is
// truncated toward zero. The sheet size does not enter the result.
Placement place_page(double page_w_pt, double page_h_pt, std::string_view scale, double dpi_x, double dpi_y,
                     std::pair<int, int> printable, std::pair<int, int> sheet, std::pair<int, int> offset,
                     double margins_mm = 0);

}  // namespace kestrel::printing
