#include "config_window.h"

#include "base/logging.h"
#include "base/text.h"
#include "icon_image.h"
#include "logs_window.h"
#include "message_box.h"
#include "printing/printer_service.h"
#include "widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

namespace agent::ui {

namespace {

auto log() {
    return base::logger(base::CONFIG_WINDOW_LOGGER);
}

constexpr std::string_view STATUS_OTHER_COLOR = "#94a3b8";
constexpr std::string_view DEFAULT_ENVIRONMENT = "producao_br";
constexpr std::string_view ENVIRONMENT_FALLBACK_LABEL = "Produção Brasil";
constexpr std::string_view CUSTOM_FALLBACK_LABEL = "Personalizado";
constexpr std::string_view DEFAULT_RECEIPT_MODEL = "default";
constexpr int SCROLL_UNIT = 20;  // pixels per wheel unit

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string s(const QString& text) {
    return text.toStdString();
}

template <std::size_t N>
std::optional<std::string_view> label_of(const std::array<config::Entry, N>& table,
                                         std::string_view key) {
    for (const auto& [k, label] : table) {
        if (k == key) {
            return label;
        }
    }
    return std::nullopt;
}

template <std::size_t N>
std::string key_of(const std::array<config::Entry, N>& table, const QString& label,
                   std::string_view fallback) {
    for (const auto& [key, l] : table) {
        if (q(l) == label) {
            return std::string(key);
        }
    }
    return std::string(fallback);
}

// A text setting; `fallback` when absent or not a text.
std::string text_setting(const config::AgentConfig& map, const char* key,
                         std::string_view fallback) {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) {
        return std::string(fallback);
    }
    return it->get<std::string>();
}

// A flag setting, true when absent; a value that is not a boolean counts by its truth.
bool flag_setting(const config::AgentConfig& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return true;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    if (it->is_number()) {
        return it->get<double>() != 0.0;
    }
    if (it->is_string()) {
        return !it->get<std::string>().empty();
    }
    return !it->empty();
}

void fill(QWidget* widget, std::string_view hex) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, color(hex));
    widget->setPalette(pal);
    widget->setAutoFillBackground(true);
}

QLabel* label(QWidget* parent, const QString& text, std::string_view hex, const FontSpec& face) {
    auto* l = new QLabel(text, parent);
    l->setFont(font(face));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(q(hex)));
    return l;
}

QCheckBox* check_button(QWidget* parent, const QString& text, std::string_view hex,
                        const FontSpec& face) {
    auto* c = new QCheckBox(text, parent);
    c->setFont(font(face));
    c->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background: %2; border: none; }")
                         .arg(q(hex), q(C_CARD)));
    c->setCursor(Qt::PointingHandCursor);
    c->setFocusPolicy(Qt::NoFocus);
    return c;
}

QHBoxLayout* row(QWidget* card, int top, int bottom) {
    auto* r = new QWidget(card);
    auto* layout = new QHBoxLayout(r);
    layout->setContentsMargins(14, top, 14, bottom);
    layout->setSpacing(0);
    card->layout()->addWidget(r);
    return layout;
}

void add_space(QWidget* card, int pixels) {
    static_cast<QVBoxLayout*>(card->layout())->addSpacing(pixels);
}

// Runs `work` on the GUI thread, later; from any thread. The application object is never
// destroyed, so the call is safe even while the process is ending.
void post_to_gui(std::function<void()> work) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
}

// Paints the entry's border in C_PRIMARY while the entry has the keyboard focus.
class FocusBorder final : public QObject {
public:
    FocusBorder(QLineEdit* entry, QWidget* border) : QObject(entry), border_(border) {
        entry->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            fill(border_, C_PRIMARY);
        } else if (event->type() == QEvent::FocusOut) {
            fill(border_, C_BORDER);
        }
        return false;
    }

private:
    QWidget* border_;
};

}  // namespace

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

    layout->activate();
    _scroll_inner->adjustSize();
    _bind_mousewheel();
    _place();
    _window->show();
    _window->raise();
    _window->activateWindow();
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
            log()->debug("Ícone da janela: {}", s(reader.errorString()));
            continue;
        }
        _icon_photo = lanczos_resize(image.convertToFormat(QImage::Format_ARGB32), 32, 32);
        const QIcon icon(QPixmap::fromImage(_icon_photo));
        _window->setWindowIcon(icon);
        QApplication::setWindowIcon(icon);  // later windows (the logs window) show it too
        return;
    }
}

void ConfigWindow::_build_header(QWidget* parent) {
    auto* band = new QWidget(parent);
    fill(band, C_CARD);
    auto* layout = new QHBoxLayout(band);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->setSpacing(0);

    const std::filesystem::path path = _system.image_dir / LOGO_FILE;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        QImageReader reader(QString::fromStdString(path.string()));
        const QImage image = reader.read();
        if (image.isNull() || image.height() <= 0) {
            log()->debug("Logo: {}", s(reader.errorString()));
        } else {
            const int width = std::max(1, image.width() * 36 / image.height());
            _logo_photo = QPixmap::fromImage(
                lanczos_resize(image.convertToFormat(QImage::Format_ARGB32), width, 36));
            auto* logo = new QLabel(band);
            logo->setPixmap(_logo_photo);
            logo->setFixedSize(_logo_photo.size());
            layout->addWidget(logo, 0, Qt::AlignVCenter);
            layout->addSpacing(16);
        }
    }

    auto* titles = new QVBoxLayout();
    titles->setSpacing(0);
    titles->addWidget(label(band, QStringLiteral("Configurações"), C_PRIMARY, F_HERO));
    titles->addWidget(label(band, QStringLiteral("Agente de Impressão · Quorvel"), C_MUTED, F_SUB));
    layout->addLayout(titles);
    layout->setAlignment(titles, Qt::AlignVCenter);
    layout->addStretch(1);
    parent->layout()->addWidget(band);
}

void ConfigWindow::_build_status(QWidget* parent, const std::string& connection_status) {
    auto* wrap = new QWidget(parent);
    auto* wrap_layout = new QHBoxLayout(wrap);
    wrap_layout->setContentsMargins(16, 12, 16, 0);
    auto [outer, inner] = _card_frames(wrap);
    wrap_layout->addWidget(outer);

    auto* layout = new QHBoxLayout(inner);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(0);
    auto* dot_box = new QWidget(inner);
    auto* dot_layout = new QVBoxLayout(dot_box);
    dot_layout->setContentsMargins(0, 1, 0, 1);
    _dot = new StatusDot(dot_box);
    dot_layout->addWidget(_dot);
    layout->addWidget(dot_box, 0, Qt::AlignVCenter);
    layout->addSpacing(8);
    _status_lbl = new QLabel(inner);
    _status_lbl->setFont(font(F_STATUS));
    layout->addWidget(_status_lbl, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addWidget(label(inner, QStringLiteral("status da conexão"), C_MUTED, F_SUB), 0,
                      Qt::AlignVCenter);
    parent->layout()->addWidget(wrap);
    _render_status(connection_status);
}

void ConfigWindow::_build_footer(QWidget* parent) {
    auto* line = new QWidget(parent);
    fill(line, C_BORDER);
    line->setFixedHeight(1);
    parent->layout()->addWidget(line);

    _footer = new QWidget(parent);
    fill(_footer, C_CARD);
    auto* layout = new QHBoxLayout(_footer);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(0);
    layout->addWidget(new OBtn(_footer, QStringLiteral("Exibir Logs"),
                               {[this] { _open_logs(); }, color(C_MUTED), 90, 34}));
    layout->addStretch(1);
    layout->addWidget(new OBtn(_footer, QStringLiteral("Testar Conexão"),
                               {[this] { _test_connection(); }, color(C_PRIMARY), 116, 34}));
    layout->addSpacing(6);
    _test_print_btn = new OBtn(_footer, QStringLiteral("Testar Impressão"),
                               {[this] { _test_print(); }, color(C_PRIMARY), 122, 34});
    layout->addWidget(_test_print_btn);
    layout->addSpacing(6);
    BtnOptions save;
    save.cmd = [this] { _save(); };
    save.w = 82;
    layout->addWidget(new Btn(_footer, QStringLiteral("Salvar"), save));
    parent->layout()->addWidget(_footer);
}

void ConfigWindow::_build_scrollable_content(QWidget* parent) {
    _scroll_outer = new QScrollArea(parent);
    _scroll_outer->setFrameShape(QFrame::NoFrame);
    _scroll_outer->setWidgetResizable(true);
    _scroll_outer->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _scroll_outer->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll_outer->setFocusPolicy(Qt::NoFocus);
    fill(_scroll_outer, C_BG);
    fill(_scroll_outer->viewport(), C_BG);
    _scroll_outer->verticalScrollBar()->setSingleStep(SCROLL_UNIT);

    _scroll_inner = new QWidget();
    fill(_scroll_inner, C_BG);
    _build_content(_scroll_inner);
    _scroll_outer->setWidget(_scroll_inner);

    // Between the status card and the line above the footer: the rest of the height.
    auto* layout = static_cast<QVBoxLayout*>(parent->layout());
    layout->insertWidget(2, _scroll_outer, 1);
}

void ConfigWindow::_build_content(QWidget* parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(0);

    QWidget* server = _section_card(parent, QStringLiteral("SERVIDOR"));
    _env_combo = _combo_row(server, QStringLiteral("Ambiente"), false);
    for (const auto& [key, text] : config::ENVIRONMENT_LABELS) {
        _env_combo->addItem(q(text));
    }
    QObject::connect(_env_combo, &QComboBox::activated, this, [this] {
        _env_fallback.clear();
        _on_env_change();
    });
    _url_entry = _entry_row(server, QStringLiteral("URL do servidor"));
    add_space(server, 8);
    layout->addSpacing(10);

    QWidget* auth = _section_card(parent, QStringLiteral("AUTENTICAÇÃO"));
    _token_entry = _entry_row(auth, QStringLiteral("Token de acesso"));
    _token_entry->setEchoMode(QLineEdit::Password);
    _show_token = check_button(auth, QStringLiteral("Mostrar token"), C_MUTED, F_SUB);
    QHBoxLayout* token_row = row(auth, 4, 10);
    token_row->addStretch(1);
    token_row->addWidget(_show_token);
    QObject::connect(_show_token, &QCheckBox::toggled, this, [this] { _toggle_token(); });
    layout->addSpacing(10);

    QWidget* printer = _section_card(parent, QStringLiteral("IMPRESSORA"));
    _printer_combo = _combo_row(printer, QStringLiteral("Dispositivo"), true);
    QHBoxLayout* refresh_row = row(printer, 6, 10);
    refresh_row->addStretch(1);
    refresh_row->addWidget(new OBtn(printer, QStringLiteral("↺  Atualizar lista"),
                                    {[this] { _refresh_printers(); }, color(C_MUTED), 142, 26}));
    layout->addSpacing(10);

    QWidget* receipt = _section_card(parent, QStringLiteral("COMPROVANTE"));
    _receipt_combo = _combo_row(receipt, QStringLiteral("Modelo de layout"), false);
    for (const auto& [key, text] : config::RECEIPT_MODEL_LABELS) {
        _receipt_combo->addItem(q(text));
    }
    add_space(receipt, 8);
    layout->addSpacing(10);

    QWidget* options = _section_card(parent, QStringLiteral("OPÇÕES"));
    _auto_connect = check_button(options, QStringLiteral("Conectar automaticamente ao iniciar"),
                                 C_TEXT, F_LABEL);
    row(options, 8, 0)->addWidget(_auto_connect);
    _start_windows = check_button(options, QStringLiteral("Iniciar com o Windows automaticamente"),
                                  C_TEXT, F_LABEL);
    row(options, 8, 0)->addWidget(_start_windows);
    add_space(options, 10);

    layout->addStretch(1);
}

QWidget* ConfigWindow::_section_card(QWidget* parent, const QString& title) {
    auto [outer, inner] = _card_frames(parent);
    parent->layout()->addWidget(outer);
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* strip = new QWidget(inner);
    fill(strip, C_PRIMARY_LIGHT);
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(14, 6, 14, 6);
    strip_layout->addWidget(label(strip, title, C_PRIMARY, F_SECTION));
    strip_layout->addStretch(1);
    layout->addWidget(strip);
    return inner;
}

namespace {

QLabel* field_label(QWidget* parent, const QString& text) {
    QLabel* l = label(parent, text, C_MUTED, F_LABEL);
    l->setFixedWidth(QFontMetrics(l->font()).horizontalAdvance(QLatin1Char('0')) * 16);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

}  // namespace

QComboBox* ConfigWindow::_combo_row(QWidget* card, const QString& text, bool editable) {
    QHBoxLayout* layout = row(card, 10, 0);
    QWidget* r = layout->parentWidget();
    layout->addWidget(field_label(r, text));
    layout->addSpacing(8);
    auto* combo = new QComboBox(r);
    combo->setEditable(editable);
    combo->setFont(font(F_INPUT));
    combo->setMinimumContentsLength(26);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setFocusPolicy(Qt::StrongFocus);
    combo->setStyleSheet(QStringLiteral("QComboBox { background: #ffffff; color: %1; "
                                        "border: 1px solid %2; border-radius: 3px; "
                                        "padding: 4px 6px 4px 6px; }"
                                        "QComboBox:focus { border-color: %3; }"
                                        "QComboBox QAbstractItemView { "
                                        "selection-background-color: %3; "
                                        "selection-color: #ffffff; }")
                             .arg(q(C_TEXT), q(C_BORDER), q(C_PRIMARY)));
    layout->addWidget(combo, 1);
    return combo;
}

QLineEdit* ConfigWindow::_entry_row(QWidget* card, const QString& text) {
    QHBoxLayout* layout = row(card, 10, 0);
    QWidget* r = layout->parentWidget();
    layout->addWidget(field_label(r, text));
    layout->addSpacing(8);
    auto* border = new QWidget(r);
    fill(border, C_BORDER);
    auto* border_layout = new QHBoxLayout(border);
    border_layout->setContentsMargins(1, 1, 1, 1);
    auto* inner = new QWidget(border);
    fill(inner, C_INPUT_BG);
    border_layout->addWidget(inner);
    auto* inner_layout = new QHBoxLayout(inner);
    inner_layout->setContentsMargins(8, 5, 8, 5);
    auto* entry = new QLineEdit(inner);
    entry->setFrame(false);
    entry->setFont(font(F_INPUT));
    entry->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; "
                                        "selection-background-color: %3; "
                                        "selection-color: #ffffff; "
                                        "lineedit-password-character: 42; }"
                                        "QLineEdit:disabled { color: %4; }")
                             .arg(q(C_INPUT_BG), q(C_TEXT), q(C_PRIMARY), q(STATUS_OTHER_COLOR)));
    inner_layout->addWidget(entry);
    new FocusBorder(entry, border);
    layout->addWidget(border, 1);
    return entry;
}

void ConfigWindow::_load() {
    // 1. The environment, shown by its label; a key without one shows the fallback text.
    const std::string env = text_setting(_config, "environment", DEFAULT_ENVIRONMENT);
    if (const auto text = label_of(config::ENVIRONMENT_LABELS, env)) {
        _env_combo->setCurrentIndex(_env_combo->findText(q(*text)));
        _env_fallback.clear();
    } else {
        _env_fallback = q(ENVIRONMENT_FALLBACK_LABEL);
        _env_combo->setPlaceholderText(_env_fallback);
        _env_combo->setCurrentIndex(-1);
    }
    // 2-3. The URL, then its state (a table environment shows the table's URL).
    _url_entry->setText(q(text_setting(_config, "server_url", "")));
    _update_url_state();
    // 4. The token in the clear ("" when it cannot be read back).
    _token_entry->setText(q(config::get_auth_token(_config)));
    // 5-6. The printer list, then the saved printer over whatever the list preselected.
    _refresh_printers();
    const std::string printer = text_setting(_config, "printer_name", "");
    if (!printer.empty()) {
        _printer_combo->setEditText(q(printer));
    }
    // 7. The layout; an unknown key shows the default layout's label.
    const std::string model = text_setting(_config, "receipt_model", DEFAULT_RECEIPT_MODEL);
    const auto model_label = label_of(config::RECEIPT_MODEL_LABELS, model);
    _receipt_combo->setCurrentIndex(_receipt_combo->findText(
        q(model_label ? *model_label
                      : *label_of(config::RECEIPT_MODEL_LABELS, DEFAULT_RECEIPT_MODEL))));
    // 8. The options, on when absent.
    _auto_connect->setChecked(flag_setting(_config, "auto_connect"));
    _start_windows->setChecked(flag_setting(_config, "start_with_windows"));
}

QString ConfigWindow::env_text() const {
    return _env_combo->currentIndex() < 0 ? _env_fallback : _env_combo->currentText();
}

std::string ConfigWindow::_label_to_key(const QString& text) {
    return key_of(config::ENVIRONMENT_LABELS, text, DEFAULT_ENVIRONMENT);
}

std::string ConfigWindow::_receipt_key_from_label(const QString& text) {
    return key_of(config::RECEIPT_MODEL_LABELS, text, DEFAULT_RECEIPT_MODEL);
}

void ConfigWindow::_on_env_change() {
    _update_url_state();
}

void ConfigWindow::_update_url_state() {
    const QString custom =
        q(label_of(config::ENVIRONMENT_LABELS, "custom").value_or(CUSTOM_FALLBACK_LABEL));
    const QString text = env_text();
    const bool is_custom = text == custom;
    _url_entry->setEnabled(is_custom);
    if (!is_custom) {
        const std::string key = _label_to_key(text);
        for (const auto& [k, url] : config::ENVIRONMENTS) {
            if (k == key && !url.empty()) {
                _url_entry->setText(q(url));
            }
        }
    }
}

void ConfigWindow::_toggle_token() {
    _token_entry->setEchoMode(_show_token->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void ConfigWindow::_refresh_printers() {
    const std::vector<std::string> names = _system.list_printers();
    const QString kept = _printer_combo->currentText();
    _printer_combo->clear();
    for (const std::string& name : names) {
        _printer_combo->addItem(q(name));
    }
    if (!kept.isEmpty()) {
        _printer_combo->setEditText(kept);
    } else if (!names.empty()) {
        _printer_combo->setCurrentIndex(0);
    } else {
        _printer_combo->setEditText(QString());
    }
}

void ConfigWindow::_save() {
    const std::string key = _label_to_key(env_text());
    config::AgentConfig copy = _config;
    copy["environment"] = key;
    copy["server_url"] = base::trimmed(s(_url_entry->text()));
    copy["printer_name"] = base::trimmed(s(_printer_combo->currentText()));
    copy["auto_connect"] = _auto_connect->isChecked();
    copy["start_with_windows"] = _start_windows->isChecked();
    copy["receipt_model"] = _receipt_key_from_label(_receipt_combo->currentText());
    try {
        config::set_auth_token(copy, base::trimmed(s(_token_entry->text())));
        config::save_config(copy);
    } catch (const std::exception& e) {
        // Nothing was kept: the window's map and the agent's settings stay as they were.
        log()->error("Não foi possível salvar as configurações: {}", e.what());
        message_box(_window, BoxKind::error, QStringLiteral("Configurações"),
                    QStringLiteral("Não foi possível salvar as configurações: ") +
                        QString::fromUtf8(e.what()));
        return;
    }
    _config = std::move(copy);
    if (_on_save) {
        _on_save(_config);
    }
    message_box(_window, BoxKind::info, QStringLiteral("Configurações salvas"),
                QStringLiteral("As configurações foram salvas com sucesso!"));
}

void ConfigWindow::_test_print() {
    if (_testing_print) {
        return;
    }
    const std::string printer = base::trimmed(s(_printer_combo->currentText()));
    if (printer.empty()) {
        message_box(_window, BoxKind::warning, QStringLiteral("Impressão"),
                    QStringLiteral("Selecione uma impressora."));
        return;
    }
    _testing_print = true;
    _test_print_btn->set_text(QStringLiteral("Testando..."));
    _test_print_btn->set_enabled(false);

    // The thread gets copies only: the callback (or the pipeline's test print) and a guarded
    // pointer that only the GUI thread reads. What it has to show goes back as queued calls.
    TestPrintCallback run = _on_test_print;
    if (!run) {
        run = [test = _system.test_print](const std::string& p) -> std::optional<base::Outcome> {
            return test(p);
        };
    }
    QPointer<ConfigWindow> self(this);
    const auto work = [run = std::move(run), printer, self] {
        std::function<void()> report;
        try {
            if (const std::optional<base::Outcome> result = run(printer)) {
                report = [self, r = *result] {
                    if (self) {
                        message_box(self->_window, r.ok ? BoxKind::info : BoxKind::error,
                                    QStringLiteral("Impressão"), q(r.message));
                    }
                };
            }
        } catch (const std::exception& e) {
            report = [self, what = std::string(e.what())] {
                if (self) {
                    message_box(self->_window, BoxKind::error, QStringLiteral("Impressão"),
                                QStringLiteral("Erro: ") + q(what));
                }
            };
        } catch (...) {
            report = [self] {
                if (self) {
                    message_box(self->_window, BoxKind::error, QStringLiteral("Impressão"),
                                QStringLiteral("Erro: falha desconhecida"));
                }
            };
        }
        if (report) {
            post_to_gui(std::move(report));
        }
        post_to_gui([self] {
            if (self) {
                self->_restore_test_print_button();
            }
        });
    };
    try {
        std::thread(work).detach();  // never holds the process at exit
    } catch (const std::exception& e) {
        _restore_test_print_button();
        message_box(_window, BoxKind::error, QStringLiteral("Impressão"),
                    QStringLiteral("Erro: ") + QString::fromUtf8(e.what()));
    }
}

void ConfigWindow::_restore_test_print_button() {
    _testing_print = false;
    _test_print_btn->set_text(QStringLiteral("Testar Impressão"));
    _test_print_btn->set_enabled(true);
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
    _status_lbl->setText(text);
    QPalette pal = _status_lbl->palette();
    pal.setColor(QPalette::WindowText, color(hex));
    _status_lbl->setPalette(pal);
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
    if (watched != _window && event->type() == QEvent::Wheel) {
        _on_mousewheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
        return true;  // the page scrolls; drop-down lists keep their value
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace agent::ui
