#pragma once
// Paper sizes and page ranges as people write them, read the same way by every engine.
//
// No state; any thread.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::printing {

// A paper size such as "100x150mm", "57.5 × 40" (millimetres): (width, height); none otherwise.
std::optional<std::pair<double, double>> parse_size_mm(std::optional<std::string_view> paper);
// (first, last) page pairs, 1-based, in the order of the text; unusable pieces are skipped.
std::vector<std::pair<int, int>> parse_ranges(std::optional<std::string_view> pages);

}  // namespace kestrel::printing
