// Blocking TCP on the IPv4 loopback with time-outs: what the activation listener and its sender
// need. Implemented once per platform (loopback_posix.cpp, loopback_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::system {

// An owned socket; closed when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return handle_ != INVALID; }
    std::intptr_t handle() const { return handle_; }
    void close() noexcept;

    static constexpr std::intptr_t INVALID = -1;

private:
    std::intptr_t handle_ = INVALID;
};

// A listener bound to `host`:`port` (port 0 picks a free one). The address is bound exclusively
// where the platform would otherwise let another program take it over. Nothing on failure.
std::optional<Socket> listen_tcp(std::string_view host, std::uint16_t port, int backlog);

// The port a bound socket listens on.
std::uint16_t local_port(const Socket& socket);

// Ends another thread's wait early. Once woken it stays woken.
class Waker {
public:
    // A waker that could not be made is not valid; waits on it then end only by their time-out.
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    bool valid() const { return read_ != Socket::INVALID; }
    // From any thread, any number of times.
    void wake() noexcept;
    // Readable once woken.
    std::intptr_t handle() const { return read_; }

private:
    std::intptr_t read_ = Socket::INVALID;
    std::intptr_t write_ = Socket::INVALID;
};

enum class WaitResult { ready, timeout, woken, error };

// Waits until `socket` can be read (for a listener: a connection is waiting).
WaitResult wait_readable(const Socket& socket, std::chrono::milliseconds timeout);

// The same, also ended by `waker`; a negative time-out waits without end (on a waker that is not
// valid it is taken as `fallback_timeout`).
WaitResult wait_readable(const Socket& socket, const Waker& waker,
                         std::chrono::milliseconds timeout,
                         std::chrono::milliseconds fallback_timeout);

// Accepts a waiting connection; nothing on error.
std::optional<Socket> accept_connection(const Socket& listener);

// One read of at most `max_bytes`; "" when the peer closed, nothing on error.
std::optional<std::string> read_once(const Socket& socket, std::size_t max_bytes);

// Connects within `timeout`; nothing when refused, timed out or failed.
std::optional<Socket> connect_tcp(std::string_view host, std::uint16_t port,
                                  std::chrono::milliseconds timeout);

// Sends all of `bytes` within `timeout`; false on error or time-out.
bool send_all(const Socket& socket, std::string_view bytes, std::chrono::milliseconds timeout);

}  // namespace agent::system
