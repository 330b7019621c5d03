// Building the settings window: the header with the logo, the status card, the footer's buttons
// and the scrolling page of five cards with their rows, in the window's look.
#include "config_window.h"
#include "config_window_parts.h"
#include "icon_image.h"
#include "widgets.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QImageReader>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace agent::ui {

namespace {

// Paints the entry's border in C_PRIMARY while the entry has the keyboard focus.
class FocusBorder final : public QObject {
public:
    // The entry is the filter's parent, so Qt deletes the two together and the caller need not
    // keep the pointer. The border is held as a bare pointer and has to live as long as the entry
    // gets focus events; in `_entry_row` it is an ancestor of the entry.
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
        // False passes the event on, so the entry still does its own focus handling, such as
        // showing the cursor.
        return false;
    }

private:
    QWidget* border_;
};

QLabel* field_label(QWidget* parent, const QString& text) {
    QLabel* l = label(parent, text, C_MUTED, F_LABEL);
    // Sixteen digit widths in the label's own font, so the fields of all rows start at the same x:
    // with a digit 7 pixels wide the column is 112. The font must be set before this, which
    // `label` does.
    l->setFixedWidth(QFontMetrics(l->font()).horizontalAdvance(QLatin1Char('0')) * 16);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

}  // namespace

// Needs `_window` to exist, for its pixel ratio, and `parent` to have a layout already. The logo
// is optional: without a readable file the band holds just the two titles.
void ConfigWindow::_build_header(QWidget* parent) {
    auto* band = new QWidget(parent);
    fill(band, C_CARD);
    auto* layout = new QHBoxLayout(band);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->setSpacing(0);

    const std::filesystem::path path = _system.image_dir / LOGO_FILE;
    // With an error code, a failed lookup comes back as false instead of an exception, and the
    // header is built without a logo.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        QImageReader reader(QString::fromStdString(path.string()));
        const QImage image = reader.read();
        if (image.isNull() || image.height() <= 0) {
            config_window_log()->debug("Logo: {}", s(reader.errorString()));
        } else {
            // Scales to 36 pixels high and keeps the proportions: a 200 x 80 image becomes 200 *
            // 36 / 80 = 90 wide. A 1 x 100 image would round down to 0, hence the minimum of 1.
            // The height check above rules out a division by zero.
            const int width = std::max(1, image.width() * 36 / image.height());
            _logo_source = image.convertToFormat(QImage::Format_ARGB32);
            _logo_photo = lanczos_pixmap(_logo_source, width, 36, _window->devicePixelRatioF());
            _logo = new QLabel(band);
            _logo->setPixmap(_logo_photo);
            // The size is in logical pixels, so a pixmap resampled for another screen's ratio does
            // not shift the titles.
            _logo->setFixedSize(width, 36);
            layout->addWidget(_logo, 0, Qt::AlignVCenter);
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

// Adds a single item to the parent's layout; `_build_scrollable_content` counts on that for its
// insert position.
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
    // Comes last because until now the dot has no colour and the label no text, and both must
    // exist before a status is drawn.
    _render_status(connection_status);
}

// Adds two items to the parent's layout, the one-pixel line and then the bar. The button actions
// capture a bare `this`, so the buttons must not be clicked once the ConfigWindow is gone.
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
    _logs_btn = new OBtn(_footer, QStringLiteral("Exibir Logs"),
                         {[this] { _open_logs(); }, color(C_MUTED), 90, 34});
    layout->addWidget(_logs_btn);
    // The stretch keeps the logs button at the left edge and pushes the other three to the right.
    layout->addStretch(1);
    _test_connection_btn = new OBtn(_footer, QStringLiteral("Testar Conexão"),
                                    {[this] { _test_connection(); }, color(C_PRIMARY), 116, 34});
    layout->addWidget(_test_connection_btn);
    layout->addSpacing(6);
    _test_print_btn = new OBtn(_footer, QStringLiteral("Testar Impressão"),
                               {[this] { _test_print(); }, color(C_PRIMARY), 122, 34});
    layout->addWidget(_test_print_btn);
    layout->addSpacing(6);
    BtnOptions save;
    save.cmd = [this] { _save(); };
    save.w = 82;
    _save_btn = new Btn(_footer, QStringLiteral("Salvar"), save);
    layout->addWidget(_save_btn);
    parent->layout()->addWidget(_footer);
}

void ConfigWindow::_build_scrollable_content(QWidget* parent) {
    _scroll_outer = new QScrollArea(parent);
    _scroll_outer->setFrameShape(QFrame::NoFrame);
    // The page follows the viewport's width, so the cards stretch with it instead of staying at
    // their size hint.
    _scroll_outer->setWidgetResizable(true);
    // A bar that is always present keeps the viewport's width the same whether or not the page
    // needs scrolling.
    _scroll_outer->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _scroll_outer->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll_outer->setFocusPolicy(Qt::NoFocus);
    fill(_scroll_outer, C_BG);
    fill(_scroll_outer->viewport(), C_BG);
    _scroll_outer->verticalScrollBar()->setSingleStep(SCROLL_UNIT);

    // Made without a parent: `setWidget` below takes ownership.
    _scroll_inner = new QWidget();
    fill(_scroll_inner, C_BG);
    _build_content(_scroll_inner);
    // Must follow `_build_content`: QScrollArea needs the widget's layout to be set first, or the
    // page does not show.
    _scroll_outer->setWidget(_scroll_inner);

    // Between the status card and the line above the footer: the rest of the height.
    auto* layout = static_cast<QVBoxLayout*>(parent->layout());
    // Index 2 counts the header as 0 and the status card as 1, so both must be in the layout by
    // now, and another item above would change the number. A footer added earlier is pushed down.
    layout->insertWidget(2, _scroll_outer, 1);
}

void ConfigWindow::_build_content(QWidget* parent) {
    // Set before the first `_section_card` call, which adds its card to the parent's layout.
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(0);

    QWidget* server = _section_card(parent, QStringLiteral("SERVIDOR"));
    _env_combo = _combo_row(server, QStringLiteral("Ambiente"), false);
    // An item carries only its label, not its key, so the key has to be found again from the text,
    // as `_label_to_key` does. Two entries with the same label could not be told apart.
    for (const auto& [key, text] : config::ENVIRONMENT_LABELS) {
        _env_combo->addItem(q(text));
    }
    // `activated` is emitted for a choice by the user, not when code sets the index, so filling
    // the combo does not run the handler.
    QObject::connect(_env_combo, &QComboBox::activated, this, [this] {
        // A listed label has now been picked, so the fallback text no longer applies. It is
        // cleared first so that the handler already sees the new state.
        _env_fallback.clear();
        _on_env_change();
    });
    _url_entry = _entry_row(server, QStringLiteral("URL do servidor"));
    // Entry and combo rows have no bottom margin, so the card adds the room below its last row
    // itself.
    add_space(server, 8);
    layout->addSpacing(10);

    QWidget* auth = _section_card(parent, QStringLiteral("AUTENTICAÇÃO"));
    _token_entry = _entry_row(auth, QStringLiteral("Token de acesso"));
    _token_entry->setEchoMode(QLineEdit::Password);
    _show_token = check_button(auth, QStringLiteral("Mostrar token"), C_MUTED, F_SUB);
    QHBoxLayout* token_row = row(auth, 4, 10);
    token_row->addStretch(1);
    // The box was created as a child of the card; adding it to this layout makes the row its
    // parent.
    token_row->addWidget(_show_token);
    new FocusRing(_show_token, nullptr, 3);
    // `toggled` is also emitted when code changes the box, so the handler runs then too.
    QObject::connect(_show_token, &QCheckBox::toggled, this, [this] { _toggle_token(); });
    layout->addSpacing(10);

    QWidget* printer = _section_card(parent, QStringLiteral("IMPRESSORA"));
    // Editable, so a printer name missing from the list can still be typed. No names are added at
    // this point.
    _printer_combo = _combo_row(printer, QStringLiteral("Dispositivo"), true);
    QHBoxLayout* refresh_row = row(printer, 6, 10);
    refresh_row->addStretch(1);
    _refresh_btn = new OBtn(printer, QStringLiteral("↺  Atualizar lista"),
                            {[this] { _refresh_printers(); }, color(C_MUTED), 142, 26});
    refresh_row->addWidget(_refresh_btn);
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
    // Hosted by the card: the rows have no room below for the ring.
    new FocusRing(_auto_connect, options, 3);
    _start_windows = check_button(options, QStringLiteral("Iniciar com o Windows automaticamente"),
                                  C_TEXT, F_LABEL);
    row(options, 8, 0)->addWidget(_start_windows);
    new FocusRing(_start_windows, options, 3);
    add_space(options, 10);

    // Takes up spare height when the viewport is taller than the page; otherwise the cards would
    // be spread apart.
    layout->addStretch(1);
}

// Returns the inner frame, not the outer one. Its vertical layout is what `row` appends to and
// what `add_space` casts to QVBoxLayout, so the layout type must stay.
QWidget* ConfigWindow::_section_card(QWidget* parent, const QString& title) {
    auto [outer, inner] = _card_frames(parent);
    parent->layout()->addWidget(outer);
    auto* layout = new QVBoxLayout(inner);
    // No margins here, so the title strip reaches the card's edges. The strip and the rows each
    // bring the same 14 pixels at the sides, which lines up their text.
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

QComboBox* ConfigWindow::_combo_row(QWidget* card, const QString& text, bool editable) {
    QHBoxLayout* layout = row(card, 10, 0);
    // `row` returns only the layout; the row widget, needed as parent for the label and the field,
    // is reached through it.
    QWidget* r = layout->parentWidget();
    QLabel* caption = field_label(r, text);
    layout->addWidget(caption);
    layout->addSpacing(8);
    auto* combo = new QComboBox(r);
    // For a screen reader: the label names the list (a relation on Linux, the name on Windows).
    caption->setBuddy(combo);
    combo->setEditable(editable);
    combo->setFont(font(F_INPUT));
    // Together with the policy on the next line, this bases the width on 26 characters rather than
    // on the longest item, so a long printer name does not widen the page.
    combo->setMinimumContentsLength(26);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Leaves out focus by wheel, which a combo box accepts by default, so scrolling the page over
    // a list does not move the keyboard focus to it.
    combo->setFocusPolicy(Qt::StrongFocus);
    combo->setAccessibleName(text);
    combo->setStyleSheet(
        QStringLiteral("QComboBox { background: #ffffff; color: %1; "
                       "border: 1px solid %2; border-radius: 3px; "
                       "padding: 4px 6px 4px 6px; }"
                       "QComboBox:focus { border-color: %3; }"
                       "QComboBox:disabled { color: %4; background: %5; }"
                       "QComboBox QAbstractItemView { "
                       "selection-background-color: %3; "
                       "selection-color: #ffffff; }")
            .arg(q(C_TEXT), q(C_BORDER), q(C_PRIMARY), q(STATUS_OTHER_COLOR), q(C_INPUT_BG)));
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
    // The border is no style sheet border but the outer widget's fill showing through this
    // one-pixel margin. That lets FocusBorder recolour it by filling one widget.
    border_layout->setContentsMargins(1, 1, 1, 1);
    auto* inner = new QWidget(border);
    fill(inner, C_INPUT_BG);
    border_layout->addWidget(inner);
    auto* inner_layout = new QHBoxLayout(inner);
    inner_layout->setContentsMargins(8, 5, 8, 5);
    auto* entry = new QLineEdit(inner);
    // The entry's own frame would otherwise appear inside the drawn border.
    entry->setFrame(false);
    entry->setFont(font(F_INPUT));
    entry->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; "
                                        "selection-background-color: %3; "
                                        "selection-color: #ffffff; "
                                        "lineedit-password-character: 42; }"
                                        "QLineEdit:disabled { color: %4; }")
                             .arg(q(C_INPUT_BG), q(C_TEXT), q(C_PRIMARY), q(STATUS_OTHER_COLOR)));
    inner_layout->addWidget(entry);
    entry->setAccessibleName(text);  // the label is not tied to the field for a screen reader
    new FocusBorder(entry, border);
    layout->addWidget(border, 1);
    return entry;
}

}  // namespace agent::ui
