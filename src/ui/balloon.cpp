#include "balloon.h"

#include "style.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>

#include <algorithm>

namespace agent::ui {

namespace {

constexpr int kIconSize = 18;
constexpr int kHideAfterMs = 10000;
constexpr int kGap = 4;  // between the balloon and the icon or the screen's edge

// The screen that shows `anchor`, or the primary screen; null without any screen.
QScreen* screen_for(const QRect& anchor) {
    QScreen* screen = anchor.isEmpty() ? nullptr : QGuiApplication::screenAt(anchor.center());
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

}  // namespace

bool draws_own_balloons(const QSystemTrayIcon& icon) {
    return QGuiApplication::platformName() == QLatin1String("xcb") && !icon.geometry().isEmpty();
}

Balloon::Balloon() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("balloon"));

    // One palette for the balloon's whole life: the style's drawing is cached by palette, and a
    // new palette per message would be a new cache entry per message.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color(C_CARD));
    palette.setColor(QPalette::WindowText, color(C_TEXT));
    setPalette(palette);

    icon_ = new QLabel(this);
    icon_->setPixmap(style()
                         ->standardIcon(QStyle::SP_MessageBoxInformation)
                         .pixmap(QSize(kIconSize, kIconSize)));
    icon_->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(ui::font(F_STATUS));

    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText);
    message_->setFont(ui::font(F_LABEL));
    message_->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(10, 8, 12, 10);
    layout->setHorizontalSpacing(8);
    layout->setVerticalSpacing(4);
    layout->addWidget(icon_, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(title_, 0, 1);
    layout->addWidget(message_, 1, 1);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    hide_timer_.setSingleShot(true);
    connect(&hide_timer_, &QTimer::timeout, this, &QWidget::hide);
}

void Balloon::show_message(const QString& title, const QString& message, const QRect& anchor) {
    title_->setText(title);
    title_->setVisible(!title.isEmpty());

    // Long messages wrap at a third of the screen's width.
    const QScreen* screen = screen_for(anchor);
    const int limit =
        screen != nullptr ? std::max(240, screen->availableGeometry().width() / 3) : 360;
    message_->setWordWrap(false);
    message_->setMinimumSize(0, 0);
    message_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    message_->setText(message);
    if (message_->sizeHint().width() > limit) {
        message_->setWordWrap(true);
        message_->setFixedSize(limit, message_->heightForWidth(limit));
    }
    adjustSize();
    place(anchor);
    show();
    raise();
    hide_timer_.start(kHideAfterMs);
}

QString Balloon::title() const {
    return title_->text();
}

QString Balloon::message() const {
    return message_->text();
}

void Balloon::place(const QRect& anchor) {
    const QScreen* screen = screen_for(anchor);
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const QSize size = this->size();
    QPoint at;
    if (anchor.isEmpty()) {
        at = QPoint(area.right() - size.width() - kGap, area.bottom() - size.height() - kGap);
    } else {
        // Under an icon in the upper half of the screen, above one in the lower half; the right
        // edges in line.
        const bool below = anchor.center().y() < screen->geometry().center().y();
        at.setX(anchor.right() - size.width());
        at.setY(below ? anchor.bottom() + kGap : anchor.top() - size.height() - kGap);
    }
    at.setX(std::clamp(at.x(), area.left() + kGap,
                       std::max(area.left() + kGap, area.right() - size.width() - kGap)));
    at.setY(std::clamp(at.y(), area.top() + kGap,
                       std::max(area.top() + kGap, area.bottom() - size.height() - kGap)));
    move(at);
}

void Balloon::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), color(C_CARD));
    painter.setPen(color(C_PRIMARY));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void Balloon::mousePressEvent(QMouseEvent* /*event*/) {
    hide_timer_.stop();
    hide();
}

}  // namespace agent::ui
