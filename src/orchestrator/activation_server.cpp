#include "activation_server.h"

#include "system/loopback.h"

namespace agent::orchestrator {

namespace {

using namespace std::chrono_literals;

constexpr int BACKLOG = 2;
// The listener waits for a connection or for `stop`, which wakes it at once. Only if the means
// to wake it could not be made does it look at the stop flag this often instead.
constexpr auto ACCEPT_TIMEOUT = 500ms;
constexpr auto NO_TIMEOUT = -1ms;
// One connection is served at a time, so a client that connects and sends nothing may hold the
// listener only this long.
constexpr auto READ_TIMEOUT = 1000ms;
constexpr std::size_t READ_MAX = 64;
constexpr auto WAKE_TIMEOUT = 200ms;
constexpr auto NOTIFY_TIMEOUT = 400ms;

}  // namespace

ActivationServer::ActivationServer(Callback on_activate, std::uint16_t port)
    : _on_activate(std::move(on_activate)), _port(port) {}

ActivationServer::~ActivationServer() {
    stop();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void ActivationServer::start() {
    if (_thread.joinable() || _stop_event.load()) {
        return;
    }
    _thread = std::thread([this] { _serve(); });
}

void ActivationServer::stop() {
    if (_stop_event.exchange(true)) {
        return;
    }
    _waker.wake();
    std::uint16_t port = _port;
    {
        std::lock_guard lock(_state_mutex);
        if (_bound_port != 0) {
            port = _bound_port;
        }
    }
    if (port != 0) {
        // Wakes a listener waiting for a connection: it reads nothing and then sees the flag.
        system::connect_tcp(ACTIVATION_HOST, port, WAKE_TIMEOUT);
    }
}

void ActivationServer::set_bound_port(std::uint16_t port) {
    {
        std::lock_guard lock(_state_mutex);
        _bind_done = true;
        _bound_port = port;
    }
    _state_changed.notify_all();
}

std::uint16_t ActivationServer::wait_listening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_state_mutex);
    _state_changed.wait_for(lock, timeout, [this] { return _bind_done; });
    return _bound_port;
}

void ActivationServer::_serve() {
    auto listener = system::listen_tcp(ACTIVATION_HOST, _port, BACKLOG);
    if (!listener) {
        set_bound_port(0);  // the agent runs on without activation
        return;
    }
    set_bound_port(system::local_port(*listener));
    while (!_stop_event.load()) {
        const system::WaitResult waited =
            system::wait_readable(*listener, _waker, NO_TIMEOUT, ACCEPT_TIMEOUT);
        if (waited == system::WaitResult::timeout) {
            continue;
        }
        if (waited == system::WaitResult::woken || waited == system::WaitResult::error) {
            break;
        }
        auto conn = system::accept_connection(*listener);
        if (!conn) {
            break;
        }
        if (system::wait_readable(*conn, READ_TIMEOUT) != system::WaitResult::ready) {
            continue;  // silent or broken client: closed, the listener goes on
        }
        const auto data = system::read_once(*conn, READ_MAX);
        conn->close();
        if (data && *data == ACTIVATION_TOKEN && _on_activate) {
            _on_activate();
        }
    }
}

bool notify_open_config(std::uint16_t port) {
    auto conn = system::connect_tcp(ACTIVATION_HOST, port, NOTIFY_TIMEOUT);
    return conn && system::send_all(*conn, ACTIVATION_TOKEN, NOTIFY_TIMEOUT);
}

bool _notify_running_instance_open_config() {
    return notify_open_config(ACTIVATION_PORT);
}

}  // namespace agent::orchestrator
