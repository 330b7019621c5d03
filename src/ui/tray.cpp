/*
 * Runs a tray icon across two threads: Qt's objects are made, changed and deleted on the GUI
 * thread, while the menu's commands run on the thread that called `start`. Both meet in a shared
 * State. Setters store a value under its mutex and post a refresh to the GUI thread; menu clicks
 * travel the other way through a queue that the loop in `start` empties. Stopping sets a flag,
 * wakes that loop and removes the icon, and it is final: a stopped tray does not start again.
 */
#include "tray.h"

#include "balloon.h"
#include "base/logging.h"
#include "icon_image.h"
#include "style.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace agent::ui {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::TRAY_LOGGER);
}

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Runs `work` on the GUI thread, later; never waits.
void post_to_gui(std::function<void()> work) {
    // Without an application there is no GUI thread to run on, and the work is dropped.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
}

}  // namespace

std::string status_label(std::string_view status) {
    if (status == "connected") {
        return "Conectado";
    }
    if (status == "disconnected") {
        return "Desconectado";
    }
    if (status == "connecting") {
        return "Conectando...";
    }
    return std::string(status);
}

std::string status_item_text(std::string_view status) {
    return "Status: " + status_label(status);
}

std::string tooltip_text(std::string_view status, std::optional<bool> printer_ready,
                         std::string_view printer_name) {
    std::string text = "Impressão — " + status_label(status);
    // The name decides whether the printer is mentioned but is not shown itself: "connected",
    // ready and an empty name give just "Impressão — Conectado".
    if (!printer_name.empty() && printer_ready.has_value()) {
        text += *printer_ready ? " · impressora pronta" : " · impressora offline";
    }
    return text;
}

// Owned jointly by the TrayIcon, the running `start`, posted work and the menu's handlers, so a
// task that runs late still finds it after the TrayIcon is gone.
struct TrayIcon::State {
    TrayIcon::Callback on_open_config;
    TrayIcon::Callback on_reconnect;
    TrayIcon::Callback on_test_print;
    TrayIcon::Callback on_exit;

    // Shared between threads, under `mutex`.
    mutable std::mutex mutex;
    std::string status = "disconnected";
    std::optional<bool> printer_ready;
    std::string printer_name;
    // A copy of the text, so that `tooltip()` need not touch the icon, which belongs to the GUI
    // thread.
    std::string tooltip;

    // Lets any thread ask whether there is an icon without reading the `icon` pointer, which is
    // for the GUI thread.
    std::atomic<bool> icon_exists{false};
    std::atomic<bool> stopped{false};

    // Menu actions waiting for the tray thread.
    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::deque<std::function<void()>> queue;

    // GUI thread only.
    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;
    QAction* status_action = nullptr;
    Balloon* balloon = nullptr;  // made at the first message on a tray that needs it

    void enqueue(std::function<void()> action) {
        {
            std::lock_guard lock(queue_mutex);
            queue.push_back(std::move(action));
        }
        queue_changed.notify_all();
    }

    // GUI thread: give the icon the tooltip of the current state.
    void apply_tooltip() {
        std::string text;
        {
            std::lock_guard lock(mutex);
            text = tooltip_text(status, printer_ready, printer_name);
            tooltip = text;
        }
        // Done after the lock is released, so setters on other threads do not wait for Qt.
        if (icon != nullptr) {
            icon->setToolTip(q(text));
        }
    }

    void apply_status_item() {
        if (status_action != nullptr) {
            std::lock_guard lock(mutex);
            status_action->setText(q(status_item_text(status)));
        }
    }
};

namespace {

bool on_gui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// GUI thread: hides and deletes the icon, if there is one.
void remove_icon(const std::shared_ptr<TrayIcon::State>& state) {
    // May run twice, from `stop` and again from the destructor; the null pointers make the second
    // pass harmless.
    if (state->icon != nullptr) {
        state->icon->hide();
        delete state->icon;
        // The icon does not own its context menu, so the menu is deleted separately. This also
        // destroys the handlers connected to it and releases the references to the state they
        // hold.
        delete state->menu;
        delete state->balloon;
        // Work posted earlier may still run after this and tests these pointers before use.
        state->icon = nullptr;
        state->menu = nullptr;
        state->status_action = nullptr;
        state->balloon = nullptr;
    }
    state->icon_exists = false;
}

// Ends the tray thread's loop and removes the icon; a second call does nothing. On the GUI
// thread the icon goes at once: after Ctrl+C or SIGTERM the GUI loop has ended and would never
// run a posted removal (on Windows a ghost icon would stay in the notification area).
void stop_state(const std::shared_ptr<TrayIcon::State>& state) {
    {
        // Set under the queue's mutex: the tray thread cannot miss it between its test and its
        // wait.
        std::lock_guard lock(state->queue_mutex);
        if (state->stopped.exchange(true)) {
            return;
        }
    }
    state->queue_changed.notify_all();
    if (on_gui_thread()) {
        remove_icon(state);
    } else {
        post_to_gui([state] { remove_icon(state); });
    }
}

}  // namespace

TrayIcon::TrayIcon(Callback on_open_config, Callback on_reconnect, Callback on_test_print,
                   Callback on_exit)
    : state_(std::make_shared<State>()) {
    state_->on_open_config = std::move(on_open_config);
    state_->on_reconnect = std::move(on_reconnect);
    state_->on_test_print = std::move(on_test_print);
    state_->on_exit = std::move(on_exit);
}

TrayIcon::~TrayIcon() {
    // Does not wait for `start` to return; its thread finishes on its own reference to the state.
    stop();
    if (on_gui_thread()) {
        remove_icon(state_);  // a removal posted earlier may never have run
    }
}

void TrayIcon::start(std::optional<std::filesystem::path> image_folder) {
    // A reference of its own: an action still running when the TrayIcon is destroyed leaves the
    // loop with a valid state.
    auto state = state_;
    if (state->stopped) {
        return;
    }
    const std::filesystem::path folder = image_folder ? *image_folder : _base_dir();
    // Runs as a queued action on the tray thread. `stop_state` therefore posts the icon's removal,
    // and the loop below ends once this action returns.
    const auto handle_exit = [weak = std::weak_ptr<State>(state)] {
        if (auto s = weak.lock()) {
            if (s->on_exit) {
                s->on_exit();
            }
            stop_state(s);  // the icon goes away even without an exit callback
        }
    };
    post_to_gui([state, folder, handle_exit] {
        // A stop may have come before this task ran, and an icon made now would have missed its
        // removal. The second test keeps a repeated `start` from adding another icon.
        if (state->stopped || state->icon != nullptr) {
            return;
        }
        // The tray sits on the primary screen: its image is resampled for that screen's scale.
        const QScreen* screen = QGuiApplication::primaryScreen();
        auto* icon =
            new QSystemTrayIcon(tray_icon(folder, screen ? screen->devicePixelRatio() : 1.0));
        // A plain title to begin with; the connection state joins it at the first `apply_tooltip`.
        icon->setToolTip(QStringLiteral("Impressão"));
        {
            std::lock_guard lock(state->mutex);
            state->tooltip = "Impressão";
        }
        auto* menu = new QMenu();
        // A raw pointer is enough here: the handlers below hold the state for as long as the menu
        // lives.
        State* s = state.get();
        state->status_action = menu->addAction(q(status_item_text("disconnected")));
        // Disabled because it is a line of information, not a command.
        state->status_action->setEnabled(false);
        state->apply_status_item();
        QObject::connect(menu, &QMenu::aboutToShow, menu, [s] { s->apply_status_item(); });
        menu->addSeparator();
        QAction* open = menu->addAction(QStringLiteral("Configurações/Abrir"));
        QFont bold = open->font();
        bold.setBold(true);
        open->setFont(bold);  // the default item, run when the icon itself is activated
        // Makes a click handler from a pointer to one of State's callbacks. The click, on the GUI
        // thread, only queues; the tray thread makes the call, so a slow callback does not freeze
        // the windows. An empty callback makes the item do nothing.
        const auto run = [state](TrayIcon::Callback State::*callback) {
            return [state, callback] {
                state->enqueue([state, callback] {
                    if ((*state).*callback) {
                        ((*state).*callback)();
                    }
                });
            };
        };
        QObject::connect(open, &QAction::triggered, menu, run(&State::on_open_config));
        QObject::connect(menu->addAction(QStringLiteral("Reconectar")), &QAction::triggered, menu,
                         run(&State::on_reconnect));
        QObject::connect(menu->addAction(QStringLiteral("Impressão de Teste")), &QAction::triggered,
                         menu, run(&State::on_test_print));
        menu->addSeparator();
        QObject::connect(menu->addAction(QStringLiteral("Sair")), &QAction::triggered, menu,
                         [state, handle_exit] { state->enqueue(handle_exit); });
        icon->setContextMenu(menu);
        QObject::connect(
            icon, &QSystemTrayIcon::activated, icon,
            [open](QSystemTrayIcon::ActivationReason reason) {
                // A click or double click on the icon takes the same path as the menu's first
                // item; the other reasons, such as the click that opens the context menu, are
                // ignored.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    open->trigger();
                }
            });
        state->icon = icon;
        state->menu = menu;
        icon->show();
        // Set last, once the icon is complete: from here on the setters post refreshes and
        // `notify` posts messages.
        state->icon_exists = true;
    });

    // The tray thread's loop: menu actions, one at a time, until stop.
    for (;;) {
        std::function<void()> action;
        {
            std::unique_lock lock(state->queue_mutex);
            state->queue_changed.wait(lock,
                                      [&] { return state->stopped || !state->queue.empty(); });
            // Stop wins over waiting actions, which are discarded unrun. Clearing matters for
            // ownership too: queued actions hold the state that holds the queue, and would
            // otherwise keep it alive.
            if (state->stopped) {
                state->queue.clear();
                return;
            }
            // Taken out under the lock but run without it, so clicks can be queued while an action
            // is busy.
            action = std::move(state->queue.front());
            state->queue.pop_front();
        }
        // A failing action is logged and the loop goes on; an exception let through would end the
        // menu's service.
        try {
            action();
        } catch (const std::exception& e) {
            log()->error("Erro na ação do menu: {}", e.what());
        }
    }
}

void TrayIcon::stop() {
    stop_state(state_);
}

void TrayIcon::set_status(std::string status) {
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        state->status = std::move(status);
    }
    // Without an icon the status is only stored, and the menu line picks it up when the icon is
    // made. A refresh reads the state when it runs, so "connecting" followed quickly by
    // "connected" may show just the latter.
    if (state->icon_exists) {
        post_to_gui([state] {
            state->apply_tooltip();
            state->apply_status_item();
        });
    }
}

void TrayIcon::set_printer_status(bool is_ready, std::string printer_name) {
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        state->printer_ready = is_ready;
        // An empty name keeps the known one: ready with "A", then not ready with "", still gives "
        // · impressora offline".
        if (!printer_name.empty()) {
            state->printer_name = std::move(printer_name);
        }
    }
    if (state->icon_exists) {
        post_to_gui([state] { state->apply_tooltip(); });
    }
}

void TrayIcon::notify(std::string title, std::string message) {
    auto state = state_;
    // Messages are not kept for later: with no icon yet, or no longer, they are dropped.
    if (!state->icon_exists) {
        return;
    }
    post_to_gui([state, title = std::move(title), message = std::move(message)] {
        // Runs inside Qt's event loop, which exceptions must not enter, so failures end in the
        // log.
        try {
            // The icon may have been removed between the post and this run.
            if (state->icon == nullptr) {
                return;
            }
            if (draws_own_balloons(*state->icon)) {
                if (title.empty() && message.empty()) {
                    return;
                }
                if (state->balloon == nullptr) {
                    state->balloon = new Balloon();
                }
                state->balloon->show_message(q(title), q(message), state->icon->geometry());
                return;
            }
            if (!QSystemTrayIcon::supportsMessages()) {
                // Thrown to reach the handler below, so an unsupported tray is logged like any
                // other failure.
                throw std::runtime_error("notificações não suportadas nesta área de notificação");
            }
            state->icon->showMessage(q(title), q(message));
        } catch (const std::exception& e) {
            log()->warn("Notificação balloon falhou: {}", e.what());
        }
    });
}

std::string TrayIcon::tooltip() const {
    std::lock_guard lock(state_->mutex);
    return state_->tooltip;
}

bool TrayIcon::icon_exists() const {
    return state_->icon_exists;
}

QSystemTrayIcon* TrayIcon::qt_icon() const {
    return state_->icon;
}

Balloon* TrayIcon::balloon() const {
    return state_->balloon;
}

}  // namespace agent::ui
