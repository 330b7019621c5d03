// Lets a second start of the program ask the running instance to open its settings window:
// one fixed message over a TCP connection on the loopback interface.
//
// On a machine shared by several users each user runs an agent of their own, while the port is
// one for the whole machine. So the sender sends only to a listener of its own user, and the
// listener acts only on a message whose sender is its own user; a peer whose user cannot be
// checked (the system's socket table unreadable, or the sender's row already gone) counts as
// another user's. The user who does not get the port listens on a per-user endpoint instead
// (system/user_endpoint.h), and a second start of that user sends there first.
#pragma once

#include "system/loopback.h"
#include "system/socket_owner.h"
#include "system/user_endpoint.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace agent::orchestrator {

inline constexpr std::string_view ACTIVATION_HOST = "127.0.0.1";
inline constexpr std::uint16_t ACTIVATION_PORT = 52379;
inline constexpr std::string_view ACTIVATION_TOKEN = "OPEN_CONFIG";
// The per-user endpoint's name ($XDG_RUNTIME_DIR/quorvel-printer-agent.sock, or the pipe
// \\.\pipe\quorvel-printer-agent-<session>-<user SID>-<key>, the key in ACTIVATION_KEY_FILE).
inline constexpr std::string_view ACTIVATION_ENDPOINT = "quorvel-printer-agent";
// The file, in the user's settings folder, that holds the endpoint name's private part (see
// system/user_endpoint.h): made anew each time the listener takes the endpoint, read by a second
// start.
inline constexpr std::string_view ACTIVATION_KEY_FILE = "activation.key";

class ActivationServer {
public:
    using Callback = std::function<void()>;
    // Whose is the peer of an accepted connection (tests put another answer in).
    using PeerCheck = std::function<system::Owner(const system::Socket&)>;
    // Takes the next connection from the listener; nothing when that failed.
    using Accept = std::function<std::optional<system::Socket>(const system::Socket&)>;

    // `port` 0 picks a free port (tests); the agent uses ACTIVATION_PORT. `endpoint` names the
    // per-user endpoint used when the port cannot be had.
    explicit ActivationServer(Callback on_activate, std::uint16_t port = ACTIVATION_PORT,
                              std::string endpoint = std::string(ACTIVATION_ENDPOINT),
                              PeerCheck peer_owner = system::loopback_peer_owner);
    // Stops the listener and waits for its thread.
    ~ActivationServer();
    ActivationServer(const ActivationServer&) = delete;
    ActivationServer& operator=(const ActivationServer&) = delete;

    // Before start: another way to take connections (tests make one fail).
    void set_accept(Accept accept);

    // Before start: where the endpoint name's private part is kept; without one the endpoint's
    // name has none.
    void set_endpoint_key_file(std::filesystem::path file);

    // Starts the activation thread; returns at once. Started once, never restarted.
    void start();

    // Asks the listener to end and wakes it; does not wait for the thread.
    void stop();

    // Waits until the listener is bound or has given up; the bound port, 0 when it listens on
    // the per-user endpoint or not at all, or the wait timed out.
    std::uint16_t wait_listening(std::chrono::milliseconds timeout);

    // After wait_listening: the per-user endpoint's address when the listener took that one
    // instead of the port, else "".
    std::string user_endpoint() const;

private:
    void _serve();
    void serve_port(const system::Socket& listener);
    void serve_user_endpoint(system::UserEndpoint& endpoint);
    void set_bound(std::uint16_t port, std::string endpoint);

    Callback _on_activate;
    std::thread _thread;
    std::atomic<bool> _stop_event{false};
    system::Waker _waker;
    const std::uint16_t _port;
    const std::string _endpoint_name;
    const PeerCheck _peer_owner;
    Accept _accept;
    std::filesystem::path _endpoint_key_file;

    mutable std::mutex _state_mutex;
    std::condition_variable _state_changed;
    bool _bind_done = false;
    std::uint16_t _bound_port = 0;
    std::string _bound_endpoint;
    // The per-user endpoint while it is served, for stop() to wake.
    std::shared_ptr<system::UserEndpoint> _user_endpoint;
};

// Sends the activation message to the listener on `port` when that listener is this user's;
// true when it was sent. It keeps the connection open until the listener has closed it, so
// that the listener can look its sender up.
bool notify_open_config(std::uint16_t port);

// Sends the activation message to the running instance of this user: to this user's endpoint
// `endpoint` (its private part read from `key_file`, when given) when there is one, else to the
// port. True when it was sent.
bool notify_running_instance(std::uint16_t port, std::string_view endpoint,
                             const std::filesystem::path& key_file = {});

// The same for the agent's own port and endpoint, the key file in `settings_dir`.
bool _notify_running_instance_open_config(const std::filesystem::path& settings_dir);

}  // namespace agent::orchestrator
