// The logs window on Qt's offscreen platform: level colours, the counter, one window at a time,
// the refresh chain's end, copy and clear with their boxes answered here.
#include "ui/logs_window.h"

#include "base/log_buffer.h"
#include "base/logging.h"
#include "support/process.h"
#include "ui/message_box.h"
#include "ui/translation.h"
#include "ui/widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace agent::ui {
namespace {

using namespace std::chrono_literals;

// --- the level of a line ---------------------------------------------------------------------

struct TagRow {
    const char* name;
    const char* line;
    const char* tag;
};

// GoogleTest finds this overload through the argument's namespace, so a failing row is reported by
// its name instead of as the raw bytes of three pointers.
void PrintTo(const TagRow& row, std::ostream* os) {
    *os << row.name;
}

class LineTag : public testing::TestWithParam<TagRow> {};

// The rows pin down a search over the whole line in a fixed order: ERROR, then WARNING, then
// DEBUG, with INFO as the fallback. Position does not count: "[WARNING ] x: veio [ERROR   ] antes"
// expects ERROR although the warning marker stands first.
TEST_P(LineTag, FirstMatchingLevelWins) {
    EXPECT_EQ(line_tag(GetParam().line), GetParam().tag);
}

// A marker is either bare or padded to eight characters inside the brackets, so "[ERROR  ]" with
// two blanks matches neither form and falls back to INFO. The last argument turns each row's name
// into part of the test's name, which is why names must be unique and hold letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Markers, LineTag,
    testing::Values(
        TagRow{"padded_error", "2024-05-01 10:00:00 [ERROR   ] printer_service: falhou", "ERROR"},
        TagRow{"bare_error", "2024-05-01 10:00:00,123 [ERROR] tray: falhou", "ERROR"},
        TagRow{"padded_warning", "10:00:00 [WARNING ] config: aviso", "WARNING"},
        TagRow{"bare_warning", "10:00:00 [WARNING] config: aviso", "WARNING"},
        TagRow{"padded_debug", "10:00:00 [DEBUG   ] config_window: Logo: x", "DEBUG"},
        TagRow{"bare_debug", "10:00:00 [DEBUG] config_window: Logo: x", "DEBUG"},
        TagRow{"info", "10:00:00 [INFO    ] websocket_client: Conectado", "INFO"},
        TagRow{"critical_has_no_colour_of_its_own", "10:00:00 [CRITICAL] x: fim", "INFO"},
        TagRow{"info_quoting_an_error_marker", "10:00:00 [INFO    ] x: resposta [ERROR] 42",
               "ERROR"},
        TagRow{"error_before_warning", "10:00:00 [WARNING ] x: veio [ERROR   ] antes", "ERROR"},
        TagRow{"warning_before_debug", "10:00:00 [DEBUG   ] x: [WARNING] dentro", "WARNING"},
        TagRow{"continuation_line", "    segunda linha do registro", "INFO"},
        TagRow{"two_blanks_are_no_marker", "[ERROR  ] quase", "INFO"},
        TagRow{"lower_case_is_no_marker", "[error] minúsculas", "INFO"},
        TagRow{"empty_line", "", "INFO"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- the window ------------------------------------------------------------------------------

struct Box {
    // Copied from the arguments of the request, so a test can still check a box after the call
    // that asked for it has returned.
    BoxKind kind;
    QString title;
    QString text;
};

// Feeds the window from plain fields instead of the real buffer. A test changes `logs`,
// `fail_reads` or `answer` between steps and then reads the counts and `boxes` to see what the
// window did with them.
class LogsWindowTest : public testing::Test {
protected:
    void SetUp() override {
        // The source is static to the window's class, so it has to be in place before show(),
        // which reads once while opening. Both functions capture the fixture, so TearDown must
        // replace them before the fixture goes.
        LogsWindow::set_source({[this] {
                                    // Counted before the throw, so a failed read counts as well.
                                    ++reads;
                                    if (fail_reads) {
                                        throw std::runtime_error("buffer indisponível");
                                    }
                                    return logs;
                                },
                                [this] {
                                    ++clears;
                                    logs.clear();
                                }});
        // Requests are recorded and answered at once with `answer`; no modal box opens, so no test
        // of this fixture blocks waiting for a click.
        set_box_answerer([this](BoxKind kind, const QString& title, const QString& text) {
            boxes.push_back({kind, title, text});
            return answer;
        });
        // Owned by the fixture. A test that deletes it early must set it to nullptr, or TearDown
        // would delete it a second time.
        parent = new QWidget();
    }
    void TearDown() override {
        delete parent;  // takes the logs window with it
        // Objects released with deleteLater() die only when this event is delivered. No event loop
        // runs between tests, so it is delivered here, for all receivers, before the next test
        // starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Both hooks outlive the fixture and still hold its `this`, so they are emptied last, once
        // the window that could call them is gone.
        set_box_answerer({});
        LogsWindow::set_source({});
    }

    // Text and colour of each line of the view (the last one is the empty line after the
    // final line break).
    std::vector<std::pair<QString, QColor>> view() const {
        // Needs an open window, since instance() is null without one.
        std::vector<std::pair<QString, QColor>> out;
        const QTextDocument* doc = LogsWindow::instance()->text_view()->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            QColor c;
            // An empty line has no fragment to ask for a format, so its colour stays the invalid
            // QColor that NONE also is.
            if (b.begin() != b.end()) {
                // Only the first fragment is looked at, which is enough as long as a line is
                // written in one colour.
                const QTextCharFormat f = b.begin().fragment().charFormat();
                // Without this property foreground() would give a default brush, whose colour is
                // black. The check keeps "no colour set" apart from a real black.
                c = f.hasProperty(QTextFormat::ForegroundBrush) ? f.foreground().color() : QColor();
            }
            out.emplace_back(b.text(), c);
        }
        return out;
    }
    QString counter() const { return LogsWindow::instance()->counter()->text(); }

    // Keeps the GUI loop turning for `d`.
    static void spin(std::chrono::milliseconds d) {
        // The steady clock keeps the wait right even if the system time is changed while it runs.
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // processEvents() leaves deferred deletions alone when no event loop is running, so
            // they are sent explicitly. Without this a closed window could linger through the
            // whole wait.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Gives up the processor between rounds instead of turning at full speed.
            std::this_thread::sleep_for(5ms);
        }
    }

    // What the source returns. A change here shows in the window only after its next refresh.
    std::string logs;
    int reads = 0;
    int clears = 0;
    bool fail_reads = false;
    // The reply to a question box: true for yes. The info and error boxes get it too.
    bool answer = true;
    std::vector<Box> boxes;
    QWidget* parent = nullptr;
};

// Expected for the tags ERROR, WARNING, INFO and DEBUG, in this order. NONE is a default, invalid
// QColor, which view() reports for text that has no colour of its own.
const QColor RED("#f87171"), AMBER("#fbbf24"), GREEN("#86efac"), GREY("#94a3b8"), NONE;

TEST_F(LogsWindowTest, OpensCentredAsAChildWindowOfItsParent) {
    LogsWindow* w = LogsWindow::show(parent);
    ASSERT_EQ(w, LogsWindow::instance());
    // A widget with a parent is normally embedded in it. Here the parent only gives ownership, and
    // the window keeps its own frame and position.
    EXPECT_TRUE(w->isWindow());
    EXPECT_EQ(w->parentWidget(), parent);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Logs · Agente de Impressão"));
    EXPECT_EQ(w->size(), QSize(720, 520));
    const QRect screen = w->screen()->geometry();
    // Centred on the screen's full geometry, with the screen's own origin added for screens that
    // do not start at 0. On an 800 by 800 screen at the origin this gives (40, 140).
    EXPECT_EQ(w->pos(), QPoint(screen.x() + (screen.width() - 720) / 2,
                               screen.y() + (screen.height() - 520) / 2));
    const QPlainTextEdit* text = w->text_view();
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // One refresh at opening, on an empty buffer.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(text->toPlainText(), QStringLiteral("Nenhum log registrado ainda."));
    EXPECT_EQ(view().at(0).second, NONE) << "the view's own text colour";
    EXPECT_EQ(counter(), QStringLiteral("0 linha(s)"));
}

TEST_F(LogsWindowTest, ColoursEachLineAndCountsLineBreaks) {
    // Six lines with five breaks between them. The view ends each line with a break, so it has six
    // breaks, which is the counter's number, and seven blocks, the last one empty. The traceback
    // line carries no marker and is therefore green: a colour is not carried over from the error
    // above it.
    logs =
        "10:00:00 [INFO    ] printer_agent: Iniciando\n"
        "10:00:01 [ERROR   ] printer_service: falhou\n"
        "Traceback da falha\n"
        "10:00:02 [WARNING ] config: aviso\n"
        "10:00:03 [DEBUG   ] config_window: Logo: x\n"
        "10:00:04 [CRITICAL] printer_agent: fim";
    LogsWindow::show(parent);
    const auto lines = view();
    const std::vector<std::pair<QString, QColor>> expected = {
        {"10:00:00 [INFO    ] printer_agent: Iniciando", GREEN},
        {"10:00:01 [ERROR   ] printer_service: falhou", RED},
        {"Traceback da falha", GREEN},
        {"10:00:02 [WARNING ] config: aviso", AMBER},
        {"10:00:03 [DEBUG   ] config_window: Logo: x", GREY},
        {"10:00:04 [CRITICAL] printer_agent: fim", GREEN},
        {"", NONE},
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(counter(), QStringLiteral("6 linha(s)"));
}

TEST_F(LogsWindowTest, AMultiLineRecordOfTheRealBufferCountsTwice) {
    // An empty source replaces the one from SetUp, and the window then reads the real log buffer.
    // It must happen before show(), which already reads.
    LogsWindow::set_source({});
    base::install_log_buffer();
    // This buffer lives outside the fixture, so records left by earlier code would add lines to
    // the view. It is cleared again at the end for the same reason.
    base::log_buffer().clear();
    base::logger(base::TRAY_LOGGER)->error("primeira linha\nsegunda [sem marcador]");
    base::logger(base::TRAY_LOGGER)->info("depois");
    LogsWindow::show(parent);
    const auto lines = view();
    // The error record holds one break and so fills two lines; with the info record that makes
    // three, plus the empty last one.
    ASSERT_EQ(lines.size(), 4u);
    // Only the end is compared, because the front of the line carries the time of the call.
    EXPECT_TRUE(lines[0].first.endsWith(QStringLiteral("[ERROR   ] tray: primeira linha")))
        << lines[0].first.toStdString();
    EXPECT_EQ(lines[0].second, RED);
    // The second half of the error record has no marker of its own, so it is coloured as INFO.
    EXPECT_EQ(lines[1], std::pair(QStringLiteral("segunda [sem marcador]"), GREEN));
    EXPECT_EQ(lines[2].second, GREEN);
    EXPECT_EQ(counter(), QStringLiteral("3 linha(s)"));
    base::log_buffer().clear();
}

TEST_F(LogsWindowTest, EachRefreshReplacesTheViewAndShowsItsEnd) {
    for (int i = 0; i < 1000; ++i) {
        logs += "10:00:00 [INFO    ] printer_agent: linha " + std::to_string(i) + "\n";
    }
    // Drops the last break, leaving 1000 lines with 999 breaks. The view adds its own final break,
    // hence 1000 in the counter and 1001 blocks below.
    logs.pop_back();
    LogsWindow* w = LogsWindow::show(parent);
    QScrollBar* bar = w->text_view()->verticalScrollBar();
    // Shows that the text is taller than the view. If the maximum were 0, the next check would
    // hold without any scrolling.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // Scrolls to the top and selects everything, so the refresh has a position and a selection to
    // replace.
    bar->setValue(0);
    w->text_view()->selectAll();
    w->_refresh();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_FALSE(w->text_view()->textCursor().hasSelection());
    EXPECT_EQ(w->text_view()->document()->blockCount(), 1001);
    EXPECT_EQ(counter(), QStringLiteral("1000 linha(s)"));

    // A failing read keeps what the view showed.
    fail_reads = true;
    // The exception must not leave the refresh, and no box may appear: a refresh that repeats on a
    // timer would otherwise keep asking for attention.
    w->_refresh();
    EXPECT_EQ(w->text_view()->document()->blockCount(), 1001);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(LogsWindowTest, ShowWhileOpenRaisesAndRefreshesTheSameWindow) {
    LogsWindow* first = LogsWindow::show(parent);
    logs = "10:00:00 [WARNING ] tray: novo";
    QWidget other;
    // The second parent is ignored. The window stays a child of `parent`, so it does not die with
    // `other` at the end of this test.
    LogsWindow* again = LogsWindow::show(&other);
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->parentWidget(), parent);
    // One read for opening and one for the second show().
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(view().at(0), std::pair(QStringLiteral("10:00:00 [WARNING ] tray: novo"), AMBER));
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Counts by type over all top-level widgets, which would also find a second window that
        // instance() does not know about.
        windows += dynamic_cast<LogsWindow*>(w) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(windows, 1);
}

TEST_F(LogsWindowTest, ShowOnAMinimisedWindowBringsItBack) {
    LogsWindow* first = LogsWindow::show(parent);
    first->showMinimized();
    // Makes sure the platform really minimised the window; otherwise the checks after show() would
    // prove nothing.
    ASSERT_TRUE(first->isMinimized());
    logs = "10:00:00 [INFO    ] tray: de volta";
    EXPECT_EQ(LogsWindow::show(parent), first);
    EXPECT_FALSE(first->isMinimized());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(counter(), QStringLiteral("1 linha(s)")) << "and refreshed";
}

TEST_F(LogsWindowTest, KeyboardAndScreenReader) {
    logs = "10:00:00 [INFO    ] tray: um\n10:00:01 [INFO    ] tray: dois";
    LogsWindow* w = LogsWindow::show(parent);
    // A focus widget exists only in an active window, and nobody clicks here to activate it.
    QApplication::setActiveWindow(w);
    // The target is looked up once, before the press, so the release reaches the same widget even
    // when the press moves the focus, as Tab does. That widget must therefore outlive the press,
    // also for Escape. A failed ASSERT leaves only this lambda, not the test.
    const auto key = [](int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QKeyEvent press(QEvent::KeyPress, k, modifiers);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, k, modifiers);
        QApplication::sendEvent(target, &release);
    };
    // Tab runs from the view over the footer's buttons, left to right.
    w->text_view()->setFocus(Qt::TabFocusReason);
    std::vector<QString> visited;
    for (int i = 0; i < 3; ++i) {
        key(Qt::Key_Tab);
        auto* b = dynamic_cast<CanvasButton*>(QApplication::focusWidget());
        // Any other widget in the tab order is noted as "?", so the comparison fails with a
        // readable list instead of a null pointer.
        visited.push_back(b != nullptr ? b->text_value() : QStringLiteral("?"));
    }
    EXPECT_EQ(visited, (std::vector<QString>{QStringLiteral("Limpar"), QStringLiteral("Atualizar"),
                                             QStringLiteral("Copiar Logs")}));
    // Three tabs have put the focus on "Copiar Logs", so Return copies and its info box is
    // recorded.
    key(Qt::Key_Return);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Logs"));
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    // Compared as a difference, since opening and copying have read the source already.
    const int before = reads;
    key(Qt::Key_Space);
    EXPECT_EQ(reads, before + 1) << "Space on Atualizar";

    // A screen reader reads the view with its line count, and the counter itself.
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(w->text_view());
    EXPECT_EQ(view->text(QAccessible::Name), QStringLiteral("Logs do Sistema"));
    EXPECT_EQ(view->text(QAccessible::Description), QStringLiteral("2 linha(s)"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(w->counter())->text(QAccessible::Name),
              QStringLiteral("2 linha(s)"));

    key(Qt::Key_Escape);
    // The instance is gone as soon as the key has been handled; the wait after it lets a deferred
    // deletion finish while the fixture still exists.
    EXPECT_EQ(LogsWindow::instance(), nullptr);
    spin(10ms);
}

TEST_F(LogsWindowTest, RefreshEveryTwoSecondsEndsWithTheWindowOrItsParent) {
    LogsWindow::show(parent);
    EXPECT_EQ(reads, 1);
    const auto started = std::chrono::steady_clock::now();
    // Only an upper limit. The loop ends with the second read, so a slow machine costs time rather
    // than a failure.
    const auto deadline = started + test::scaled(10s);
    while (reads < 2 && std::chrono::steady_clock::now() < deadline) {
        spin(20ms);
    }
    EXPECT_EQ(reads, 2) << "refreshed again";
    // The 100 ms of slack allow for a timer that fires early: a coarse Qt timer may be off by 5
    // percent, which is 100 ms of 2000.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms) << "not before 2000 ms";

    // The settings window closes and takes the logs window along.
    delete parent;
    parent = nullptr;
    EXPECT_EQ(LogsWindow::instance(), nullptr);

    // The next "Exibir Logs" opens a new one; closing it ends its refresh too.
    QWidget settings;
    LogsWindow* second = LogsWindow::show(&settings);
    // Two reads from the first window and one from opening this one.
    EXPECT_EQ(reads, 3);
    second->_close();
    EXPECT_EQ(LogsWindow::instance(), nullptr);
    // Longer than one interval of 2000 ms, so a timer left running by the closed window would have
    // raised the count.
    spin(2300ms);
    EXPECT_EQ(reads, 3);
    EXPECT_NE(LogsWindow::show(&settings), nullptr);
    EXPECT_EQ(reads, 4);
}

TEST_F(LogsWindowTest, CopyPutsTheBufferOnTheClipboard) {
    logs = "10:00:00 [INFO    ] tray: um\n10:00:01 [ERROR   ] tray: dois";
    LogsWindow* w = LogsWindow::show(parent);
    w->_copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(logs))
        << "the buffer's text, without the view's last line break";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::info);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Logs"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("Logs copiados para a área de transferência!"));

    // The view still shows the two old lines, yet the clipboard becomes empty: copying reads the
    // source again and takes neither the view's text nor its placeholder.
    logs.clear();
    w->_copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].kind, BoxKind::info);

    fail_reads = true;
    // Unlike a failed refresh, a failed copy was asked for by the user, so it is reported, with
    // the exception's text after the colon.
    w->_copy();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].kind, BoxKind::error);
    EXPECT_EQ(boxes[2].title, QStringLiteral("Erro"));
    EXPECT_EQ(boxes[2].text, QStringLiteral("Não foi possível copiar: buffer indisponível"));
}

TEST_F(LogsWindowTest, ClearAsksFirst) {
    logs = "10:00:00 [INFO    ] tray: um";
    LogsWindow* w = LogsWindow::show(parent);
    // With "no" as the answer the source's clear function is not called and the view stays as it
    // was.
    answer = false;
    w->_clear();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::question);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Limpar Logs"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("Deseja limpar todos os logs?"));
    EXPECT_EQ(clears, 0);
    EXPECT_EQ(counter(), QStringLiteral("1 linha(s)"));

    answer = true;
    w->_clear();
    EXPECT_EQ(clears, 1);
    // No events have been processed since _clear(), so the empty view comes from a refresh inside
    // it and not from the timer.
    EXPECT_EQ(w->text_view()->toPlainText(), QStringLiteral("Nenhum log registrado ainda."));
    EXPECT_EQ(counter(), QStringLiteral("0 linha(s)"));
}

// Qt's own texts are Portuguese too: the question "Limpar Logs" asks with "Sim" and "Não", and
// the view's context menu offers "Copiar", whatever the system's language.
TEST(QtTexts, TheQuestionAndTheContextMenuReadInPortuguese) {
    ASSERT_TRUE(load_qt_translation("/nonexistent"));  // Qt's own translations folder
    QStringList buttons;
    // message_box() blocks in its own event loop, so this must be queued beforehand; it then runs
    // inside that loop, once the box is the active modal widget.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* b : box->buttons()) {
            // Takes out the ampersand that marks the shortcut letter, which would otherwise be
            // part of the compared text.
            buttons << b->text().remove(QLatin1Char('&'));
        }
        if (const char* png = std::getenv("QT_TEXTS_PNG")) {
            box->grab().save(QString::fromUtf8(png));  // for a look by hand
        }
        // Ends the modal loop, so that message_box() returns false to the check below.
        box->button(QMessageBox::No)->click();
    });
    EXPECT_FALSE(message_box(nullptr, BoxKind::question, QStringLiteral("Limpar Logs"),
                             QStringLiteral("Deseja limpar todos os logs?")));
    // The order of a box's buttons depends on the platform's style, so they are compared sorted.
    buttons.sort();
    EXPECT_EQ(buttons.join(QLatin1Char(',')), QStringLiteral("Não,Sim"));

    QPlainTextEdit view;
    view.setReadOnly(true);
    // The caller owns the menu this function creates.
    std::unique_ptr<QMenu> menu(view.createStandardContextMenu());
    QStringList actions;
    for (QAction* a : menu->actions()) {
        if (!a->isSeparator()) {
            // The text may carry its shortcut after a tab: "&Copiar\tCtrl+C" is reduced to
            // "Copiar".
            actions << a->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0);
        }
    }
    EXPECT_TRUE(actions.contains(QStringLiteral("Copiar"))) << actions.join(", ").toStdString();
    EXPECT_TRUE(actions.contains(QStringLiteral("Selecionar tudo")))
        << actions.join(", ").toStdString();
}

TEST_F(LogsWindowTest, TheViewIsReadOnlyButCopiesItsSelection) {
    logs = "10:00:00 [INFO    ] tray: um";
    LogsWindow* w = LogsWindow::show(parent);
    QPlainTextEdit* view = w->text_view();
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    // Sent straight to the view, so neither an active window nor the focus is needed.
    QApplication::sendEvent(view, &typed);
    EXPECT_EQ(view->toPlainText(), QStringLiteral("10:00:00 [INFO    ] tray: um\n"));
    view->selectAll();
    // Text left by an earlier copy could otherwise satisfy the check below.
    QGuiApplication::clipboard()->clear();
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(view, &copy);
    // A selection of the whole view includes its final line break, which the "Copiar Logs" button
    // leaves out.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("10:00:00 [INFO    ] tray: um\n"));
}

TEST_F(LogsWindowTest, FooterButtonsActOnRelease) {
    LogsWindow* w = LogsWindow::show(parent);
    // Finds the button by its caption, presses and releases it, and returns its size. An unknown
    // caption gives an invalid size, so the comparison fails instead of passing over a missing
    // button.
    const auto click = [&](const QString& caption) {
        for (CanvasButton* b : w->findChildren<CanvasButton*>()) {
            if (b->text_value() == caption) {
                for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                    // The last button argument is the state after the event, so the left button is
                    // still held in the press and no longer in the release.
                    QMouseEvent e(type, QPointF(8, 8), b->mapToGlobal(QPointF(8, 8)),
                                  Qt::LeftButton,
                                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                  Qt::NoModifier);
                    QApplication::sendEvent(b, &e);
                }
                return b->size();
            }
        }
        return QSize();
    };
    EXPECT_EQ(click(QStringLiteral("Atualizar")), QSize(90, 34));
    // One read for opening and one for the click.
    EXPECT_EQ(reads, 2);
    answer = false;
    EXPECT_EQ(click(QStringLiteral("Limpar")), QSize(80, 34));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::question);
    EXPECT_EQ(click(QStringLiteral("Copiar Logs")), QSize(110, 34));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].kind, BoxKind::info);
}

}  // namespace
}  // namespace agent::ui
