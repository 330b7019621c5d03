// The tray icon's image: the program's tray_icon.png resized with a Lanczos filter, or a drawn
// circle when there is none.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <filesystem>
#include <string_view>
#include <vector>

namespace agent::ui {

inline constexpr std::string_view PRIMARY_COLOR = "#334398";
inline constexpr std::string_view OUTLINE_COLOR = "#1e293b";
inline constexpr int TRAY_ICON_SIZE = 64;
inline constexpr std::string_view TRAY_ICON_FILE = "tray_icon.png";

// A transparent 64 x 64 image with one circle in the box (4, 4)-(60, 60): filled with `fill`,
// outlined 2 pixels wide in OUTLINE_COLOR. With another `side`, the same drawing scaled to it.
QImage _create_icon_image(const QColor& fill, int side = TRAY_ICON_SIZE);

// `source` resampled to `width` x `height` with a Lanczos (a = 3) filter, on premultiplied
// alpha so transparent pixels do not darken the edges.
QImage lanczos_resize(const QImage& source, int width, int height);

// `source` for `width` x `height` logical pixels on a screen of `dpr` device pixels per logical
// pixel: resampled with `lanczos_resize` to round(width * dpr) x round(height * dpr) and marked
// with `dpr`, so Qt shows it at its logical size without scaling it again (which blurs it).
QPixmap lanczos_pixmap(const QImage& source, int width, int height, qreal dpr);

// The image sizes an icon of `side` logical pixels carries for a screen of `dpr`: `side` itself
// and, on a scaled screen, round(side * dpr).
std::vector<int> icon_sizes(int side, qreal dpr);

// tray_icon.png from `folder`, else the drawn icon (a warning when the file cannot be read).
QImage _load_tray_icon(const std::filesystem::path& folder);

// The tray's icon for a screen of `dpr`: the image of `_load_tray_icon` at 64 x 64 and at
// each size of `icon_sizes`, each resampled from the file (or drawn) at that size. The file is
// read once, and a damaged one warns once.
QIcon tray_icon(const std::filesystem::path& folder, qreal dpr);

}  // namespace agent::ui
