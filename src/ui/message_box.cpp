/*
 * Shows Qt's standard box and returns the user's answer, or hands the question to the answerer
 * when one is set; `owner` and the screen then play no part.
 */
#include "message_box.h"

#include <QMessageBox>

namespace agent::ui {

namespace {

BoxAnswerer& answerer() {
    static BoxAnswerer instance;
    return instance;
}

}  // namespace

void set_box_answerer(BoxAnswerer answer) {
    // An empty function brings the real boxes back, since `message_box` tests the answerer at each
    // call.
    answerer() = std::move(answer);
}

bool message_box(QWidget* owner, BoxKind kind, const QString& title, const QString& text) {
    if (answerer()) {
        return answerer()(kind, title, text);
    }
    switch (kind) {
        case BoxKind::info:
            QMessageBox::information(owner, title, text);
            return true;
        case BoxKind::warning:
            QMessageBox::warning(owner, title, text);
            return true;
        case BoxKind::error:
            QMessageBox::critical(owner, title, text);
            return true;
        case BoxKind::question:
            // Anything but "yes" is false, Escape included.
            return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No) ==
                   QMessageBox::Yes;
    }
    return false;
}

}  // namespace agent::ui
