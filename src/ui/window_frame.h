// The frame of the logs and diagnosis windows: a header band in C_PRIMARY with the window's title
// and a line under it, the window's own body, then a 1-pixel line in C_BORDER and a footer in
// C_CARD that holds its buttons; the window opens centred on the screen and Escape closes it.
// GUI thread only.
#pragma once

#include "style.h"

#include <string_view>

class QHBoxLayout;
class QLabel;
class QString;
class QVBoxLayout;
class QWidget;

namespace agent::ui {

// A label in `face` and the colour `fg`, on its parent's background.
QLabel* label(QWidget* parent, const QString& text, const FontSpec& face, std::string_view fg);

// Lays `window` (which has no layout yet) out top to bottom and puts the header band with
// `title` (F_HERO, white) and `subtitle` (F_SUB) in it. The window adds its body to the returned
// layout, then calls add_footer.
QVBoxLayout* add_header(QWidget* window, const QString& title, const QString& subtitle);

// The footer below the body: its bar (the parent of its buttons) and the bar's row, 16 pixels in
// from the sides and 12 from the top and bottom, 6 between the buttons.
struct Footer {
    QWidget* bar;
    QHBoxLayout* row;
};
Footer add_footer(QWidget* window, QVBoxLayout* root);

// Sizes `window` to `width` x `height`, centres it on the screen of `parent` (the primary screen
// without one), shows, raises and activates it; Escape then closes it.
void open_window(QWidget* window, QWidget* parent, int width, int height);

}  // namespace agent::ui
