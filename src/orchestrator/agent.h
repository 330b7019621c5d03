// The agent as a whole: owns the threads and the long-lived parts, wires their callbacks and
// moves work between threads by fixed hand-over rules.
#pragma once

#include "activation_server.h"
#include "base/outcome.h"
#include "config/config.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace agent::channel {
class PrinterWebSocketClient;
}
namespace agent::printing {
class PrinterService;
}

namespace agent::orchestrator {

// The GUI thread's loop and its hidden root: work posted to it runs there, later.
class GuiDispatcher {
public:
    virtual ~GuiDispatcher() = default;
    // Runs `work` on the GUI thread with a delay of 0; returns at once, from any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs the GUI loop on the calling (main) thread until `quit`.
    virtual void run() = 0;
    // Ends the GUI loop (posted); from any thread.
    virtual void quit() = 0;
};

// What the agent asks of the tray icon; every call but `start` returns at once, from any thread.
class TrayPort {
public:
    virtual ~TrayPort() = default;
    virtual void start() = 0;  // the tray thread's loop, until stop
    virtual void stop() = 0;
    virtual void set_status(const std::string& status) = 0;
    virtual void set_printer_status(bool ready, const std::string& printer_name) = 0;
    virtual void notify(const std::string& title, const std::string& message) = 0;
};

struct TrayCallbacks {
    std::function<void()> on_open_config;
    std::function<void()> on_reconnect;
    std::function<void()> on_test_print;
    std::function<void()> on_exit;
};

// The settings window, opened on the GUI thread.
class ConfigWindowOpener {
public:
    virtual ~ConfigWindowOpener() = default;
    // Opens the window (or brings an open one to the front).
    virtual void show(const config::AgentConfig& current, const std::string& status,
                      std::function<void(config::AgentConfig)> on_save,
                      std::function<base::Outcome(std::string)> on_test_print,
                      std::function<void()> on_test_connection) = 0;
    // Passes a status to the open window, if any.
    virtual void update_status(const std::string& status) = 0;
};

// Everything the agent is built from; tests replace the parts they fake.
struct AgentServices {
    std::shared_ptr<printing::PrinterService> printer;  // null: the process's print pipeline
    // Null: no tray (no display).
    std::function<std::unique_ptr<TrayPort>(TrayCallbacks)> make_tray;
    std::function<std::unique_ptr<GuiDispatcher>()> make_gui;  // required
    std::shared_ptr<ConfigWindowOpener> config_window;         // null: nothing opens
    std::function<bool()> startup_is_enabled;                  // null: start at login
    std::function<base::Outcome(bool)> startup_set_enabled;
    std::function<bool()> packaged;
    std::uint16_t activation_port = ACTIVATION_PORT;
    std::chrono::milliseconds monitor_interval{30000};
    std::chrono::milliseconds exit_wait{5000};
    // After the client's stop, how long the exit gives the other threads to end before it
    // leaves them behind (a print job or a test print blocked in the spooler).
    std::chrono::milliseconds thread_grace{500};
    // Adjusts each new client before it starts (tests: time-outs, back-off).
    std::function<void(channel::PrinterWebSocketClient&)> configure_client;
    // The banner goes here (stdout by default).
    std::function<void()> print_banner;
};

class PrinterAgent {
public:
    // Loads the settings.
    explicit PrinterAgent(AgentServices services);
    ~PrinterAgent();
    PrinterAgent(const PrinterAgent&) = delete;
    PrinterAgent& operator=(const PrinterAgent&) = delete;

    void sync_windows_startup();
    // Starts everything and runs the GUI loop; returns when the loop ends.
    void run(bool open_config_on_start = false);
    void _request_exit();
    // After the exit request, on the main thread: stops the activation listener and waits for
    // the connection thread, the print workers, the tray thread and a test print of the settings
    // window, at most `thread_grace` all together; then resumes a printer that a purge under way
    // has paused. False when one of them is still busy: the caller must then leave the agent
    // (and those threads) alive until the process ends, which it may end at once.
    bool finish_threads();
    // Resumes a printer that a purge under way has paused, for a way out of the process that
    // does not wait for the purge (a second Ctrl+C). From any thread.
    void resume_paused_printers();
    bool exiting() const { return exiting_; }
    // Ends the GUI loop without the rest of the exit request (Ctrl+C: the entry then runs the
    // exit request on the main thread). From any thread.
    void end_gui_loop();

    void _request_open_config();
    void _reconnect();
    void _test_print();
    void _on_config_saved(config::AgentConfig config);
    base::Outcome _on_test_print_from_config(const std::string& printer);
    void _on_print_result(const nlohmann::ordered_json& job_id, bool ok,
                          const std::string& message);
    void _handle_auth_failed(const std::string& message);
    void _set_status(const std::string& status);

    // For tests and the entry.
    std::string status() const;
    std::shared_ptr<const config::AgentConfig> current_config() const;
    std::shared_ptr<channel::PrinterWebSocketClient> current_client() const;
    // The activation listener's port once it listens; 0 before run or when binding failed.
    std::uint16_t activation_port() const;

private:
    struct Loop;
    void _schedule_connect();
    // Checks the printer every monitor interval while `client` is the current client and shows
    // its state in the tray (on the loop).
    void _watch_printer(std::shared_ptr<channel::PrinterWebSocketClient> client);
    void _open_config();
    void _sync_config_status(const std::string& status);
    printing::PrinterService& printer() const;

    AgentServices services_;
    mutable std::mutex config_mutex_;
    std::shared_ptr<const config::AgentConfig> _config;
    mutable std::mutex status_mutex_;
    std::string _status = "disconnected";

    std::unique_ptr<Loop> loop_;  // the connection thread, its io_context and worker pool
    std::unique_ptr<TrayPort> _tray;
    std::thread tray_thread_;
    std::unique_ptr<ActivationServer> _activation_server;

    mutable std::mutex gui_mutex_;  // guards _tk_root's existence and _pending_open_config
    std::unique_ptr<GuiDispatcher> _tk_root;
    bool _pending_open_config = false;
    std::atomic<bool> exiting_{false};
    std::atomic<bool> gui_ended_{false};

    // Callbacks handed to threads the agent does not own (the settings window's test print)
    // count themselves here while they run. The exit marks the agent gone and waits for them
    // with the other threads' grace; a call that comes later finds it gone and touches nothing.
    struct Lifetime {
        std::mutex mutex;
        std::condition_variable idle;
        bool alive = true;
        int running = 0;
    };
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
    // The joins that finish_threads left running past its grace; the destructor waits for them
    // before it touches the threads again.
    std::vector<std::shared_future<void>> joins_;
};

}  // namespace agent::orchestrator
