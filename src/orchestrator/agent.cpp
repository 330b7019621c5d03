// The agent's life: building it, starting its threads and the GUI loop, the exit request and
// the wait for the threads at the end, and the start at login that follows the settings.
#include "agent.h"

#include "agent_parts.h"
#include "banner.h"
#include "base/text.h"
#include "config/provisioned_token.h"
#include "printing/printer_service.h"
#include "system/startup.h"

#include <boost/asio/co_spawn.hpp>

#include <future>

namespace agent::orchestrator {

namespace asio = boost::asio;

namespace {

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

std::shared_ptr<const config::AgentConfig> PrinterAgent::current_config() const {
    std::lock_guard lock(config_mutex_);
    return _config;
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
        agent_log()->info("{}", result.message);
    } else {
        agent_log()->warn("{}", result.message);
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
    _activation_server->set_endpoint_key_file(config::get_config_dir() / ACTIVATION_KEY_FILE);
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
    // A printer that an earlier run paused and never resumed (a crash, a killed process during
    // a purge) holds every job: resume it before the first one, on the print jobs' own turn.
    boost::asio::post(loop_->print_jobs, [this] { printer().heal_paused_printers(); });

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
    const std::string token = config::connection_token(*settings);
    if (flag_setting(*settings, "auto_connect") && !url.empty() && !token.empty()) {
        _schedule_connect();
    } else {
        if (url.empty() || token.empty()) {
            agent_log()->info(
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
    agent_log()->info("Encerrando agente...");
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

}  // namespace agent::orchestrator
