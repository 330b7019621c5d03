// The shared look of the agent's windows: palette, fonts, and where the program's images live.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <filesystem>
#include <string_view>

namespace agent::ui {

// Palette.
inline constexpr std::string_view C_PRIMARY = "#334398";
inline constexpr std::string_view C_PRIMARY_DARK = "#243080";
inline constexpr std::string_view C_PRIMARY_LIGHT = "#eaedfa";
inline constexpr std::string_view C_BG = "#f0f2f8";
inline constexpr std::string_view C_CARD = "#ffffff";
inline constexpr std::string_view C_SHADOW = "#c8d2e8";
inline constexpr std::string_view C_BORDER = "#dde3f0";
inline constexpr std::string_view C_INPUT_BG = "#f5f7fc";
inline constexpr std::string_view C_TEXT = "#1e2a4a";
inline constexpr std::string_view C_MUTED = "#6b7a99";
inline constexpr std::string_view C_SUCCESS = "#16a34a";
inline constexpr std::string_view C_ERROR = "#dc2626";
inline constexpr std::string_view C_WARNING = "#d97706";

// Colours of the buttons outside the palette.
inline constexpr std::string_view C_WHITE = "#ffffff";
inline constexpr std::string_view C_DISABLED = "#94a3b8";     // border and caption, disabled
inline constexpr std::string_view C_DISABLED_BG = "#f1f5f9";  // face, disabled

QColor color(std::string_view hex);
QString qstr(std::string_view text);

// A font asked for by family, size in points and weight.
struct FontSpec {
    std::string_view family;
    int points;
    bool bold;
};

inline constexpr FontSpec F_HERO{"Clash Grotesk", 15, true};
inline constexpr FontSpec F_SUB{"Inter", 8, false};
inline constexpr FontSpec F_SECTION{"Clash Grotesk", 9, true};
inline constexpr FontSpec F_LABEL{"Inter", 9, false};
inline constexpr FontSpec F_INPUT{"Inter", 10, false};
inline constexpr FontSpec F_STATUS{"Inter", 10, true};
inline constexpr FontSpec F_BTN_LG{"Inter", 10, true};
inline constexpr FontSpec F_BTN_SM{"Inter", 9, true};
// The logs window's text view.
inline constexpr FontSpec F_MONO{"Consolas", 9, false};

// The Qt font for `face`: its family first, then the stand-ins used where it is not installed.
// "Clash Grotesk" -> "Inter Display", "Inter", "Segoe UI", "DejaVu Sans";
// "Inter" -> "Segoe UI", "DejaVu Sans"; "Consolas" -> "DejaVu Sans Mono", any monospace.
// Debian's fonts-inter brings "Inter" and "Inter Display"; "DejaVu Sans" is on every Debian
// desktop; "Segoe UI" and "Consolas" come with Windows.
QFont font(const FontSpec& face);

// The header logo of the settings window; the tray's image is TRAY_ICON_FILE (icon_image.h).
inline constexpr std::string_view LOGO_FILE = "logo.png";

// The folder of the program's images for an executable in `exe_dir`: `exe_dir` itself when it
// holds logo.png or tray_icon.png (a build tree, a Windows installation), else
// <exe_dir>/../share/quorvel-printer-agent when that holds them (the installed Linux package), else
// `exe_dir`.
std::filesystem::path base_dir_for(const std::filesystem::path& exe_dir);

// The absolute path of the folder that holds the program's images (`base_dir_for` the running
// executable's folder).
std::filesystem::path _base_dir();

}  // namespace agent::ui
