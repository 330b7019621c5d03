// The tray icon's image: the program's tray_icon.png resized with a Lanczos filter, or a drawn
// circle when there is none.
#pragma once

#include <QColor>
#include <QImage>

#include <filesystem>
#include <string_view>

namespace agent::ui {

inline constexpr std::string_view PRIMARY_COLOR = "#334398";
inline constexpr std::string_view OUTLINE_COLOR = "#1e293b";
inline constexpr int TRAY_ICON_SIZE = 64;
inline constexpr std::string_view TRAY_ICON_FILE = "tray_icon.png";

// A transparent 64 x 64 image with one circle in the box (4, 4)-(60, 60): filled with `fill`,
// outlined 2 pixels wide in OUTLINE_COLOR.
QImage _create_icon_image(const QColor& fill);

// `source` resampled to `width` x `height` with a Lanczos (a = 3) filter, on premultiplied
// alpha so transparent pixels do not darken the edges.
QImage lanczos_resize(const QImage& source, int width, int height);

// tray_icon.png from `folder`, else the drawn icon (a warning when the file cannot be read).
QImage _load_tray_icon(const std::filesystem::path& folder);

}  // namespace agent::ui
