// The pieces the agent's windows share: background fill and lookup, the rounded rectangle, cards,
// and the two painted buttons. GUI thread only.
#pragma once

#include "style.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <utility>

class QEnterEvent;
class QKeyEvent;
class QPainter;

namespace agent::ui {

// The background colour `widget` shows: that of the widget itself or, for a widget that paints
// no background of its own (a plain container), of the nearest ancestor that fills one. C_BG when
// `widget` is null or neither it nor any ancestor fills a background.
QString _safe_bg(const QWidget* widget);

// The 12 points of a rounded rectangle from (x1, y1) to (x2, y2) with corner radius `r`: for
// each corner the points r away on both sides, and the corner itself.
std::array<QPointF, 12> rr_points(qreal x1, qreal y1, qreal x2, qreal y2, qreal r = 6);

// The closed outline through those points drawn smoothed: from the middle of each edge to the
// middle of the next, a quadratic curve with the shared point as control. Points on one side give
// straight edges; each corner point bends its corner.
QPainterPath rr_path(qreal x1, qreal y1, qreal x2, qreal y2, qreal r = 6);

// Draws `rr_path` on `canvas`, filled with `fill` and outlined with `outline`; returns the path.
QPainterPath _rr(QPainter& canvas, qreal x1, qreal y1, qreal x2, qreal y2, qreal r = 6,
                 const QBrush& fill = Qt::NoBrush, const QPen& outline = Qt::NoPen);

// Fills the background of `w` with `hex`.
void fill(QWidget* w, std::string_view hex);

// A card: an outer frame in C_SHADOW and an inner frame in C_CARD that fills it but for 2 pixels
// at the right and at the bottom (a shadow offset 2 pixels right and down). The caller places the
// outer frame and builds the content in the inner one (which has no layout yet).
std::pair<QWidget*, QWidget*> _card_frames(QWidget* parent);

// A ring in C_PRIMARY around `target` while the target holds the keyboard focus and that focus
// came from the keyboard (Tab, Shift+Tab, a shortcut). Focus that came from the mouse or from the
// program shows no ring, so a window used with the mouse looks as it always did. The ring lies
// 1 to 3 pixels outside the target's edges, as a child of `host` (the target's parent unless
// given: a host whose margins leave room for it) raised over its siblings; it never takes the
// mouse or the focus. It belongs to the host and follows the target while it moves.
class FocusRing : public QWidget {
public:
    static constexpr int OUTSIDE = 3;  // pixels the ring reaches beyond the target

    explicit FocusRing(QWidget* target, QWidget* host = nullptr, int radius = 6);

    // True while the target's focus came from the keyboard (kept while its window is inactive).
    bool keyboard_focus() const { return _keyboard; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    QPointer<QWidget> _target;
    int _radius;
    bool _keyboard = false;
};

// A check button of the windows: the style's box and caption, without the style's own focus
// frame, reached with Tab (never focused by a click) and toggled with Space; a FocusRing shows
// where the keyboard is.
class CheckButton : public QCheckBox {
public:
    CheckButton(const QString& text, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// What both buttons share: a fixed w x h canvas on the parent's background, a hand pointer, the
// action run on release of the left button over it (a press dragged off the button and released
// elsewhere does nothing), and no pressed look. Tab reaches it (a click never focuses it); Space
// and Enter run the action while it holds the focus, and a FocusRing shows it.
class CanvasButton : public QAbstractButton {
public:
    using Command = std::function<void()>;

    QString text_value() const { return _text; }
    // True while the face shows the pointer over it (entered and not yet left or clicked).
    bool hover_look() const { return _hover; }
    QSize sizeHint() const override { return {_bw, _bh}; }

protected:
    CanvasButton(QWidget* parent, QString text, Command cmd, int w, int h, int r);

    struct Look {
        QColor face;
        QColor border;
        QColor caption;
    };
    virtual Look look() const = 0;
    virtual QFont caption_font() const = 0;
    // False while the button ignores the pointer (a disabled outline button).
    virtual bool reacts() const { return isEnabled(); }

    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void redraw_at_rest();

    QString _text;
    Command _cmd;
    int _bw;
    int _bh;
    int _br;
    bool _hover = false;

private:
    void on_release();
};

struct BtnOptions {
    CanvasButton::Command cmd{};
    QColor bg = color(C_PRIMARY);
    QColor hv = color(C_PRIMARY_DARK);
    QColor fg = color(C_WHITE);
    int w = 110;
    int h = 34;
    int r = 6;
    QFont font = ui::font(F_BTN_LG);
};

// The filled button: face `bg` at rest and `hv` under the pointer, caption in `fg`.
class Btn : public CanvasButton {
public:
    Btn(QWidget* parent, const QString& text, BtnOptions options = {});

protected:
    Look look() const override;
    QFont caption_font() const override { return _bfont; }

private:
    QColor _bg;
    QColor _hv;
    QColor _fg;
    QFont _bfont;
};

struct OBtnOptions {
    CanvasButton::Command cmd{};
    QColor color = ui::color(C_PRIMARY);
    int w = 110;
    int h = 32;
    int r = 6;
};

// The outline button: white face with border and caption in `color` at rest, filled with `color`
// and a white caption under the pointer, grey while disabled (and then deaf to the pointer).
class OBtn : public CanvasButton {
public:
    OBtn(QWidget* parent, const QString& text, OBtnOptions options = {});

    // Stores the caption and draws the button at rest (grey while disabled).
    void set_text(const QString& text);
    // Stores the flag, sets the hand (enabled) or arrow (disabled) pointer, draws it at rest.
    void set_enabled(bool enabled);
    bool enabled() const { return _enabled; }

protected:
    Look look() const override;
    QFont caption_font() const override { return ui::font(F_BTN_SM); }
    bool reacts() const override { return _enabled && isEnabled(); }
    void changeEvent(QEvent* event) override;

private:
    QColor _color;
    bool _enabled = true;
};

}  // namespace agent::ui
