#include "agent.h"

#include "banner.h"
#include "base/logging.h"
#include "base/text.h"
#include "channel/websocket_client.h"
#include "printing/printer_service.h"
#include "system/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <future>

namespace agent::orchestrator {

namespace asio = boost::asio;
using channel::PrinterWebSocketClient;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::AGENT_LOGGER);
}

std::string text_setting(const config::AgentConfig& cfg, const char* key) {
    const auto it = cfg.find(key);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_setting(const config::AgentConfig& cfg, const char* key) {
    const auto it = cfg.find(key);
    if (it == cfg.end() || it->is_null()) {
        return true;  // on when absent
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    if (it->is_number()) {
        return it->get<double>() != 0.0;
    }
    if (it->is_string()) {
        return !it->get_ref<const std::string&>().empty();
    }
    return !it->empty();
}

// The ticket code a balloon names: empty for "unknown", "", 0, null and false.
std::string ticket_code(const nlohmann::ordered_json& id) {
    if (id.is_null() || (id.is_boolean() && !id.get<bool>()) ||
        (id.is_number() && id.get<double>() == 0.0)) {
        return {};
    }
    if (id.is_string()) {
        const auto& text = id.get_ref<const std::string&>();
        return text == "unknown" ? std::string() : text;
    }
    return id.dump();
}

std::string id_text(const nlohmann::ordered_json& id) {
    return id.is_string() ? id.get<std::string>() : id.dump();
}

// Runs `join` on a helper thread and waits for it until `deadline`; true when it returned. On
// time-out the helper is left to finish on its own; its end is added to `left`.
bool join_by(std::chrono::steady_clock::time_point deadline, std::function<void()> join,
             std::vector<std::shared_future<void>>& left) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> joined = done->get_future().share();
    std::thread([join = std::move(join), done] {
        join();
        done->set_value();
    }).detach();
    if (joined.wait_until(deadline) == std::future_status::ready) {
        return true;
    }
    left.push_back(std::move(joined));
    return false;
}

}  // namespace

// The connection thread: its event loop, the worker pool for print jobs, and the current client.
struct PrinterAgent::Loop {
    // The pool is declared before the loop so it outlives it: the loop's destruction drops the
    // coroutines it still holds, and with them clients whose executor is a strand of the pool.
    asio::thread_pool workers{2};
    // Print jobs of every client run here one at a time: a job of an old client that is still
    // printing never runs beside the next client's (each pipeline purges the queue).
    asio::strand<asio::thread_pool::executor_type> print_jobs{asio::make_strand(workers)};

    // Connection requests take turns (loop thread only). Declared before the loop, so they
    // outlive it: the loop's destruction drops the requests it still holds, and a request that
    // holds its turn ends it on the way out.
    bool connecting = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiting;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;

    mutable std::mutex client_mutex;
    std::shared_ptr<PrinterWebSocketClient> client;

    // The timers of the waiting requests belong to the loop and must go before it; the requests
    // themselves hold them too, until the loop drops them.
    ~Loop() { waiting.clear(); }
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::awaitable<void> take_turn() {
        while (connecting) {
            auto wait =
                std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
            waiting.push_back(wait);
            boost::system::error_code ec;
            co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        connecting = true;
    }
    void end_turn() {
        connecting = false;
        if (!waiting.empty()) {
            waiting.front()->cancel();
            waiting.pop_front();
        }
    }

    // Holds a connection request's turn; released on every way out, an exception included.
    class Turn {
    public:
        explicit Turn(Loop& loop) : loop_(&loop) {}
        ~Turn() { release(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        void release() {
            if (loop_ != nullptr) {
                loop_->end_turn();
                loop_ = nullptr;
            }
        }

    private:
        Loop* loop_;
    };

    std::shared_ptr<PrinterWebSocketClient> current() const {
        std::lock_guard lock(client_mutex);
        return client;
    }
};

PrinterAgent::PrinterAgent(AgentServices services)
    : services_(std::move(services)),
      _config(std::make_shared<const config::AgentConfig>(config::load_config())) {}

PrinterAgent::~PrinterAgent() {
    // The activation listener first: its thread reaches the GUI root and its mutex.
    _activation_server.reset();
    for (const auto& join : joins_) {
        join.wait();  // the threads that finish_threads left behind use the agent until then
    }
    {
        std::unique_lock lock(lifetime_->mutex);
        lifetime_->alive = false;
        // None is left when finish_threads answered true.
        lifetime_->idle.wait(lock, [this] { return lifetime_->running == 0; });
    }
    if (loop_) {
        loop_->io.stop();
        if (loop_->thread.joinable()) {
            loop_->thread.join();
        }
        loop_->workers.join();
    }
    if (_tray) {
        _tray->stop();
    }
    if (tray_thread_.joinable()) {
        tray_thread_.join();
    }
}

bool PrinterAgent::finish_threads() {
    {
        std::lock_guard lock(lifetime_->mutex);
        lifetime_->alive = false;  // no test print of the window begins from now on
    }
    _activation_server.reset();  // stops the listener and joins its thread
    const auto deadline = std::chrono::steady_clock::now() + services_.thread_grace;
    bool ended = true;
    const auto join = [&](std::function<void()> work) {
        ended = join_by(deadline, std::move(work), joins_) && ended;
    };
    if (loop_) {
        loop_->io.stop();
        if (loop_->thread.joinable()) {
            join([this] { loop_->thread.join(); });
        }
        join([this] { loop_->workers.join(); });
    }
    if (_tray) {
        _tray->stop();
    }
    if (tray_thread_.joinable()) {
        join([this] { tray_thread_.join(); });
    }
    {
        std::unique_lock lock(lifetime_->mutex);
        const auto idle = [this] { return lifetime_->running == 0; };
        ended = lifetime_->idle.wait_until(lock, deadline, idle) && ended;
    }
    // A thread left behind may be in a purge that has paused the printer: the process may end
    // before the purge resumes it.
    resume_paused_printers();
    return ended;
}

void PrinterAgent::resume_paused_printers() {
    printer().resume_paused_printers();
}

printing::PrinterService& PrinterAgent::printer() const {
    return services_.printer ? *services_.printer : printing::printer_service();
}

std::shared_ptr<const config::AgentConfig> PrinterAgent::current_config() const {
    std::lock_guard lock(config_mutex_);
    return _config;
}

std::string PrinterAgent::status() const {
    std::lock_guard lock(status_mutex_);
    return _status;
}

std::shared_ptr<PrinterWebSocketClient> PrinterAgent::current_client() const {
    return loop_ ? loop_->current() : nullptr;
}

std::uint16_t PrinterAgent::activation_port() const {
    return _activation_server ? _activation_server->wait_listening(std::chrono::seconds(5)) : 0;
}

void PrinterAgent::sync_windows_startup() {
    const bool wanted = flag_setting(*current_config(), "start_with_windows");
    const bool registered =
        services_.startup_is_enabled ? services_.startup_is_enabled() : system::is_enabled();
    const bool packaged = services_.packaged ? services_.packaged() : system::is_packaged_build();
    std::optional<bool> action;
    if (wanted && packaged && !registered) {
        action = true;
    } else if (!wanted && registered) {
        action = false;
    }
    if (!action) {
        return;
    }
    const base::Outcome result = services_.startup_set_enabled
                                     ? services_.startup_set_enabled(*action)
                                     : system::set_enabled(*action);
    if (result.ok) {
        log()->info("{}", result.message);
    } else {
        log()->warn("{}", result.message);
    }
}

void PrinterAgent::run(bool open_config_on_start) {
    if (services_.print_banner) {
        services_.print_banner();
    } else {
        print_banner();
    }
    // After the banner, which is the first thing on standard output: registering the start at
    // login logs a line.
    sync_windows_startup();
    _activation_server = std::make_unique<ActivationServer>([this] { _request_open_config(); },
                                                            services_.activation_port);
    _activation_server->start();

    loop_ = std::make_unique<Loop>();
    {
        std::promise<void> ready;
        auto started = ready.get_future();
        loop_->thread = std::thread([this, &ready] {
            ready.set_value();
            loop_->io.run();
        });
        started.wait();
    }

    if (services_.make_tray) {
        _tray = services_.make_tray(
            TrayCallbacks{[this] { _request_open_config(); }, [this] { _reconnect(); },
                          [this] { _test_print(); }, [this] { _request_exit(); }});
        if (_tray) {
            tray_thread_ = std::thread([this] { _tray->start(); });
        }
    }

    const auto settings = current_config();
    const std::string url = base::trimmed(config::get_ws_url(*settings));
    const std::string token = base::trimmed(config::get_auth_token(*settings));
    if (flag_setting(*settings, "auto_connect") && !url.empty() && !token.empty()) {
        _schedule_connect();
    } else {
        if (url.empty() || token.empty()) {
            log()->info(
                "URL e/ou token não configurados — abra as configurações pelo ícone na bandeja");
        }
    }

    bool open_now = false;
    {
        std::lock_guard lock(gui_mutex_);
        _tk_root = services_.make_gui();
        open_now = open_config_on_start || _pending_open_config;
        _pending_open_config = false;
    }
    if (open_now) {
        _tk_root->post([this] { _open_config(); });
    }
    if (exiting_ || gui_ended_) {
        return;  // the exit was asked for while starting
    }
    _tk_root->run();
}

void PrinterAgent::end_gui_loop() {
    gui_ended_ = true;
    std::lock_guard lock(gui_mutex_);
    if (_tk_root) {
        _tk_root->quit();
    }
}

void PrinterAgent::_request_exit() {
    if (exiting_.exchange(true)) {
        return;
    }
    log()->info("Encerrando agente...");
    if (loop_) {
        // The client is looked up on the loop: a connection request that installs a client
        // before this runs has it stopped here; one that comes later sees exiting_ and makes
        // none.
        auto done = std::make_shared<std::promise<void>>();
        auto stopped = done->get_future();
        asio::co_spawn(
            loop_->io,
            [this]() -> asio::awaitable<void> {
                if (auto client = loop_->current()) {
                    co_await client->stop();
                }
            },
            [done](std::exception_ptr) { done->set_value(); });
        stopped.wait_for(services_.exit_wait);
        asio::post(loop_->io, [this] { loop_->io.stop(); });
    }
    if (_activation_server) {
        _activation_server->stop();
    }
    if (_tray) {
        _tray->stop();
    }
    std::lock_guard lock(gui_mutex_);
    if (_tk_root) {
        _tk_root->quit();
    }
}

void PrinterAgent::_schedule_connect() {
    if (!loop_) {
        return;
    }
    asio::co_spawn(
        loop_->io,
        [this]() -> asio::awaitable<void> {
            co_await loop_->take_turn();
            Loop::Turn turn(*loop_);
            if (exiting_) {
                co_return;
            }
            if (auto old = loop_->current()) {
                co_await old->stop();
            }
            if (exiting_) {
                co_return;  // the exit began meanwhile: no new client
            }
            const auto settings = current_config();
            const std::string url = base::trimmed(config::get_ws_url(*settings));
            const std::string token = base::trimmed(config::get_auth_token(*settings));
            const std::string printer_name = text_setting(*settings, "printer_name");
            if (url.empty() || token.empty()) {
                std::string missing = url.empty() ? "URL" : "";
                if (token.empty()) {
                    missing += missing.empty() ? "token" : " e token";
                }
                log()->warn("{} não configurado(s) — abra as configurações", missing);
                _set_status("disconnected");
                co_return;
            }
            if (printer_name.empty()) {
                log()->warn("Impressora não selecionada — abra as configurações");
            }
            _set_status("connecting");
            auto client = std::make_shared<PrinterWebSocketClient>(
                loop_->print_jobs, url, token, printer_name, [this] { _set_status("connected"); },
                [this] { _set_status("disconnected"); },
                [this](const std::string& m) { _handle_auth_failed(m); },
                [this](const nlohmann::ordered_json& id, bool ok, const std::string& m) {
                    _on_print_result(id, ok, m);
                });
            if (services_.printer) {
                auto service = services_.printer;
                client->set_print_function(
                    [service](const std::string& p, const nlohmann::ordered_json& data) {
                        return service->print_ticket(p, data);
                    });
            }
            if (services_.configure_client) {
                services_.configure_client(*client);
            }
            {
                std::lock_guard lock(loop_->client_mutex);
                loop_->client = client;
            }
            turn.release();
            asio::co_spawn(
                loop_->io,
                [this, client]() -> asio::awaitable<void> {
                    // The printer monitor of this client: every interval while it is current.
                    asio::steady_timer timer(loop_->io);
                    for (;;) {
                        timer.expires_after(services_.monitor_interval);
                        co_await timer.async_wait(asio::use_awaitable);
                        if (loop_->current() != client) {
                            co_return;
                        }
                        const std::string name = text_setting(*current_config(), "printer_name");
                        if (!name.empty() && _tray) {
                            const base::Outcome ready = printer()._check_printer_status(name);
                            _tray->set_printer_status(ready.ok, name);
                        }
                    }
                },
                asio::detached);
            co_await client->start();
        },
        [](std::exception_ptr failure) {
            // The request ends here; its turn was released on the way out.
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    log()->error("Erro na solicitação de conexão: {}", e.what());
                }
            }
        });
}

void PrinterAgent::_on_print_result(const nlohmann::ordered_json& job_id, bool ok,
                                    const std::string& message) {
    const std::string name = text_setting(*current_config(), "printer_name");
    if (!_tray) {
        return;
    }
    _tray->set_printer_status(ok, name);
    if (ok) {
        return;
    }
    const std::string code = ticket_code(job_id);
    const std::string text = code.empty() ? message : "Ticket " + code + ": " + message;
    log()->warn("Notificando falha de impressão (job {}): {}", id_text(job_id), message);
    _tray->notify("Falha na Impressão", text);
}

void PrinterAgent::_handle_auth_failed(const std::string& message) {
    _set_status("disconnected");
    log()->error("Autenticação falhou: {} — verifique o token nas configurações", message);
}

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
            _tk_root->post([this, status] { _sync_config_status(status); });
        }
    }
    log()->info("Status: {}", status);
}

void PrinterAgent::_sync_config_status(const std::string& status) {
    if (services_.config_window) {
        services_.config_window->update_status(status);
    }
}

void PrinterAgent::_request_open_config() {
    std::lock_guard lock(gui_mutex_);
    if (_tk_root) {
        _tk_root->post([this] { _open_config(); });
    } else {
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
                std::lock_guard lock(life->mutex);
                if (!life->alive) {
                    return base::Outcome::failure("O agente está encerrando.");
                }
                ++life->running;
            }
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
        _config = std::make_shared<const config::AgentConfig>(std::move(settings));
    }
    log()->info("Configuração atualizada");
    sync_windows_startup();
    _reconnect();
}

base::Outcome PrinterAgent::_on_test_print_from_config(const std::string& printer_name) {
    base::Outcome result = printer().test_print(printer_name);
    log()->info("Teste de impressão: {} — {}", result.ok ? "OK" : "FALHA", result.message);
    return result;
}

void PrinterAgent::_reconnect() {
    log()->info("Reconectando...");
    _schedule_connect();
}

void PrinterAgent::_test_print() {
    const std::string name = text_setting(*current_config(), "printer_name");
    if (name.empty()) {
        if (_tray) {
            _tray->notify("Impressão de Teste", "Nenhuma impressora configurada.");
        }
        log()->warn("Nenhuma impressora configurada");
        return;
    }
    const base::Outcome result = printer().test_print(name);
    log()->info("Teste de impressão: {} — {}", result.ok ? "OK" : "FALHA", result.message);
    if (_tray) {
        _tray->notify("Impressão de Teste", result.message);
    }
}

}  // namespace agent::orchestrator
