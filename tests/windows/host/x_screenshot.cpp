// Saves a window of the X display named by DISPLAY (or the whole screen) as a PNG file:
//   x_screenshot <file.png> [window id]
// The Wine end-to-end test renders its screenshots with it.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);
    const std::string id = argc > 2 ? argv[2] : "";
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen->grabWindow(id.empty() ? 0 : static_cast<WId>(std::stoull(id)));
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
