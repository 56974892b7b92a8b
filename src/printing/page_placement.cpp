#include "printing/page_placement.h"

#include <algorithm>

namespace kestrel::printing {

Placement place_page(double page_w_pt, double page_h_pt, std::string_view scale, double dpi_x, double dpi_y,
                     std::pair<int, int> printable, std::pair<int, int> /*sheet*/, std::pair<int, int> offset,
                     double margins_mm) {
    const double W = page_w_pt / 72 * dpi_x;
    const double H = page_h_pt / 72 * dpi_y;
    auto whole = [](double v) { return static_cast<int>(v); };  // truncation toward zero
    if (scale == "none") return {whole(-offset.first), whole(-offset.second), whole(W), whole(H)};

    const double mx = margins_mm / 25.4 * dpi_x;
    const double my = margins_mm / 25.4 * dpi_y;
    const double A = std::max(printable.first - 2 * mx, 1.0);
    const double B = std::max(printable.second - 2 * my, 1.0);
    // A page of zero width or height gives no limit in that direction (and never a division by zero).
    const bool has_w = W > 0, has_h = H > 0;
    double s = 1;
    if (has_w && has_h)
        s = scale == "fill" ? std::max(A / W, B / H) : std::min(A / W, B / H);
    else if (has_w)
        s = A / W;
    else if (has_h)
        s = B / H;
    if (scale == "shrink") s = std::min(s, 1.0);
    return {whole(mx + (A - W * s) / 2), whole(my + (B - H * s) / 2), whole(W * s), whole(H * s)};
}

}  // namespace kestrel::printing
