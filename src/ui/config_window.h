// The settings window: one scrolling page of five cards that edits the agent's settings, with
// the live connection status above and the logs, reconnect, test-print and save buttons below.
// GUI thread only, but for the test print's own thread, which touches no widget.
#pragma once

#include "base/outcome.h"
#include "config/config.h"
#include "style.h"

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QScrollArea;
class QWidget;

namespace agent::ui {

class Btn;
class OBtn;
class StatusDot;

inline constexpr std::array<std::string_view, 2> WINDOW_ICON_CANDIDATES{"tray_icon.png",
                                                                        "logo.png"};
inline constexpr std::string_view CONFIG_WINDOW_TITLE = "Configurações · Agente de Impressão";
inline constexpr int CONFIG_WINDOW_WIDTH = 490;

// What the window asks of the rest of the program; tests replace the parts they fake.
struct ConfigWindowSystem {
    // The printer names; empty on any failure. Default: the process's spooler.
    std::function<std::vector<std::string>()> list_printers;
    // The test print used when the window has no test-print callback. Default: the process's
    // print pipeline.
    std::function<base::Outcome(const std::string&)> test_print;
    // Opens the logs window as a child of `parent` (or raises the open one). Default: the
    // program's logs window.
    std::function<void(QWidget* parent)> open_logs;
    // The folder of logo.png and tray_icon.png. Empty: `_base_dir()`.
    std::filesystem::path image_dir;
};

class ConfigWindow : public QObject {
public:
    using SaveCallback = std::function<void(const config::AgentConfig&)>;
    // Given the printer name; nothing means no result to show.
    using TestPrintCallback = std::function<std::optional<base::Outcome>(const std::string&)>;
    using TestConnectionCallback = std::function<void()>;

    // Opens the window, or brings the open one to the front with the keyboard focus (the
    // arguments are then not used). Returns the open window.
    static ConfigWindow* show(const config::AgentConfig& current_config, SaveCallback on_save,
                              TestPrintCallback on_test_print,
                              TestConnectionCallback on_test_connection,
                              const std::string& connection_status = "disconnected",
                              ConfigWindowSystem system = {});
    // The open window, or null.
    static ConfigWindow* instance() { return _instance.data(); }

    // Redraws the status card.
    void update_status(const std::string& status);

    // Label lookups: the first key whose label is `label`, else the fallback key.
    static std::string _label_to_key(const QString& label);
    static std::string _receipt_key_from_label(const QString& label);
    // The controls in the order Tab visits them: header to footer, as they read.
    std::vector<QWidget*> tab_chain() const;

    // max(420, min(ideal, screen height - 80)).
    static int _window_height(int ideal, int screen_height);
    // Scroll units for a wheel delta: -delta / 120, truncated toward zero.
    static int _wheel_units(int delta) { return -delta / 120; }

    // The buttons' actions and the window's operations (public for tests).
    void _save();
    void _test_print();
    void _test_connection();
    void _open_logs();
    void _refresh_printers();
    void _on_env_change();
    void _toggle_token();
    void _close();
    void _on_mousewheel(int delta);

    // For tests: what the window holds and shows.
    QWidget* window() const { return _window; }
    const config::AgentConfig& settings() const { return _config; }
    bool testing_print() const { return _testing_print; }
    // True while the printer list is being read.
    bool loading_printers() const { return _loading_printers; }
    QString env_text() const;
    QComboBox* env_combo() const { return _env_combo; }
    QLineEdit* url_entry() const { return _url_entry; }
    QLineEdit* token_entry() const { return _token_entry; }
    QCheckBox* show_token() const { return _show_token; }
    QComboBox* printer_combo() const { return _printer_combo; }
    QComboBox* receipt_combo() const { return _receipt_combo; }
    QCheckBox* auto_connect() const { return _auto_connect; }
    QCheckBox* start_windows() const { return _start_windows; }
    const std::vector<QLabel*>& lock_notes() const { return _lock_notes; }
    OBtn* test_print_button() const { return _test_print_btn; }
    QLabel* status_label() const { return _status_lbl; }
    QColor status_color() const;
    QScrollArea* scroll_area() const { return _scroll_outer; }
    QWidget* content() const { return _scroll_inner; }
    QWidget* footer() const { return _footer; }
    bool has_logo() const { return !_logo_photo.isNull(); }
    const QPixmap& logo_pixmap() const { return _logo_photo; }
    bool has_icon() const { return !_icon_photo.isNull(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ConfigWindow(const config::AgentConfig& current_config, SaveCallback on_save,
                 TestPrintCallback on_test_print, TestConnectionCallback on_test_connection,
                 const std::string& connection_status, ConfigWindowSystem system);

    void _apply_icon();
    void _apply_icon_for(qreal dpr);
    // Resamples the window icon and the logo for the pixel ratio of the window's screen.
    void _apply_pixel_ratio();
    void _chain_tab_order();
    void _fill_printers(const std::vector<std::string>& names);
    void _build_header(QWidget* parent);
    void _build_status(QWidget* parent, const std::string& connection_status);
    void _build_footer(QWidget* parent);
    void _build_scrollable_content(QWidget* parent);
    void _build_content(QWidget* parent);
    QWidget* _section_card(QWidget* parent, const QString& title);
    QComboBox* _combo_row(QWidget* card, const QString& label, bool editable);
    QLineEdit* _entry_row(QWidget* card, const QString& label);
    void _load();
    // The administrator's locked fields: read-only, each with its note.
    void _apply_locks();
    void _mark_locked(QWidget* field);
    bool _is_locked(std::string_view key) const;
    void _update_url_state();
    void _render_status(const std::string& status);
    void _bind_mousewheel();
    void _recursive_bind(QWidget* widget);
    void _place();
    void _restore_test_print_button();

    static QPointer<ConfigWindow> _instance;

    SaveCallback _on_save;
    TestPrintCallback _on_test_print;
    TestConnectionCallback _on_test_connection;
    config::AgentConfig _config;
    ConfigWindowSystem _system;
    QPixmap _logo_photo;
    QImage _logo_source;  // as read, for resampling on another screen
    QImage _icon_photo;   // 32 x 32
    QImage _icon_source;

    QWidget* _window = nullptr;
    StatusDot* _dot = nullptr;
    QLabel* _status_lbl = nullptr;
    QScrollArea* _scroll_outer = nullptr;
    QWidget* _scroll_inner = nullptr;
    QWidget* _footer = nullptr;
    QLabel* _logo = nullptr;
    OBtn* _logs_btn = nullptr;
    OBtn* _test_connection_btn = nullptr;
    OBtn* _test_print_btn = nullptr;
    Btn* _save_btn = nullptr;
    OBtn* _refresh_btn = nullptr;
    bool _testing_print = false;
    bool _loading_printers = false;

    QComboBox* _env_combo = nullptr;
    QString _env_fallback;  // shown while the environment is none of the list's labels
    QLineEdit* _url_entry = nullptr;
    QLineEdit* _token_entry = nullptr;
    QCheckBox* _show_token = nullptr;
    QComboBox* _printer_combo = nullptr;
    QComboBox* _receipt_combo = nullptr;
    QCheckBox* _auto_connect = nullptr;
    QCheckBox* _start_windows = nullptr;
    std::vector<std::string> _locked;  // keys the administrator's policy sets
    std::vector<QLabel*> _lock_notes;
};

}  // namespace agent::ui
