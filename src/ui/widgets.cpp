#include "widgets.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QWidget>

namespace agent::ui {

namespace {

// True when `w` paints a background of its own rather than letting its parent show through.
bool fills_background(const QWidget* w) {
    if (w->autoFillBackground()) {
        return true;
    }
    return w->isWindow() && !w->testAttribute(Qt::WA_TranslucentBackground) &&
           !w->testAttribute(Qt::WA_NoSystemBackground);
}

}  // namespace

void fill(QWidget* w, std::string_view hex) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, color(hex));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

QString _safe_bg(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (fills_background(w)) {
            const QColor c = w->palette().color(w->backgroundRole());
            return c.isValid() ? c.name() : qstr(C_BG);
        }
        if (w->isWindow()) {
            break;
        }
    }
    return qstr(C_BG);
}

std::array<QPointF, 12> rr_points(qreal x1, qreal y1, qreal x2, qreal y2, qreal r) {
    return {{
        {x1 + r, y1},
        {x2 - r, y1},
        {x2, y1},
        {x2, y1 + r},
        {x2, y2 - r},
        {x2, y2},
        {x2 - r, y2},
        {x1 + r, y2},
        {x1, y2},
        {x1, y2 - r},
        {x1, y1 + r},
        {x1, y1},
    }};
}

QPainterPath rr_path(qreal x1, qreal y1, qreal x2, qreal y2, qreal r) {
    const auto pts = rr_points(x1, y1, x2, y2, r);
    constexpr std::size_t n = pts.size();
    const auto mid = [&](std::size_t i) {
        const QPointF& a = pts[i % n];
        const QPointF& b = pts[(i + 1) % n];
        return (a + b) / 2.0;
    };
    // Segment k runs from the middle of edge (k-1, k) to the middle of edge (k, k+1) with
    // point k as control. Where the three are in line the curve is a straight line: runs of
    // those become one line, so the outline has no joins along a side.
    QPainterPath path;
    QPointF at = mid(n - 1);
    path.moveTo(at);
    bool straight_run = false;
    for (std::size_t k = 0; k < n; ++k) {
        const QPointF control = pts[k];
        const QPointF end = mid(k);
        const QPointF a = control - at;
        const QPointF b = end - control;
        if (qFuzzyIsNull(a.x() * b.y() - a.y() * b.x())) {
            straight_run = true;
        } else {
            if (straight_run) {
                path.lineTo(at);
                straight_run = false;
            }
            path.quadTo(control, end);
        }
        at = end;
    }
    if (straight_run) {
        path.lineTo(at);
    }
    path.closeSubpath();
    return path;
}

QPainterPath _rr(QPainter& canvas, qreal x1, qreal y1, qreal x2, qreal y2, qreal r,
                 const QBrush& fill, const QPen& outline) {
    QPainterPath path = rr_path(x1, y1, x2, y2, r);
    canvas.save();
    canvas.setBrush(fill);
    canvas.setPen(outline);
    canvas.drawPath(path);
    canvas.restore();
    return path;
}

std::pair<QWidget*, QWidget*> _card_frames(QWidget* parent) {
    auto* outer = new QWidget(parent);
    fill(outer, C_SHADOW);
    auto* layout = new QHBoxLayout(outer);
    layout->setContentsMargins(0, 0, 2, 2);
    layout->setSpacing(0);
    auto* inner = new QWidget(outer);
    fill(inner, C_CARD);
    layout->addWidget(inner);
    return {outer, inner};
}

// --- FocusRing -------------------------------------------------------------------------------

FocusRing::FocusRing(QWidget* target, QWidget* host, int radius)
    // Without a host or parent the ring lies on the target itself (clipped, so unseen) rather
    // than become a window of its own.
    : QWidget(host != nullptr                     ? host
              : target->parentWidget() != nullptr ? target->parentWidget()
                                                  : target),
      _target(target),
      _radius(radius) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    target->installEventFilter(this);
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _target) {
        return false;
    }
    switch (event->type()) {
        case QEvent::FocusIn:
            switch (static_cast<QFocusEvent*>(event)->reason()) {
                case Qt::TabFocusReason:
                case Qt::BacktabFocusReason:
                case Qt::ShortcutFocusReason:
                    _keyboard = true;
                    break;
                case Qt::ActiveWindowFocusReason:
                case Qt::PopupFocusReason:
                    break;  // back from another window: as it was before
                default:
                    _keyboard = false;
                    break;
            }
            follow();
            break;
        case QEvent::FocusOut: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
                _keyboard = false;
            }
            follow();
            break;
        }
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::EnabledChange:
            follow();
            break;
        default:
            break;
    }
    return false;
}

void FocusRing::follow() {
    QWidget* host = parentWidget();
    const bool on = _target != nullptr && host != nullptr && _keyboard && _target->hasFocus() &&
                    _target->isVisible();
    if (on) {
        // Through the screen: a layout may have moved the target into a child of the host.
        const QPoint at = host->mapFromGlobal(_target->mapToGlobal(QPoint(0, 0)));
        setGeometry(QRect(at, _target->size()).adjusted(-OUTSIDE, -OUTSIDE, OUTSIDE, OUTSIDE));
        raise();
        update();
    }
    setVisible(on);
}

void FocusRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A 2-pixel line over the 2nd and 3rd pixels beyond the target's edges; the 1st stays a gap.
    const QRectF ring = QRectF(rect()).adjusted(1.0, 1.0, -1.0, -1.0);
    p.setPen(QPen(color(C_PRIMARY), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(ring, _radius + 2, _radius + 2);
}

// --- CheckButton -----------------------------------------------------------------------------

CheckButton::CheckButton(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setFocusPolicy(Qt::TabFocus);
}

void CheckButton::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The focus is shown by the FocusRing, in the palette's colour, not by the style's frame.
    option.state &= ~QStyle::State_HasFocus;
    p.drawControl(QStyle::CE_CheckBox, option);
}

// --- CanvasButton ---------------------------------------------------------------------------

CanvasButton::CanvasButton(QWidget* parent, QString text, Command cmd, int w, int h, int r)
    : QAbstractButton(parent),
      _text(std::move(text)),
      _cmd(std::move(cmd)),
      _bw(w),
      _bh(h),
      _br(r) {
    setFixedSize(_bw, _bh);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);  // a click never takes the focus from a field
    QAbstractButton::setText(_text);
    connect(this, &QAbstractButton::clicked, this, [this] { on_release(); });
    new FocusRing(this, nullptr, _br);
}

void CanvasButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(_safe_bg(parentWidget())));
    const Look l = look();
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inward so the 1-pixel outline covers whole pixels.
    p.translate(0.5, 0.5);
    _rr(p, 1, 1, _bw - 1, _bh - 1, _br, l.face, QPen(l.border, 1));
    p.resetTransform();
    p.setFont(caption_font());
    p.setPen(l.caption);
    // The caption's line box is centred on (w / 2, h / 2), halves rounded down.
    const QPointF centre(_bw / 2, _bh / 2);
    const QRectF box(centre.x() - 1000, centre.y() - 1000, 2000, 2000);
    p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, _text);
}

void CanvasButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    if (reacts()) {
        _hover = true;
        update();
    }
}

void CanvasButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    if (reacts()) {
        redraw_at_rest();
    }
}

void CanvasButton::keyPressEvent(QKeyEvent* event) {
    // Space presses and releases the button through QAbstractButton; Enter acts at once.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        event->accept();
        if (!event->isAutoRepeat()) {
            on_release();
        }
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void CanvasButton::redraw_at_rest() {
    _hover = false;
    update();
}

void CanvasButton::on_release() {
    if (!reacts()) {
        return;
    }
    redraw_at_rest();
    if (_cmd) {
        // A copy: the action may destroy this button (closing its window).
        const Command cmd = _cmd;
        cmd();
    }
}

// --- Btn ----------------------------------------------------------------------------------------

Btn::Btn(QWidget* parent, const QString& text, BtnOptions options)
    : CanvasButton(parent, text, std::move(options.cmd), options.w, options.h, options.r),
      _bg(options.bg),
      _hv(options.hv),
      _fg(options.fg),
      _bfont(std::move(options.font)) {}

CanvasButton::Look Btn::look() const {
    const QColor face = _hover ? _hv : _bg;
    return {face, face, _fg};
}

// --- OBtn ---------------------------------------------------------------------------------------

OBtn::OBtn(QWidget* parent, const QString& text, OBtnOptions options)
    : CanvasButton(parent, text, std::move(options.cmd), options.w, options.h, options.r),
      _color(options.color) {}

CanvasButton::Look OBtn::look() const {
    if (!reacts()) {
        return {color(C_DISABLED_BG), color(C_DISABLED), color(C_DISABLED)};
    }
    if (_hover) {
        return {_color, _color, color(C_WHITE)};
    }
    return {color(C_WHITE), _color, _color};
}

void OBtn::set_text(const QString& text) {
    _text = text;
    QAbstractButton::setText(_text);
    redraw_at_rest();
}

void OBtn::set_enabled(bool enabled) {
    _enabled = enabled;
    setEnabled(enabled);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    redraw_at_rest();
}

void OBtn::changeEvent(QEvent* event) {
    CanvasButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // Enabled or disabled from outside (with its window, say): the same look and pointer.
        setCursor(reacts() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        redraw_at_rest();
    }
}

}  // namespace agent::ui
