/*
 * Shows the log text in a single window that rewrites its whole view on a timer.
 * `LogsWindow::show` creates the window or brings back the open one; the constructor builds the
 * widgets, then starts a chain in which each refresh arms the next. `_refresh` and `_copy` both
 * read through `read_logs`, and `_clear` empties through `clear_logs`, so a replaced source
 * affects all three. Closing resets `_instance` and destroys the window, and its timer with it.
 */
#include "logs_window.h"

#include "base/log_buffer.h"
#include "message_box.h"
#include "style.h"
#include "widgets.h"
#include "window_frame.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

namespace agent::ui {

namespace {

constexpr std::string_view VIEW_BG = "#1e2a4a";
constexpr std::string_view VIEW_TEXT = "#e2e8f0";

struct Tag {
    std::string_view name;
    std::string_view colour;
};
// `_refresh` keeps one format per entry in this order and falls back to index 2, so INFO must stay
// third.
constexpr std::array<Tag, 4> TAGS{{
    {"ERROR", "#f87171"},
    {"WARNING", "#fbbf24"},
    {"INFO", "#86efac"},
    {"DEBUG", "#94a3b8"},
}};

struct Markers {
    std::string_view tag;
    std::string_view padded;
    std::string_view bare;
};
// Array order is precedence: a line holding both "[DEBUG]" and "[ERROR]" is tagged ERROR, wherever
// each one stands. INFO has no entry because it is the result when nothing matches.
constexpr std::array<Markers, 3> MARKERS{{
    {"ERROR", "[ERROR   ]", "[ERROR]"},
    {"WARNING", "[WARNING ]", "[WARNING]"},
    {"DEBUG", "[DEBUG   ]", "[DEBUG]"},
}};

// Built on first use and returned by reference, so `set_source` can assign to it. Empty functions
// mean the process's buffer.
LogsWindow::Source& source() {
    static LogsWindow::Source instance;
    return instance;
}

std::string read_logs() {
    return source().get_logs ? source().get_logs() : base::log_buffer().get_logs();
}

void clear_logs() {
    // Tested apart from `get_logs`: a source that sets just one of the two functions leaves the
    // other operation on the process's buffer.
    if (source().clear) {
        source().clear();
    } else {
        base::log_buffer().clear();
    }
}

}  // namespace

std::string_view line_tag(std::string_view line) {
    for (const Markers& m : MARKERS) {
        if (line.find(m.padded) != std::string_view::npos ||
            line.find(m.bare) != std::string_view::npos) {
            return m.tag;
        }
    }
    return "INFO";
}

QString line_count_text(std::string_view logs) {
    // "a\nb" has one break and gives 2. The empty case is split off because it would otherwise
    // count as 1.
    const auto lines = logs.empty() ? 0 : std::count(logs.begin(), logs.end(), '\n') + 1;
    return QString::number(lines) + QStringLiteral(" linha(s)");
}

QPointer<LogsWindow> LogsWindow::_instance;

void LogsWindow::set_source(Source source_) {
    source() = std::move(source_);
}

// While a window is open, `parent` is ignored and the window keeps the parent it was created with.
LogsWindow* LogsWindow::show(QWidget* parent) {
    if (LogsWindow* open = _instance) {
        // Drops just the minimized flag, so a maximized window comes back maximized.
        open->setWindowState(open->windowState() & ~Qt::WindowMinimized);
        // Qualified because the static `show` of this class hides QWidget's.
        open->QWidget::show();
        open->raise();
        open->activateWindow();
        // Brings the text up to date at once instead of at the next tick; the timer's countdown is
        // left as it is.
        open->_refresh();
        return open;
    }
    // A window destroyed with its parent has already left `_instance` (a guarded pointer).
    auto* window = new LogsWindow(parent);
    _instance = window;
    return window;
}

// Qt::Window keeps this a top-level window although it has a parent, which still destroys it along
// with itself. `_build` has to run before the first refresh, which writes to `_text` and
// `_count_lbl`.
LogsWindow::LogsWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Logs · Agente de Impressão"));
    fill(this, C_BG);
    _build();
    open_window(this, parent, LOGS_WIDTH, LOGS_HEIGHT);
    _timer = new QTimer(this);  // goes with the window, and so ends the refresh chain
    // Single shot, so the wait is counted from the end of a refresh and slow ones cannot pile up.
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, [this] { _schedule_refresh(); });
    _schedule_refresh();
}

void LogsWindow::_build() {
    QVBoxLayout* root = add_header(this, QStringLiteral("Logs do Sistema"),
                                   QStringLiteral("Histórico de eventos e erros do agente"));

    auto* body = new QWidget(this);
    fill(body, C_BG);
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(16, 12, 16, 12);
    auto [card_outer, card] = _card_frames(body);
    body_layout->addWidget(card_outer);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(1, 1, 1, 1);
    auto* dark = new QWidget(card);
    fill(dark, VIEW_BG);
    card_layout->addWidget(dark);
    auto* dark_layout = new QVBoxLayout(dark);
    dark_layout->setContentsMargins(0, 0, 0, 0);

    _text = new QPlainTextEdit(dark);
    _text->setReadOnly(true);
    // With undo on, the document would record the removal and reinsertion of the whole log at
    // every refresh.
    _text->setUndoRedoEnabled(false);
    _text->setLineWrapMode(QPlainTextEdit::NoWrap);
    _text->setWordWrapMode(QTextOption::NoWrap);
    _text->setFrameShape(QFrame::NoFrame);
    _text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Selectable with the mouse (and copied with Ctrl+C), with no insertion cursor of its own.
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _text->setFont(ui::font(F_MONO));
    QPalette pal = _text->palette();
    // All three groups are set so that the dark view keeps its colours when the window loses
    // focus.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, color(VIEW_BG));
        pal.setColor(group, QPalette::Text, color(VIEW_TEXT));
        pal.setColor(group, QPalette::Highlight, color(C_PRIMARY));
        pal.setColor(group, QPalette::HighlightedText, color(C_WHITE));
    }
    _text->setPalette(pal);
    _text->setAccessibleName(QStringLiteral("Logs do Sistema"));
    dark_layout->addWidget(_text);
    new FocusRing(_text, body, 0);
    root->addWidget(body, 1);

    const auto [footer, footer_layout] = add_footer(this, root);
    _count_lbl = label(footer, QString(), F_SUB, C_MUTED);
    footer_layout->addWidget(_count_lbl);
    // The stretch takes the spare width, leaving the counter at the left and the buttons at the
    // right.
    footer_layout->addStretch(1);
    footer_layout->addWidget(
        new OBtn(footer, QStringLiteral("Limpar"),
                 {.cmd = [this] { _clear(); }, .color = color(C_ERROR), .w = 80, .h = 34}));
    footer_layout->addWidget(
        new OBtn(footer, QStringLiteral("Atualizar"),
                 {.cmd = [this] { _refresh(); }, .color = color(C_MUTED), .w = 90, .h = 34}));
    footer_layout->addWidget(
        new Btn(footer, QStringLiteral("Copiar Logs"), {.cmd = [this] { _copy(); }}));
}

void LogsWindow::_schedule_refresh() {
    // Relies on `_refresh` swallowing its exceptions: one that escaped would skip the restart
    // below and end the automatic refreshes.
    _refresh();
    _timer->start(LOGS_REFRESH_MS);
}

void LogsWindow::_refresh() {
    try {
        // Read before the document is touched, so a failure here leaves the previous text on view.
        const std::string logs = read_logs();
        {
            QTextCursor cursor(_text->document());
            cursor.beginEditBlock();
            // One edit block, closed on every way out, so the view lays out once.
            struct EndEdit {
                QTextCursor& c;
                ~EndEdit() { c.endEditBlock(); }
            } end_edit{cursor};
            cursor.select(QTextCursor::Document);
            cursor.removeSelectedText();
            // Clears any colour carried over from the removed text, since the placeholder is
            // inserted without a format of its own and should take the palette's.
            cursor.setCharFormat(QTextCharFormat());
            if (logs.empty()) {
                cursor.insertText(QStringLiteral("Nenhum log registrado ainda."));
            } else {
                std::array<QTextCharFormat, TAGS.size()> formats;
                for (std::size_t i = 0; i < TAGS.size(); ++i) {
                    formats[i].setForeground(color(TAGS[i].colour));
                }
                const auto format_of = [&](std::string_view tag) -> const QTextCharFormat& {
                    for (std::size_t i = 0; i < TAGS.size(); ++i) {
                        if (TAGS[i].name == tag) {
                            return formats[i];
                        }
                    }
                    return formats[2];
                };
                // Views into `logs`, which must outlive the loop. For "a\nb" the first pass takes
                // "a" and leaves "b"; the second finds no break, takes the rest and stops.
                std::string_view rest = logs;
                while (true) {
                    const std::size_t end = rest.find('\n');
                    const std::string_view line = rest.substr(0, end);
                    cursor.insertText(
                        QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())),
                        format_of(line_tag(line)));
                    // Added after the last line too, so the document ends in an empty block.
                    cursor.insertBlock();
                    // Must come before the removal below: npos + 1 wraps to 0, which would remove
                    // nothing and repeat the last line forever.
                    if (end == std::string_view::npos) {
                        break;
                    }
                    rest.remove_prefix(end + 1);
                }
            }
        }
        // Runs after the edit block has closed, so the scroll bar's maximum already covers the new
        // lines. The placeholder needs no scrolling.
        if (!logs.empty()) {
            _text->moveCursor(QTextCursor::End);
            _text->ensureCursorVisible();
            // All the way down, and back to the left edge where the last line starts.
            _text->verticalScrollBar()->setValue(_text->verticalScrollBar()->maximum());
        }
        const QString count = line_count_text(logs);
        // The label starts empty, so the first refresh always sets it; later ones leave the texts
        // alone until the count changes.
        if (_count_lbl->text() != count) {
            _count_lbl->setText(count);
            // Read with the view too: a screen reader on the view tells how many lines it holds.
            _count_lbl->setAccessibleName(count);
            _text->setAccessibleDescription(count);
        }
    } catch (const std::exception&) {
        // The next refresh starts afresh.
    }
}

void LogsWindow::_copy() {
    try {
        // Reads the source again instead of the view, so the copy can hold lines newer than those
        // shown and never the placeholder text.
        const std::string logs = read_logs();
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr) {
            // Thrown so that a missing clipboard ends in the same error box as a failed read.
            throw std::runtime_error("área de transferência indisponível");
        }
        clipboard->clear();
        clipboard->setText(QString::fromUtf8(logs.data(), static_cast<qsizetype>(logs.size())));
    } catch (const std::exception& e) {
        message_box(this, BoxKind::error, QStringLiteral("Erro"),
                    QStringLiteral("Não foi possível copiar: ") + QString::fromUtf8(e.what()));
        return;
    }
    message_box(this, BoxKind::info, QStringLiteral("Logs"),
                QStringLiteral("Logs copiados para a área de transferência!"));
}

void LogsWindow::_clear() {
    if (!message_box(this, BoxKind::question, QStringLiteral("Limpar Logs"),
                     QStringLiteral("Deseja limpar todos os logs?"))) {
        return;
    }
    clear_logs();
    _refresh();
}

void LogsWindow::_close() {
    close();
}

void LogsWindow::closeEvent(QCloseEvent* event) {
    // Qt defers the deletion after a close, so the guarded pointer would still be set for a
    // moment; resetting it here makes a `show` in between open a new window instead of reviving
    // this one.
    if (_instance == this) {
        _instance = nullptr;
    }
    event->accept();  // destroyed on close (WA_DeleteOnClose)
}

}  // namespace agent::ui
