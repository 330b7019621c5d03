/*
 * Builds a window in three calls that share one vertical layout. add_header creates that layout
 * and returns it, the window appends its body, and add_footer appends the line and the button bar
 * below, so the calls must come in this order. open_window comes last, as it sizes, places and
 * shows the result.
 */
#include "window_frame.h"

#include "widgets.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace agent::ui {

namespace {

constexpr std::string_view SUBTITLE = "#8ca0d0";

// Rounds towards minus infinity, as the placement on a screen smaller than the window needs.
int floor_half(int v) {
    // Plain division would round a negative half towards zero: -5 / 2 is -2, while this gives -((5
    // + 1) / 2) = -3.
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

}  // namespace

QLabel* label(QWidget* parent, const QString& text, const FontSpec& face, std::string_view fg) {
    auto* l = new QLabel(text, parent);
    l->setFont(font(face));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color(fg));
    l->setPalette(pal);
    return l;
}

QVBoxLayout* add_header(QWidget* window, const QString& title, const QString& subtitle) {
    auto* root = new QVBoxLayout(window);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* header = new QWidget(window);
    fill(header, C_PRIMARY);
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(20, 14, 20, 14);
    header_layout->setSpacing(0);
    header_layout->addWidget(label(header, title, F_HERO, C_WHITE));
    header_layout->addWidget(label(header, subtitle, F_SUB, SUBTITLE));
    root->addWidget(header);
    return root;
}

Footer add_footer(QWidget* window, QVBoxLayout* root) {
    auto* line = new QWidget(window);
    fill(line, C_BORDER);
    line->setFixedHeight(1);
    root->addWidget(line);
    auto* bar = new QWidget(window);
    fill(bar, C_CARD);
    // Buttons need `bar` as their parent: CanvasButton paints its corners with the first filled
    // background above it, here C_CARD.
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(6);
    root->addWidget(bar);
    return {bar, row};
}

void open_window(QWidget* window, QWidget* parent, int width, int height) {
    // Escape closes the window as its close button does.
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), window), &QShortcut::activated,
                     window, [window] { window->close(); });
    window->resize(width, height);
    const QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        // The origin is added because a second screen does not start at (0, 0): a 1920-pixel
        // screen at x = 1920 puts a 600-pixel window at 1920 + 660 = 2580.
        const QRect s = screen->geometry();
        window->move(s.x() + floor_half(s.width() - width),
                     s.y() + floor_half(s.height() - height));
    }
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace agent::ui
