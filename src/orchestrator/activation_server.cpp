#include "activation_server.h"

#include "base/logging.h"
#include "config/durable_file.h"
#include "system/loopback.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace agent::orchestrator {

namespace {

using namespace std::chrono_literals;

// Room for a few connections of other users, which are closed at once, beside our own.
constexpr int BACKLOG = 16;
// The listener waits for a connection or for `stop`, which wakes it at once. Only if the means
// to wake it could not be made does it look at the stop flag this often instead.
constexpr auto ACCEPT_TIMEOUT = 500ms;
constexpr auto NO_TIMEOUT = -1ms;
// After a failed accept (a connection reset before it was taken, no descriptor left): a pause,
// so that a failure that lasts does not spin, then the listener goes on.
constexpr auto ACCEPT_RETRY = 100ms;
// One connection is served at a time, so a client that connects and sends nothing may hold the
// listener only this long.
constexpr auto READ_TIMEOUT = 1000ms;
constexpr std::size_t READ_MAX = 64;
constexpr auto WAKE_TIMEOUT = 200ms;
constexpr auto NOTIFY_TIMEOUT = 400ms;
// How long a sender waits, after sending, for the listener to read and close: it serves one
// connection at a time, so it may first wait for a silent client before ours.
constexpr auto CLOSE_TIMEOUT = 2 * READ_TIMEOUT + 500ms;

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::AGENT_LOGGER);
}

// 128 random bits as 32 hexadecimal digits.
std::string fresh_key() {
    std::random_device random;
    std::string key;
    constexpr char DIGITS[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        std::uint32_t bits = random();
        for (int j = 0; j < 8; ++j, bits >>= 4) {
            key += DIGITS[bits & 0xF];
        }
    }
    return key;
}

// The key kept in `file`; "" when there is none or it is not one of ours.
std::string read_key(const std::filesystem::path& file) {
    if (file.empty()) {
        return {};
    }
    std::ifstream in(file);
    std::string key;
    std::getline(in, key);
    const bool ours = key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
    return ours ? key : std::string();
}

// A new key, kept in `file` for a second start to read; "" when it cannot be kept (the endpoint
// then goes without one).
std::string renew_key(const std::filesystem::path& file) {
    if (file.empty()) {
        return {};
    }
    const std::string key = fresh_key();
    try {
        // Only this user may learn the endpoint's name: the file gets no access for others.
        config::write_private_file(file, key + '\n');
    } catch (const std::exception& e) {
        log()->debug("Chave do canal do usuário não gravada: {}", e.what());
        return {};
    }
    return read_key(file) == key ? key : std::string();
}

void ignored(system::Owner owner) {
    log()->debug(owner == system::Owner::other
                     ? "Pedido de ativação de outro usuário ignorado"
                     : "Pedido de ativação ignorado: não foi possível verificar o usuário");
}

}  // namespace

ActivationServer::ActivationServer(Callback on_activate, std::uint16_t port, std::string endpoint,
                                   PeerCheck peer_owner)
    : _on_activate(std::move(on_activate)),
      _port(port),
      _endpoint_name(std::move(endpoint)),
      _peer_owner(std::move(peer_owner)),
      _accept(system::accept_connection) {}

void ActivationServer::set_accept(Accept accept) {
    _accept = std::move(accept);
}

void ActivationServer::set_endpoint_key_file(std::filesystem::path file) {
    _endpoint_key_file = std::move(file);
}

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
    std::uint16_t port = 0;
    {
        std::lock_guard lock(_state_mutex);
        if (_user_endpoint) {
            _user_endpoint->wake();
        }
        port = _bound_port;
    }
    if (port != 0) {
        // Wakes a listener waiting for a connection: it reads nothing and then sees the flag.
        // Only a port this listener holds: before it is bound the flag is seen anyway, and the
        // port may be another user's.
        system::connect_tcp(ACTIVATION_HOST, port, WAKE_TIMEOUT);
    }
}

void ActivationServer::set_bound(std::uint16_t port, std::string endpoint) {
    {
        std::lock_guard lock(_state_mutex);
        _bind_done = true;
        _bound_port = port;
        _bound_endpoint = std::move(endpoint);
    }
    _state_changed.notify_all();
}

std::uint16_t ActivationServer::wait_listening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_state_mutex);
    _state_changed.wait_for(lock, timeout, [this] { return _bind_done; });
    return _bound_port;
}

std::string ActivationServer::user_endpoint() const {
    std::lock_guard lock(_state_mutex);
    return _bound_endpoint;
}

void ActivationServer::_serve() {
    if (auto listener = system::listen_tcp(ACTIVATION_HOST, _port, BACKLOG)) {
        set_bound(system::local_port(*listener), {});
        serve_port(*listener);
        return;
    }
    // The port belongs to someone else: another user's agent on a shared machine, as a rule.
    auto endpoint =
        std::make_shared<system::UserEndpoint>(_endpoint_name, renew_key(_endpoint_key_file));
    if (!endpoint->valid()) {
        const std::string address = system::user_endpoint_address(_endpoint_name);
        log()->warn(
            "Porta de ativação {}:{} indisponível e canal do usuário ({}) não criado: "
            "uma segunda execução não abrirá as configurações",
            ACTIVATION_HOST, _port, address.empty() ? "indisponível" : address);
        set_bound(0, {});  // the agent runs on without activation
        return;
    }
    {
        std::lock_guard lock(_state_mutex);
        _user_endpoint = endpoint;  // from here on stop() wakes it
    }
    log()->info("Porta de ativação {}:{} indisponível; ativação por {}", ACTIVATION_HOST, _port,
                endpoint->address());
    set_bound(0, endpoint->address());
    serve_user_endpoint(*endpoint);
    std::lock_guard lock(_state_mutex);
    _user_endpoint.reset();
}

void ActivationServer::serve_port(const system::Socket& listener) {
    while (!_stop_event.load()) {
        const system::WaitResult waited =
            system::wait_readable(listener, _waker, NO_TIMEOUT, ACCEPT_TIMEOUT);
        if (waited == system::WaitResult::timeout) {
            continue;
        }
        if (waited == system::WaitResult::woken || waited == system::WaitResult::error) {
            break;
        }
        auto conn = _accept(listener);
        if (!conn) {
            // Transient as a rule: the connection went before it was taken.
            log()->debug("Conexão de ativação não aceita; a escuta continua");
            std::this_thread::sleep_for(ACCEPT_RETRY);
            continue;
        }
        // Who connected, first: the connection is established, so its row is there. Another
        // user's connection is closed at once and costs no wait, so a few silent ones cannot
        // hold the listener. Then one read (a message split over two reads is no message).
        const system::Owner owner = _peer_owner(*conn);
        if (owner != system::Owner::self) {
            if (!_stop_event.load()) {
                ignored(owner);
            }
            continue;  // closed unread
        }
        if (system::wait_readable(*conn, READ_TIMEOUT) != system::WaitResult::ready) {
            continue;  // silent or broken client: closed, the listener goes on
        }
        const auto data = system::read_once(*conn, READ_MAX);
        if (data && *data == ACTIVATION_TOKEN && _on_activate) {
            _on_activate();
        }
        // Closed once the request is handed over: a sender that sees the close knows it is in.
    }
}

void ActivationServer::serve_user_endpoint(system::UserEndpoint& endpoint) {
    std::string data;
    while (!_stop_event.load()) {
        switch (endpoint.receive(data, READ_MAX, READ_TIMEOUT)) {
            case system::UserEndpoint::Received::message:
                if (data == ACTIVATION_TOKEN && _on_activate) {
                    _on_activate();
                }
                break;
            case system::UserEndpoint::Received::refused:
                ignored(system::Owner::other);
                break;
            case system::UserEndpoint::Received::woken:
            case system::UserEndpoint::Received::failed:
                return;
        }
    }
}

bool notify_open_config(std::uint16_t port) {
    auto conn = system::connect_tcp(ACTIVATION_HOST, port, NOTIFY_TIMEOUT);
    // Asked once connected: the connection already waits at the listener the answer is about
    // (should that listener go, the connection goes with it).
    if (!conn || system::loopback_listener_owner(port) != system::Owner::self) {
        return false;
    }
    // The listener's window comes forward only if this start passes its foreground right on.
    system::let_listener_take_foreground(port);
    if (!system::send_all(*conn, ACTIVATION_TOKEN, NOTIFY_TIMEOUT)) {
        return false;
    }
    // Open until the listener has read and closed: it looks this end up to see who sends.
    if (system::wait_readable(*conn, CLOSE_TIMEOUT) == system::WaitResult::ready) {
        (void)system::read_once(*conn, 1);
    }
    return true;
}

bool notify_running_instance(std::uint16_t port, std::string_view endpoint,
                             const std::filesystem::path& key_file) {
    return system::send_to_user_endpoint(endpoint, ACTIVATION_TOKEN, NOTIFY_TIMEOUT,
                                         read_key(key_file)) ||
           notify_open_config(port);
}

bool _notify_running_instance_open_config(const std::filesystem::path& settings_dir) {
    return notify_running_instance(ACTIVATION_PORT, ACTIVATION_ENDPOINT,
                                   settings_dir / ACTIVATION_KEY_FILE);
}

}  // namespace agent::orchestrator
