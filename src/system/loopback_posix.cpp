/*
 * Carries IPv4 TCP traffic and wake-ups over POSIX calls. A server goes from listen_tcp through
 * wait_readable to accept_connection, a client starts at connect_tcp, and both then use read_once
 * and send_all. The waits share poll_until, which holds one deadline across signals. Failed system
 * calls come back as an empty optional, false, port 0 or WaitResult::error.
 */
#include "loopback.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace agent::system {

using namespace std::chrono_literals;

namespace {

int fd_of(const Socket& s) {
    return static_cast<int>(s.handle());
}

std::optional<sockaddr_in> make_address(std::string_view host, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton needs a terminating zero, which a string_view does not promise.
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) {
        return std::nullopt;
    }
    return addr;
}

// poll() over `fds` until something is ready or `timeout` has passed (a negative time-out waits
// without end); signals do not cut the wait short. poll's answer: >0 ready, 0 time-out, <0 error.
int poll_until(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout) {
    const bool endless = timeout.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + (endless ? 0ms : timeout);
    for (;;) {
        int wait_ms = -1;
        if (!endless) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The time left is worked out anew after each signal. Clamping matters because a
            // negative value would make poll wait without end; 0 makes it look once and return.
            wait_ms = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        const int r = ::poll(fds, count, wait_ms);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r;
    }
}

int poll_one(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    const int r = poll_until(&p, 1, timeout);
    // An error flag without the requested event is a failure. When both are set the socket counts
    // as ready, and the caller's next call on it reports the error.
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) {
        return -1;
    }
    return r;
}

}  // namespace

// Closes the socket held so far, then takes over the other's handle and leaves INVALID there, so
// that one object alone closes it. Without the self check, a self-move would close the handle it
// means to keep.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = INVALID;
    }
    return *this;
}

void Socket::close() noexcept {
    if (handle_ != INVALID) {
        ::close(static_cast<int>(handle_));
        // Makes a second close() do nothing; the number may by then belong to another descriptor
        // of the process.
        handle_ = INVALID;
    }
}

// With port 0 the system picks a free port, which local_port then tells.
std::optional<Socket> listen_tcp(std::string_view host, std::uint16_t port, int backlog) {
    const auto addr = make_address(host, port);
    if (!addr) {
        return std::nullopt;
    }
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        return std::nullopt;
    }
    // Lets the port be bound again while old connections on it are still in TIME_WAIT, as after a
    // quick restart.
    const int one = 1;
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::listen(fd_of(s), backlog) != 0) {
        return std::nullopt;
    }
    return s;
}

std::uint16_t local_port(const Socket& socket) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

WaitResult wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
    const int r = poll_one(fd_of(socket), POLLIN, timeout);
    return r > 0 ? WaitResult::ready : r == 0 ? WaitResult::timeout : WaitResult::error;
}

// Both ends are non-blocking, so wake() returns at once even when the pipe is full.
Waker::Waker() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

Waker::~Waker() {
    if (valid()) {
        ::close(static_cast<int>(read_));
        ::close(static_cast<int>(write_));
    }
}

void Waker::wake() noexcept {
    if (valid()) {
        const char byte = 1;
        // A full pipe is already readable: nothing is lost when the write is refused.
        [[maybe_unused]] const auto n = ::write(static_cast<int>(write_), &byte, 1);
    }
}

// Waits for the socket or the waker, whichever comes first. The byte in the pipe is not read here,
// so a wake sent before the wait is still seen, and it stays pending for the next wait too.
WaitResult wait_readable(const Socket& socket, const Waker& waker,
                         std::chrono::milliseconds timeout,
                         std::chrono::milliseconds fallback_timeout) {
    if (!waker.valid()) {
        // Without a pipe nothing could end an endless wait early, so it is cut to
        // fallback_timeout; a finite time-out is kept as it is.
        return wait_readable(socket, timeout.count() < 0 ? fallback_timeout : timeout);
    }
    pollfd p[2] = {{fd_of(socket), POLLIN, 0}, {static_cast<int>(waker.handle()), POLLIN, 0}};
    const int r = poll_until(p, 2, timeout);
    if (r < 0) {
        return WaitResult::error;
    }
    if (r == 0) {
        return WaitResult::timeout;
    }
    // The waker is looked at first, so a wake wins over a socket that is ready at the same moment.
    if (p[1].revents != 0) {
        return WaitResult::woken;
    }
    return (p[0].revents & POLLIN) != 0 ? WaitResult::ready : WaitResult::error;
}

// Blocks on a blocking listener until a connection comes, so call it after wait_readable says
// ready. A signal only restarts the call.
std::optional<Socket> accept_connection(const Socket& listener) {
    for (;;) {
        const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return Socket(fd);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

// Returns what one recv delivers, up to max_bytes: with 4096 asked and 10 bytes there, a string of
// 10. An empty string means the peer has finished sending (or max_bytes was 0); nothing means an
// error, which includes "no data yet" on the non-blocking sockets of connect_tcp.
std::optional<std::string> read_once(const Socket& socket, std::size_t max_bytes) {
    std::string buf(max_bytes, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_of(socket), buf.data(), buf.size(), 0);
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::optional<Socket> connect_tcp(std::string_view host, std::uint16_t port,
                                  std::chrono::milliseconds timeout) {
    const auto addr = make_address(host, port);
    if (!addr) {
        return std::nullopt;
    }
    // Non-blocking, so that connect returns at once and the time-out can be kept by poll. The
    // returned socket stays non-blocking.
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
        return std::nullopt;
    }
    if (::connect(fd_of(s), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        if (errno != EINPROGRESS) {
            return std::nullopt;
        }
        if (poll_one(fd_of(s), POLLOUT, timeout) <= 0) {
            return std::nullopt;
        }
        // Writable only means that the attempt is over. SO_ERROR tells how it ended, for instance
        // with a refused connection.
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            return std::nullopt;
        }
    }
    return s;
}

// One deadline covers the whole text, but it is checked only when the send buffer is full. After
// false, part of the bytes may already have gone out. Empty input succeeds without a call.
bool send_all(const Socket& socket, std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process. MSG_DONTWAIT keeps send from blocking on accepted sockets as well, which would
        // overrun the deadline.
        const ssize_t n = ::send(fd_of(socket), bytes.data() + done, bytes.size() - done,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A send may take only a part: if 4 of 10 bytes go, the next round offers the 6 from
            // offset 4.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A negative rest must not reach poll_one, which would wait without end.
            if (left.count() <= 0 || poll_one(fd_of(socket), POLLOUT, left) <= 0) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace agent::system
