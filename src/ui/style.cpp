/*
 * Turns the palette strings and font specs into Qt colours and fonts, and finds the image folder
 * by probing for the image files themselves.
 */
#include "style.h"

#include "icon_image.h"
#include "system/program_path.h"

#include <QStringList>

#include <system_error>

namespace agent::ui {

QColor color(std::string_view hex) {
    return QColor(qstr(hex));
}

QString qstr(std::string_view text) {
    // The size is passed because a string_view need not end in a null.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QFont font(const FontSpec& face) {
    QStringList families{qstr(face.family)};
    QFont::StyleHint hint = QFont::SansSerif;
    if (face.family == "Clash Grotesk") {
        families << QStringLiteral("Inter Display") << QStringLiteral("Inter")
                 << QStringLiteral("Segoe UI") << QStringLiteral("DejaVu Sans");
    } else if (face.family == "Inter") {
        families << QStringLiteral("Segoe UI") << QStringLiteral("DejaVu Sans");
    } else if (face.family == "Consolas") {
        families << QStringLiteral("DejaVu Sans Mono") << QStringLiteral("Liberation Mono");
        hint = QFont::Monospace;
    }
    QFont f;
    f.setFamilies(families);
    f.setStyleHint(hint);
    f.setPointSize(face.points);
    f.setWeight(face.bold ? QFont::Bold : QFont::Normal);
    return f;
}

namespace {

bool holds_images(const std::filesystem::path& folder) {
    // With an error code, a folder that is missing or unreadable counts as holding no images
    // instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / LOGO_FILE, ec) ||
           std::filesystem::is_regular_file(folder / TRAY_ICON_FILE, ec);
}

}  // namespace

std::filesystem::path base_dir_for(const std::filesystem::path& exe_dir) {
    if (holds_images(exe_dir)) {
        return exe_dir;
    }
    // Resolved on the text alone: /usr/bin leads to a folder under /usr/share.
    const std::filesystem::path shared =
        (exe_dir / ".." / "share" / "quorvel-printer-agent").lexically_normal();
    if (holds_images(shared)) {
        return shared;
    }
    return exe_dir;
}

std::filesystem::path _base_dir() {
    std::filesystem::path exe_dir = system::executable_path().parent_path();
    // Without a known executable path the current folder takes its place.
    if (exe_dir.empty()) {
        std::error_code ec;
        exe_dir = std::filesystem::current_path(ec);
    }
    return base_dir_for(exe_dir);
}

}  // namespace agent::ui
