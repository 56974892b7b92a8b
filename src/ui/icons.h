#pragma once
// The program icon, the tray icon that shows the server's state as a coloured badge, and small
// coloured dots. The pictures come from the assets folder of the program's base folder. GUI thread.
#include <QIcon>
#include <QPixmap>
#include <array>
#include <string_view>
#include <utility>

namespace kestrel::ui {

// The colour of each server state as the tray and the status window show it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> COLORS = {{
    {"running", "#22c55e"},
    {"busy", "#f59e0b"},
    {"error", "#ef4444"},
    {"stopped", "#9ca3af"},
}};
// The state's colour; the `stopped` colour for a name not in COLORS.
std::string_view state_color(std::string_view state);

// icon.ico when it exists, else icon.png.
QIcon app_icon();
// icon-256.png with the state's badge in its top-left corner: a white disc at (2, 2) of 116 pixels and
// the state's disc at (12, 12) of 96. Without the picture, the badge on a transparent square.
QIcon state_icon(std::string_view state);
QPixmap state_pixmap(std::string_view state);
// A disc of the state's colour filling a transparent size × size square.
QIcon dot(std::string_view state, int size = 12);
QPixmap dot_pixmap(std::string_view state, int size = 12);

}  // namespace kestrel::ui
