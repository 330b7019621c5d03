// The agent's own notification balloon, for X system trays that leave balloons to the program.
//
// Qt draws a balloon of its own on such trays (XEmbed trays without a notification service): it
// builds a new widget, icon and palette for every message, and Qt's pixmap cache keeps what each
// one painted, about 3 kB a message. A desk whose printer fails all day would grow without end.
// This balloon is one widget made once and reused; a new message replaces the one on screen.
#pragma once

#include <QPixmap>
#include <QTimer>
#include <QWidget>

class QLabel;
class QSystemTrayIcon;

namespace agent::ui {

// Whether balloons for `icon` are drawn by the program: on X, when the icon sits in an XEmbed
// tray (Qt then knows its place on screen). A tray reached through the desktop's notification
// service (its geometry unknown to Qt) and the Windows notification area keep their native
// notifications.
bool draws_own_balloons(const QSystemTrayIcon& icon);

class Balloon : public QWidget {
public:
    Balloon();

    // Shows `title` and `message` (plain text, which may hold line ends) next to `anchor`, the
    // tray icon's place on screen, or in the corner of the screen's free area when `anchor` is
    // empty; hides after 10 s or on a click.
    void show_message(const QString& title, const QString& message, const QRect& anchor);

    QString title() const;
    QString message() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void place(const QRect& anchor);

    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QTimer hide_timer_;
};

}  // namespace agent::ui
