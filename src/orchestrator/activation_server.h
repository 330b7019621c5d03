// Lets a second start of the program ask the running instance to open its settings window:
// one fixed message over a TCP connection on the loopback interface.
#pragma once

#include "system/loopback.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace agent::orchestrator {

inline constexpr std::string_view ACTIVATION_HOST = "127.0.0.1";
inline constexpr std::uint16_t ACTIVATION_PORT = 52379;
inline constexpr std::string_view ACTIVATION_TOKEN = "OPEN_CONFIG";

class ActivationServer {
public:
    using Callback = std::function<void()>;

    // `port` 0 picks a free port (tests); the agent uses ACTIVATION_PORT.
    explicit ActivationServer(Callback on_activate, std::uint16_t port = ACTIVATION_PORT);
    // Stops the listener and waits for its thread.
    ~ActivationServer();
    ActivationServer(const ActivationServer&) = delete;
    ActivationServer& operator=(const ActivationServer&) = delete;

    // Starts the activation thread; returns at once. Started once, never restarted.
    void start();

    // Asks the listener to end and wakes it; does not wait for the thread.
    void stop();

    // Waits until the listener is bound or has given up; the bound port, 0 when binding failed
    // or the wait timed out.
    std::uint16_t wait_listening(std::chrono::milliseconds timeout);

private:
    void _serve();
    void set_bound_port(std::uint16_t port);

    Callback _on_activate;
    std::thread _thread;
    std::atomic<bool> _stop_event{false};
    system::Waker _waker;
    const std::uint16_t _port;

    std::mutex _state_mutex;
    std::condition_variable _state_changed;
    bool _bind_done = false;
    std::uint16_t _bound_port = 0;
};

// Sends the activation message to the listener on `port`; true when it was sent.
bool notify_open_config(std::uint16_t port);

// Sends the activation message to the running instance; true when it was sent.
bool _notify_running_instance_open_config();

}  // namespace agent::orchestrator
