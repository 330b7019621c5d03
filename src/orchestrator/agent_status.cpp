// The status and where it shows: the tray (the connection's status, and the printer's from the
// monitor that runs beside each client) and the settings window, which the agent opens on the
// GUI thread, keeps up to date and takes saved settings and test prints from.
#include "agent.h"
#include "agent_parts.h"
#include "printing/printer_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace agent::orchestrator {

namespace asio = boost::asio;
using channel::PrinterWebSocketClient;

std::string PrinterAgent::status() const {
    // The lock covers the copy made for the return value, so a caller never reads the string while
    // _set_status is assigning it.
    std::lock_guard lock(status_mutex_);
    return _status;
}

// Stores the status first and then passes it to the tray, the settings window and the log. The two
// mutexes are taken one after the other, never nested, so this method imposes no lock order, and
// the tray is called with neither held.
void PrinterAgent::_set_status(const std::string& status) {
    {
        std::lock_guard lock(status_mutex_);
        _status = status;
    }
    if (_tray) {
        _tray->set_status(status);
    }
    {
        std::lock_guard lock(gui_mutex_);
        if (_tk_root) {
            // The window is updated by a task posted to the GUI root, with the status captured by
            // value because this call may have returned by the time the task runs. Holding
            // gui_mutex_ covers both the test of _tk_root and its use.
            _tk_root->post([this, status] { _sync_config_status(status); });
        }
    }
    agent_log()->info("Status: {}", status);
}

void PrinterAgent::_sync_config_status(const std::string& status) {
    if (services_.config_window) {
        services_.config_window->update_status(status);
    }
}

// Starts a coroutine on the agent's loop that lives as long as its client is the current one. The
// captured shared_ptr keeps that client alive until the coroutine notices the change, which can
// take up to one interval.
void PrinterAgent::_watch_printer(std::shared_ptr<PrinterWebSocketClient> client) {
    asio::co_spawn(
        loop_->io,
        [this, client]() -> asio::awaitable<void> {
            // The printer monitor of this client: every interval while it is current.
            asio::steady_timer timer(loop_->io);
            for (;;) {
                // The wait comes first, so the first check happens one full interval after the
                // start, not at once.
                timer.expires_after(services_.monitor_interval);
                co_await timer.async_wait(asio::use_awaitable);
                // Tested after the wait because the client may have been replaced meanwhile;
                // without this exit, each reconnection would leave one more monitor running.
                if (loop_->current() != client) {
                    co_return;
                }
                // Read anew on each round, so a printer chosen in the settings is picked up
                // without restarting the monitor.
                const std::string name = text_setting(*current_config(), "printer_name");
                if (!name.empty() && _tray) {
                    const base::Outcome ready = printer()._check_printer_status(name);
                    _tray->set_printer_status(ready.ok, name);
                }
            }
        },
        asio::detached);
}

void PrinterAgent::_request_open_config() {
    std::lock_guard lock(gui_mutex_);
    if (_tk_root) {
        _tk_root->post([this] { _open_config(); });
    } else {
        // With no GUI root yet there is nothing to post to, so the request is kept as a flag, set
        // under the same mutex that guards _tk_root.
        _pending_open_config = true;
    }
}

void PrinterAgent::_open_config() {
    if (!services_.config_window) {
        return;
    }
    services_.config_window->show(
        *current_config(), status(),
        [this](config::AgentConfig c) { _on_config_saved(std::move(c)); },
        [this, life = lifetime_](std::string p) {
            {
                // Testing alive and raising running happen under one lock, so a call is either
                // turned away or already counted when another thread next takes the mutex.
                std::lock_guard lock(life->mutex);
                if (!life->alive) {
                    return base::Outcome::failure("O agente está encerrando.");
                }
                ++life->running;
            }
            // The destructor lowers the count on a normal return and on an exception alike; it
            // then wakes waiters on idle after releasing the mutex, so they need not block on it
            // again.
            struct Leave {
                Lifetime& life;
                ~Leave() {
                    {
                        std::lock_guard lock(life.mutex);
                        --life.running;
                    }
                    life.idle.notify_all();
                }
            } leave{*life};
            return _on_test_print_from_config(p);
        },
        [this] { _reconnect(); });
}

void PrinterAgent::_on_config_saved(config::AgentConfig settings) {
    {
        std::lock_guard lock(config_mutex_);
        // A whole new const object replaces the old one, so a reader still holding the earlier
        // shared_ptr keeps a consistent set of settings.
        _config = std::make_shared<const config::AgentConfig>(std::move(settings));
    }
    agent_log()->info("Configuração atualizada");
    // Both calls come after the swap and outside config_mutex_, so they can read the new settings
    // without deadlocking on it.
    sync_windows_startup();
    _reconnect();
}

}  // namespace agent::orchestrator
