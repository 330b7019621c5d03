// The logs window: the in-memory log buffer in a dark text view coloured by level, refreshed
// every 2 seconds while open, with copy and clear. One at a time, a child window of the settings
// window. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

class QCloseEvent;
class QLabel;
class QPlainTextEdit;
class QTimer;

namespace agent::ui {

inline constexpr int LOGS_REFRESH_MS = 2000;
inline constexpr int LOGS_WIDTH = 720;
inline constexpr int LOGS_HEIGHT = 520;

// The colour tag of one log line: "ERROR", "WARNING" or "DEBUG" for the first level whose
// marker, padded ("[ERROR   ]") or bare ("[ERROR]"), occurs anywhere in it, tested in that
// order; "INFO" otherwise.
std::string_view line_tag(std::string_view line);

// The footer's counter for the buffer's text: its line breaks plus one, then " linha(s)";
// "0 linha(s)" for an empty buffer.
QString line_count_text(std::string_view logs);

class LogsWindow : public QWidget {
public:
    // Where the window reads and clears the log lines; the process's log buffer by default.
    struct Source {
        std::function<std::string()> get_logs;
        std::function<void()> clear;
    };
    // For tests: reads from `source` instead (a default-constructed one restores the buffer).
    static void set_source(Source source);

    // Opens the logs window as a child window of `parent`, or raises, focuses and refreshes
    // the open one. Returns it.
    static LogsWindow* show(QWidget* parent);
    // The open window, or null (also after its parent took it along).
    static LogsWindow* instance() { return _instance; }

    // Rebuilds the view from the buffer (also the "Atualizar" button). Failures end it silently.
    void _refresh();
    // "Copiar Logs": the buffer's text to the clipboard, then the info box (or the error box).
    void _copy();
    // "Limpar": asks, then empties the buffer (not the log file) and refreshes.
    void _clear();
    // Forgets the instance and closes (and so destroys) the window.
    void _close();

    QPlainTextEdit* text_view() const { return _text; }
    QLabel* counter() const { return _count_lbl; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    explicit LogsWindow(QWidget* parent);
    void _build();
    void _schedule_refresh();

    static QPointer<LogsWindow> _instance;

    QPlainTextEdit* _text = nullptr;
    QLabel* _count_lbl = nullptr;
    QTimer* _timer = nullptr;
};

}  // namespace agent::ui
