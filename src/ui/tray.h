// The agent's icon in the notification area: tooltip with the connection and printer state, a
// menu with the four user commands, balloon notifications.
//
// Threads: `start` runs on the tray thread and returns after `stop`; menu actions run there one
// at a time. The Qt icon itself lives on the GUI thread; `set_status`, `set_printer_status`,
// `notify` and `stop` may be called from any thread and never wait.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSystemTrayIcon;

namespace agent::ui {

class Balloon;

// "connected" -> "Conectado", "disconnected" -> "Desconectado", "connecting" -> "Conectando...";
// any other text as it is.
std::string status_label(std::string_view status);
// "Status: " and the label.
std::string status_item_text(std::string_view status);
// "Impressão — <label>", plus " · impressora pronta|offline" when the printer name and its
// readiness are both known.
std::string tooltip_text(std::string_view status, std::optional<bool> printer_ready,
                         std::string_view printer_name);

class TrayIcon {
public:
    using Callback = std::function<void()>;

    TrayIcon(Callback on_open_config = {}, Callback on_reconnect = {}, Callback on_test_print = {},
             Callback on_exit = {});
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Creates the icon (on the GUI thread) and runs the menu actions on the calling thread until
    // `stop`. `image_folder` holds tray_icon.png (default: `_base_dir()`).
    void start(std::optional<std::filesystem::path> image_folder = std::nullopt);
    void stop();

    void set_status(std::string status);
    void set_printer_status(bool is_ready, std::string printer_name = {});
    void notify(std::string title, std::string message);

    // For tests: the current tooltip as last given to the icon, whether the icon exists, the Qt
    // icon itself and the agent's own balloon, if it drew one (GUI thread only).
    std::string tooltip() const;
    bool icon_exists() const;
    QSystemTrayIcon* qt_icon() const;
    Balloon* balloon() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace agent::ui
