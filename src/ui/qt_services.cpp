/*
 * Supplies the agent's GUI loop, tray and settings window from Qt objects. `make_qt_services` has
 * to run first, on the thread that is to be the GUI thread, because it creates the QApplication
 * there. The GUI loop starts only with the dispatcher's `run`; work and quit requests posted
 * earlier wait in Qt's event queue until then. The tray and window classes mostly adapt one
 * interface to another, while `no_display` judges from the environment alone whether there is a
 * screen.
 */
#include "qt_services.h"

#include "base/logging.h"
#include "config_window.h"
#include "style.h"
#include "translation.h"
#include "tray.h"
#ifdef _WIN32
#include "session_end.h"
#endif

#include <QApplication>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

#include <cstdlib>

namespace agent::ui {

namespace {

class QtGuiDispatcher final : public orchestrator::GuiDispatcher {
public:
    // The root belongs to the thread that builds the dispatcher, and posted work runs on that
    // thread, so `make_gui` has to be called on the GUI thread.
    QtGuiDispatcher() : root_(new QObject()) {}  // the hidden GUI root; never shown
    ~QtGuiDispatcher() override = default;

    void post(std::function<void()> work) override {
        // Queued even when the caller is the GUI thread, so `work` never runs inside `post`. Work
        // still pending when the root is destroyed is dropped by Qt.
        QMetaObject::invokeMethod(root_.get(), std::move(work), Qt::QueuedConnection);
    }
    void run() override { QApplication::exec(); }
    void quit() override {
        // Queued so that a quit asked for before `run` is not lost: a direct call does nothing
        // while no loop runs, but a queued one is delivered as soon as the loop starts.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }

private:
    std::unique_ptr<QObject> root_;
};

class QtTray final : public orchestrator::TrayPort {
public:
    // TrayIcon takes four callbacks of one type, so the compiler would not notice a changed order:
    // open, reconnect, test print, exit.
    explicit QtTray(orchestrator::TrayCallbacks callbacks)
        : icon_(std::move(callbacks.on_open_config), std::move(callbacks.on_reconnect),
                std::move(callbacks.on_test_print), std::move(callbacks.on_exit)) {}
    // Blocks its caller until `stop`, so it needs a thread other than the GUI's, which must stay
    // free to create the icon.
    void start() override { icon_.start(); }
    void stop() override { icon_.stop(); }
    void set_status(const std::string& status) override { icon_.set_status(status); }
    void set_printer_status(bool ready, const std::string& name) override {
        icon_.set_printer_status(ready, name);
    }
    void notify(const std::string& title, const std::string& message) override {
        icon_.notify(title, message);
    }

private:
    TrayIcon icon_;
};

// Opens the settings window on the GUI thread. Without a display (Qt's offscreen or minimal
// platform) no window can be seen: the request is only logged.
class QtConfigWindowOpener final : public orchestrator::ConfigWindowOpener {
public:
    QtConfigWindowOpener() = default;
    ~QtConfigWindowOpener() override {
        // The agent is going: its callbacks go with the window.
        ConfigWindow* window = ConfigWindow::instance();
        // A widget may be deleted only on its own thread. `window()` is the top-level widget, so
        // whatever encloses the ConfigWindow goes with it.
        if (window != nullptr && QThread::currentThread() == window->thread()) {
            delete window->window();
        }
    }

    void show(const config::AgentConfig& current, const std::string& status,
              std::function<void(config::AgentConfig)> on_save,
              std::function<base::Outcome(std::string)> on_test_print,
              std::function<void()> on_test_connection) override {
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
            base::logger(base::AGENT_LOGGER)->info("Pedido para abrir as configurações recebido");
            return;
        }
        // An empty callback stays empty. Wrapped in a lambda it would look set, and calling it
        // would throw `std::bad_function_call`.
        ConfigWindow::SaveCallback save;
        if (on_save) {
            save = [on_save = std::move(on_save)](const config::AgentConfig& saved) {
                on_save(saved);
            };
        }
        ConfigWindow::TestPrintCallback test;
        if (on_test_print) {
            // Adapts the result type only: the optional returned here always holds an outcome.
            test = [on_test_print = std::move(on_test_print)](
                       const std::string& printer) -> std::optional<base::Outcome> {
                return on_test_print(printer);
            };
        }
        ConfigWindow::show(current, std::move(save), std::move(test), std::move(on_test_connection),
                           status, system_);
    }
    void update_status(const std::string& status) override {
        // With no window open the status is dropped; `show` receives a status of its own.
        if (ConfigWindow* window = ConfigWindow::instance()) {
            window->update_status(status);
        }
    }

private:
    ConfigWindowSystem system_;
};

}  // namespace

bool no_display() {
#ifdef _WIN32
    return false;
#else
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') {
        // A platform named explicitly decides alone: "offscreen" means no display even with
        // DISPLAY set, and "xcb" means there is one even with both variables below unset.
        return std::string_view(platform) == "offscreen" || std::string_view(platform) == "minimal";
    }
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // One variable with a value is enough for a display; set but empty counts as unset.
    return (x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0');
#endif
}

orchestrator::AgentServices make_qt_services(bool headless) {
    if (headless) {
        // Set but empty counts as unset: Qt would try its default platform and fail.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            // Must come before the QApplication is built, as Qt picks its platform in that
            // constructor. A value already present, such as "minimal", is kept.
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    }
    if (QCoreApplication::instance() == nullptr) {
        // QApplication keeps references to `argc` and `argv` for its whole life, so they are
        // static rather than locals of this call.
        static int argc = 1;
        static char name[] = "printer_agent";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);  // lives as long as the process
        // Otherwise closing the settings window could end the GUI loop, and the agent with it.
        QApplication::setQuitOnLastWindowClosed(false);
        (void)app;
        load_qt_translation(_base_dir());
    }
    orchestrator::AgentServices services;
    services.make_gui = [headless] {
        // Said where the GUI starts, so the banner stays the first thing the agent writes.
        if (headless) {
            base::logger(base::AGENT_LOGGER)
                ->warn("Sem display gráfico: o agente roda sem ícone na bandeja e sem janelas");
        } else if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            base::logger(base::AGENT_LOGGER)
                ->warn(
                    "Área de notificação indisponível: o ícone da bandeja aparece quando ela "
                    "estiver disponível");
        }
        auto gui = std::make_unique<QtGuiDispatcher>();
#ifdef _WIN32
        // Windows' end of the session and an installer's WM_CLOSE end the GUI loop, as the
        // tray's "Sair" does; the entry then runs the orderly exit.
        open_session_end_window([] {
            // Runs on the session window's own thread, hence the queued call over to the GUI
            // thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::quit(); },
                Qt::QueuedConnection);
        });
#endif
        return gui;
    };
    if (!headless) {
        services.make_tray =
            [](orchestrator::TrayCallbacks callbacks) -> std::unique_ptr<orchestrator::TrayPort> {
            return std::make_unique<QtTray>(std::move(callbacks));
        };
    }
    // Set without a display too: on the offscreen or minimal platform `show` just logs the
    // request.
    services.config_window = std::make_shared<QtConfigWindowOpener>();
    return services;
}

}  // namespace agent::ui
