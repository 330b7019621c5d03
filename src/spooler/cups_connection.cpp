// The connection to the scheduler: every call bounded in time, and the cause of a connection
// that failed, which libcups does not give.
#include "cups.h"
#include "cups_parts.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace agent::spooler {

namespace {

// Every spooler call ends within seconds, also against a server that takes the connection and
// never answers: the pipeline's waits stay bounded and the printer monitor, which runs on the
// connection loop, cannot hold up keep-alive.
constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr double IO_TIMEOUT_S = 3.0;

// libcups asks for a password on the terminal by default; the agent never prompts, so an
// operation that needs one (pausing or purging under a stock policy) fails at once.
const char* no_password(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

// A wait that ran into the I/O time-out gives up.
int give_up(http_t*, void*) {
    return 0;
}

// How well a failed connect() names its cause: what the other side or the system's access
// rules answered says more than a route or an address family this host cannot use (the other
// address of "localhost", say).
int cause_rank(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case ECONNREFUSED:
        case ENOENT:
        case ETIMEDOUT:
        case ECONNRESET:
            return 2;
        default:
            return 1;
    }
}

// One connect() to `addr` that ends by `deadline`: 0 when it connected, else its errno.
int try_connect(int family, const sockaddr* addr, socklen_t length,
                std::chrono::steady_clock::time_point deadline) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return errno;
    }
    int err = ::connect(fd, addr, length) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            err = ETIMEDOUT;
        } else if (ready < 0) {
            err = errno;
        } else {
            socklen_t size = sizeof(err);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
                err = errno;
            }
        }
    }
    ::close(fd);
    return err;
}

// Why the scheduler at `host` (a socket path, or a host name with `port`) cannot be reached.
// libcups gives no usable cause: it reports every refused connection as "Host is down" and
// leaves errno to its own clean-up ("Bad file descriptor"). So the cause is taken from a
// connect() of our own to the same addresses, within what is left of the connection time-out
// that the failed attempt began at `began`; an attempt that used it all up timed out.
std::string connect_failure(const std::string& host, int port,
                            std::chrono::steady_clock::time_point began) {
    const auto deadline = began + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
    if (std::chrono::steady_clock::now() >= deadline) {
        return std::generic_category().message(ETIMEDOUT);
    }
    int cause = 0;
    if (!host.empty() && host.front() == '/') {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (host.size() >= sizeof(addr.sun_path)) {
            return std::generic_category().message(ENAMETOOLONG);
        }
        std::memcpy(addr.sun_path, host.c_str(), host.size() + 1);
        cause =
            try_connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), deadline);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int resolved =
            ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (resolved != 0) {
            return resolved == EAI_SYSTEM ? std::generic_category().message(errno)
                                          : gai_strerror(resolved);
        }
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            const int err = try_connect(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
            if (err == 0) {
                cause = 0;
                break;
            }
            if (cause == 0 || cause_rank(err) > cause_rank(cause)) {
                cause = err;
            }
        }
        ::freeaddrinfo(found);
    }
    // Reachable again by now: what libcups said is all there is.
    return cause != 0 ? std::generic_category().message(cause) : last_error();
}

}  // namespace

Expected<http_t*> CupsSpooler::connect() const {
    std::string host = server_.empty() ? cupsServer() : server_;
    int port = ippPort();
    const bool local = !host.empty() && host.front() == '/';
    if (!host.empty() && !local) {
        if (const auto colon = host.rfind(':');
            colon != std::string::npos && host.find(']') == std::string::npos) {
            port = std::atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
    }
    // The callback is the calling thread's own in libcups: set it for every connection.
    cupsSetPasswordCB2(no_password, nullptr);
    const auto began = std::chrono::steady_clock::now();
    http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                CONNECT_TIMEOUT_MS, nullptr);
    if (http == nullptr) {
        const std::string where = local ? host : host + ":" + std::to_string(port);
        return SpoolerError{"CUPS (" + where + "): " + connect_failure(host, port, began)};
    }
    httpSetTimeout(http, IO_TIMEOUT_S, give_up, nullptr);
    return http;
}

}  // namespace agent::spooler
