// Renders the settings window in each connection status to PNG files, for a person to look at:
// config_window_render <output folder> <images folder>. Run it on a display (Xvfb) with
// QT_SCALE_FACTOR=1, or 1.5 or 2 to see a scaled screen (then the PNG files hold device pixels);
// the window icon and the tray's icon are saved as the screen gets them. Not a test and not
// installed.
#include "config/config.h"
#include "config/machine_settings.h"
#include "config/provisioned_token.h"
#include "ui/config_window.h"
#include "ui/icon_image.h"

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "uso: config_window_render <pasta de saída> <pasta das imagens>\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const std::filesystem::path images = argv[2];
    ::setenv("APPDATA", (out / "render-settings").c_str(), 1);
    QApplication app(argc, argv);
    using agent::ui::ConfigWindow;

    agent::config::AgentConfig settings = agent::config::DEFAULT_CONFIG();
    settings["environment"] = "custom";
    settings["server_url"] = "ws://192.168.0.10:8000/ws/printer";
    settings["printer_name"] = "EPSON TM-T20II";
    agent::config::set_auth_token(settings, "token-de-exemplo");

    agent::ui::ConfigWindowSystem system;
    system.list_printers = [] { return std::vector<std::string>{"EPSON TM-T20II", "Recibo"}; };
    system.image_dir = images;
    const auto grab = [&](ConfigWindow* w, const std::string& name) {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(10);
        }
        const std::filesystem::path file = out / ("config_window_" + name + ".png");
        w->window()->grab().save(QString::fromStdString(file.string()));
        std::cout << file.string() << " " << w->window()->width() << "x" << w->window()->height()
                  << "\n";
    };
    for (const std::string status : {"connected", "disconnected", "connecting", "reconectando"}) {
        ConfigWindow* w = ConfigWindow::show(settings, {}, {}, {}, status, system);
        grab(w, status);
        if (status == "connected") {
            w->scroll_area()->verticalScrollBar()->setValue(
                w->scroll_area()->verticalScrollBar()->maximum());
            grab(w, "connected_scrolled");
            w->_open_logs();  // the stand-in: a log line, nothing on screen
            w->window()->resize(490, 420);
            w->scroll_area()->verticalScrollBar()->setValue(0);
            grab(w, "connected_420");
        }
        w->_close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    agent::config::AgentConfig other = settings;
    other["environment"] = "marte";
    other["receipt_model"] = "thermal_classic";
    ConfigWindow* w = ConfigWindow::show(other, {}, {}, {}, "disconnected", system);
    w->url_entry()->setFocus();
    grab(w, "unknown_env_focus");

    w->_close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Fields that the administrator locks, and a token provisioned for the machine.
    const std::filesystem::path machine = out / "render-machine";
    std::filesystem::create_directories(machine);
    ::setenv(agent::config::MACHINE_DIR_ENV, machine.c_str(), 1);
    agent::config::_set_policy_dir(machine);
    {
        std::ofstream(machine / agent::config::POLICY_FILE_NAME)
            << R"({"environment": "homologacao", "printer_name": "EPSON TM-T20II",
                   "start_with_windows": false})";
        std::ofstream(agent::config::provisioned_token_path()) << "token-da-maquina";
    }
    w = ConfigWindow::show(agent::config::load_config(), {}, {}, {}, "connected", system);
    grab(w, "locked");
    w->scroll_area()->verticalScrollBar()->setValue(
        w->scroll_area()->verticalScrollBar()->maximum());
    grab(w, "locked_scrolled");
    w->_close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The server locked as an address of the administrator's: "Personalizado" and the URL, both
    // locked, each with its note.
    std::ofstream(machine / agent::config::POLICY_FILE_NAME)
        << R"({"server_url": "wss://impressao.clinica.example/ws/printer"})";
    w = ConfigWindow::show(agent::config::load_config(), {}, {}, {}, "connected", system);
    grab(w, "locked_server");

    const qreal dpr = QGuiApplication::primaryScreen()->devicePixelRatio();
    const auto save_icon = [&](const QIcon& icon, int side, const std::string& name) {
        const std::filesystem::path file = out / name;
        const QPixmap pixmap = icon.pixmap(QSize(side, side), dpr);
        pixmap.save(QString::fromStdString(file.string()));
        std::cout << file.string() << " " << pixmap.width() << "x" << pixmap.height() << "\n";
    };
    save_icon(w->window()->windowIcon(), 32, "window_icon.png");
    save_icon(agent::ui::tray_icon(images, dpr), agent::ui::TRAY_ICON_SIZE, "tray_icon.png");
    return 0;
}
