// The settings window's life: opening (or raising the open one), its icon, placing it on the
// screen, the status card's text and colour, the page's mouse-wheel scrolling and closing.
#include "config_window.h"

#include "config_window_parts.h"
#include "icon_image.h"
#include "logs_window.h"
#include "message_box.h"
#include "printing/printer_service.h"
#include "widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QImageReader>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace agent::ui {

QPointer<ConfigWindow> ConfigWindow::_instance;

ConfigWindow* ConfigWindow::show(const config::AgentConfig& current_config, SaveCallback on_save,
                                 TestPrintCallback on_test_print,
                                 TestConnectionCallback on_test_connection,
                                 const std::string& connection_status, ConfigWindowSystem system) {
    if (_instance && _instance->_window) {
        QWidget* w = _instance->_window;
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->show();
        w->raise();
        w->activateWindow();
        return _instance;
    }
    _instance = nullptr;
    auto* created =
        new ConfigWindow(current_config, std::move(on_save), std::move(on_test_print),
                         std::move(on_test_connection), connection_status, std::move(system));
    _instance = created;
    return created;
}

ConfigWindow::ConfigWindow(const config::AgentConfig& current_config, SaveCallback on_save,
                           TestPrintCallback on_test_print,
                           TestConnectionCallback on_test_connection,
                           const std::string& connection_status, ConfigWindowSystem system)
    : _on_save(std::move(on_save)),
      _on_test_print(std::move(on_test_print)),
      _on_test_connection(std::move(on_test_connection)),
      _config(current_config),
      _system(std::move(system)) {
    if (!_system.list_printers) {
        _system.list_printers = [] { return printing::printer_service().list_printers(); };
    }
    if (!_system.test_print) {
        _system.test_print = [](const std::string& p) {
            return printing::printer_service().test_print(p);
        };
    }
    if (!_system.open_logs) {
        _system.open_logs = [](QWidget* parent) { LogsWindow::show(parent); };
    }
    if (_system.image_dir.empty()) {
        _system.image_dir = _base_dir();
    }

    _window = new QWidget(nullptr, Qt::Window);
    setParent(_window);  // this object goes with its window
    _window->setWindowTitle(q(CONFIG_WINDOW_TITLE));
    _window->setMinimumWidth(CONFIG_WINDOW_WIDTH);
    _window->setMaximumWidth(CONFIG_WINDOW_WIDTH);
    fill(_window, C_BG);
    _window->installEventFilter(this);

    _apply_icon();

    auto* layout = new QVBoxLayout(_window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _build_header(_window);
    _build_status(_window, connection_status);
    _build_footer(_window);
    _build_scrollable_content(_window);

    _load();
    _chain_tab_order();
    // The first control has the focus when the window opens (Qt would pick the footer's first
    // button, which comes first in the order of creation).
    _env_combo->setFocus(Qt::OtherFocusReason);
    // Escape closes the window as its close button does.
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), _window), &QShortcut::activated,
                     this, [this] { _close(); });

    layout->activate();
    _scroll_inner->adjustSize();
    _bind_mousewheel();
    _place();
    _window->show();
    _window->raise();
    _window->activateWindow();
    // The images are resampled for the screen's pixel ratio; again when the window moves to
    // a screen with another one.
    if (QWindow* handle = _window->windowHandle()) {
        QObject::connect(handle, &QWindow::screenChanged, this, [this] { _apply_pixel_ratio(); });
    }
}

void ConfigWindow::_chain_tab_order() {
    // Reading order, header to footer; the footer is built before the page, so Qt's own order
    // (the order of creation) would put its buttons first.
    const std::vector<QWidget*> chain = tab_chain();
    for (std::size_t i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    }
}

std::vector<QWidget*> ConfigWindow::tab_chain() const {
    return {_env_combo,           _url_entry,      _token_entry,  _show_token,    _printer_combo,
            _refresh_btn,         _receipt_combo,  _auto_connect, _start_windows, _logs_btn,
            _test_connection_btn, _test_print_btn, _save_btn};
}

void ConfigWindow::_apply_icon() {
    for (std::string_view name : WINDOW_ICON_CANDIDATES) {
        const std::filesystem::path path = _system.image_dir / name;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            continue;
        }
        QImageReader reader(QString::fromStdString(path.string()));
        const QImage image = reader.read();
        if (image.isNull()) {
            config_window_log()->debug("Ícone da janela: {}", s(reader.errorString()));
            continue;
        }
        _icon_source = image.convertToFormat(QImage::Format_ARGB32);
        _icon_photo = lanczos_resize(_icon_source, 32, 32);
        _apply_icon_for(_window->devicePixelRatioF());
        return;
    }
}

void ConfigWindow::_apply_icon_for(qreal dpr) {
    if (_icon_source.isNull()) {
        return;
    }
    // 32 x 32 for a plain screen, and as many device pixels as 32 logical ones take on this one.
    QIcon icon;
    for (const int side : icon_sizes(32, dpr)) {
        icon.addPixmap(side == 32 ? QPixmap::fromImage(_icon_photo)
                                  : QPixmap::fromImage(lanczos_resize(_icon_source, side, side)));
    }
    _window->setWindowIcon(icon);
    QApplication::setWindowIcon(icon);  // later windows (the logs window) show it too
}

void ConfigWindow::_apply_pixel_ratio() {
    const qreal dpr = _window->devicePixelRatioF();
    _apply_icon_for(dpr);
    if (_logo != nullptr && !_logo_source.isNull()) {
        _logo_photo = lanczos_pixmap(_logo_source, _logo->width(), _logo->height(), dpr);
        _logo->setPixmap(_logo_photo);
    }
}

void ConfigWindow::_test_connection() {
    if (_on_test_connection) {
        _on_test_connection();
        message_box(_window, BoxKind::info, QStringLiteral("Testar Conexão"),
                    QStringLiteral("Tentando conectar ao servidor.\n"
                                   "O status acima será atualizado em instantes."));
    } else {
        message_box(_window, BoxKind::info, QStringLiteral("Conexão"),
                    QStringLiteral("Função não configurada."));
    }
}

void ConfigWindow::_open_logs() {
    _system.open_logs(_window);
}

void ConfigWindow::_close() {
    if (_instance == this) {
        _instance = nullptr;
    }
    _window->hide();
    _window->deleteLater();  // with it this object and any logs window opened from it
}

void ConfigWindow::update_status(const std::string& status) {
    if (_window != nullptr) {
        _render_status(status);
    }
}

void ConfigWindow::_render_status(const std::string& status) {
    std::string_view hex = STATUS_OTHER_COLOR;
    QString text = q(status);
    if (status == "connected") {
        hex = C_SUCCESS;
        text = QStringLiteral("Conectado");
    } else if (status == "disconnected") {
        hex = C_ERROR;
        text = QStringLiteral("Desconectado");
    } else if (status == "connecting") {
        hex = C_WARNING;
        text = QStringLiteral("Conectando...");
    }
    _dot->set_color(color(hex));
    const bool changed = _status_lbl->text() != text;
    _status_lbl->setText(text);
    QPalette pal = _status_lbl->palette();
    pal.setColor(QPalette::WindowText, color(hex));
    _status_lbl->setPalette(pal);
    if (changed) {
        // A screen reader hears the new status: the label's name (which announces a name
        // change) and its value change.
        _status_lbl->setAccessibleName(text);
        _status_lbl->setAccessibleDescription(QStringLiteral("status da conexão"));
        QAccessibleValueChangeEvent event(_status_lbl, text);
        QAccessible::updateAccessibility(&event);
    }
}

QColor ConfigWindow::status_color() const {
    return _dot->dot_color();
}

int ConfigWindow::_window_height(int ideal, int screen_height) {
    return std::max(420, std::min(ideal, screen_height - 80));
}

void ConfigWindow::_place() {
    const int ideal = _window->sizeHint().height() - _scroll_outer->sizeHint().height() +
                      _scroll_inner->sizeHint().height();
    QScreen* screen = _window->screen() ? _window->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const int height = _window_height(ideal, area.height());
    _window->resize(CONFIG_WINDOW_WIDTH, height);
    const auto half_down = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    _window->move(area.x() + half_down(area.width() - CONFIG_WINDOW_WIDTH),
                  area.y() + half_down(area.height() - height));
}

void ConfigWindow::_bind_mousewheel() {
    _scroll_outer->viewport()->installEventFilter(this);
    _recursive_bind(_scroll_inner);
}

void ConfigWindow::_recursive_bind(QWidget* widget) {
    widget->installEventFilter(this);
    for (QObject* child : widget->children()) {
        if (auto* w = qobject_cast<QWidget*>(child)) {
            _recursive_bind(w);
        }
    }
}

void ConfigWindow::_on_mousewheel(int delta) {
    const int units = _wheel_units(delta);
    if (units != 0) {
        QScrollBar* bar = _scroll_outer->verticalScrollBar();
        bar->setValue(bar->value() + units * bar->singleStep());
    }
}

bool ConfigWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && event->type() == QEvent::Close) {
        event->accept();
        _close();
        return true;
    }
    if (event->type() == QEvent::FocusIn && watched != _window) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
            // Tab into a part of the page scrolled out of sight: scroll it into view.
            if (auto* w = qobject_cast<QWidget*>(watched); w && _scroll_inner->isAncestorOf(w)) {
                _scroll_outer->ensureWidgetVisible(w, 0, 16);
            }
        }
    }
    if (watched != _window && event->type() == QEvent::Wheel) {
        _on_mousewheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
        return true;  // the page scrolls; drop-down lists keep their value
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace agent::ui
