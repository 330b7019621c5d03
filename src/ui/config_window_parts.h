// What the settings window's files share: its logger, text conversions, colours and the small
// widget helpers of its cards, and the status card's dot. Included by the config_window*.cpp
// files only.
#pragma once

#include "base/logging.h"
#include "style.h"
#include "widgets.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace agent::ui {

inline auto config_window_log() {
    return base::logger(base::CONFIG_WINDOW_LOGGER);
}

inline constexpr std::string_view STATUS_OTHER_COLOR = "#94a3b8";
inline constexpr std::string_view DEFAULT_ENVIRONMENT = "producao_br";
inline constexpr std::string_view ENVIRONMENT_FALLBACK_LABEL = "Produção Brasil";
inline constexpr std::string_view CUSTOM_FALLBACK_LABEL = "Personalizado";
inline constexpr std::string_view DEFAULT_RECEIPT_MODEL = "default";
inline constexpr std::string_view LOCKED_NOTE = "Definido pelo administrador";
inline constexpr int SCROLL_UNIT = 20;  // pixels per wheel unit

inline QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string s(const QString& text) {
    return text.toStdString();
}

inline QLabel* label(QWidget* parent, const QString& text, std::string_view hex,
                     const FontSpec& face) {
    auto* l = new QLabel(text, parent);
    l->setFont(font(face));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(q(hex)));
    return l;
}

inline QCheckBox* check_button(QWidget* parent, const QString& text, std::string_view hex,
                               const FontSpec& face) {
    auto* c = new CheckButton(text, parent);
    c->setFont(font(face));
    c->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background: %2; border: none; }")
                         .arg(q(hex), q(C_CARD)));
    c->setCursor(Qt::PointingHandCursor);
    return c;
}

inline QHBoxLayout* row(QWidget* card, int top, int bottom) {
    auto* r = new QWidget(card);
    auto* layout = new QHBoxLayout(r);
    layout->setContentsMargins(14, top, 14, bottom);
    layout->setSpacing(0);
    card->layout()->addWidget(r);
    return layout;
}

inline void add_space(QWidget* card, int pixels) {
    static_cast<QVBoxLayout*>(card->layout())->addSpacing(pixels);
}

// Runs `work` on the GUI thread, later; from any thread. The application object is never
// destroyed, so the call is safe even while the process is ending.
inline void post_to_gui(std::function<void()> work) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
}

// The status card's dot: a circle from (1, 1) to (9, 9) on a 10 x 10 canvas in C_CARD.
class StatusDot final : public QWidget {
public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
    void set_color(const QColor& c) {
        color_ = c;
        update();
    }
    QColor dot_color() const { return color_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), color(C_CARD));
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color_, 1));
        p.setBrush(color_);
        p.drawEllipse(QRectF(1.5, 1.5, 7, 7));
    }

private:
    QColor color_;
};

}  // namespace agent::ui
