// The modal message boxes of the agent's windows, all through one place so tests can answer them.
// GUI thread only.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace agent::ui {

enum class BoxKind { info, warning, error, question };

// Shows a modal box owned by `owner` and waits for the user. A question answers true for
// "yes"; the other kinds answer true once closed.
bool message_box(QWidget* owner, BoxKind kind, const QString& title, const QString& text);

// For tests: while set, every box goes to `answer` instead of the screen and gets its answer.
using BoxAnswerer = std::function<bool(BoxKind, const QString& title, const QString& text)>;
void set_box_answerer(BoxAnswerer answer);

}  // namespace agent::ui
