/*
 * Carries IPv4 TCP traffic and wake-ups over Winsock. Sockets are made through new_socket or the
 * Waker, which start Winsock first; the other functions rely on having such a socket. Waits go
 * through select_one, which watches a socket and, if given, a waker. Servers go from listen_tcp
 * through wait_readable to accept_connection, clients start at connect_tcp, and both then use
 * read_once and send_all.
 */
#include "loopback.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <mutex>

namespace agent::system {

namespace {

SOCKET sock_of(const Socket& s) {
    return static_cast<SOCKET>(s.handle());
}

// Winsock must be started before a socket can be made. call_once makes parallel first callers wait
// until the start is done, and later calls cost next to nothing.
void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Numeric IPv4 text only; a host name gives nothing. The copy supplies the terminating zero that
// InetPtonA needs.
std::optional<sockaddr_in> make_address(std::string_view host, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const std::string text(host);
    if (InetPtonA(AF_INET, text.c_str(), &addr.sin_addr) != 1) {
        return std::nullopt;
    }
    return addr;
}

constexpr int WOKEN = 2;

// Waits until `s` is ready (readable, or writable with `for_write`) or the socket `waker` can be
// read; a negative time-out waits without end. 1 ready, 0 time-out, -1 error, WOKEN.
int select_one(SOCKET s, bool for_write, std::chrono::milliseconds timeout,
               SOCKET waker = INVALID_SOCKET) {
    fd_set reads;
    FD_ZERO(&reads);
    fd_set writes;
    FD_ZERO(&writes);
    // The socket goes into one of the two sets, while a waker is always watched for reading. A
    // write wait without a waker therefore leaves `reads` empty.
    FD_SET(s, for_write ? &writes : &reads);
    if (waker != INVALID_SOCKET) {
        FD_SET(waker, &reads);
    }
    // Windows reports a failed non-blocking connect in the error set and not as writable, so
    // without this set a refused connection would look like a time-out.
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s, &errors);
    timeval tv{};
    // Splits the milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A negative
    // time-out does not use tv, as select then gets a null pointer.
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    // Windows refuses a set that is given but empty.
    const int r =
        select(0, reads.fd_count != 0 ? &reads : nullptr, writes.fd_count != 0 ? &writes : nullptr,
               &errors, timeout.count() < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) {
        return -1;
    }
    // Tested before the socket itself, so a wake wins when both are ready.
    if (r > 0 && waker != INVALID_SOCKET && FD_ISSET(waker, &reads)) {
        return WOKEN;
    }
    // An error counts as failure only when the socket is not also ready; otherwise the caller's
    // next call on it meets the error.
    if (r > 0 && FD_ISSET(s, &errors) && !FD_ISSET(s, for_write ? &writes : &reads)) {
        return -1;
    }
    return r;
}

// The handle is not inherited by child processes, which could otherwise keep a connection or a
// port open after this process closes it. A failure becomes an empty Socket, so callers test
// valid().
Socket new_socket() {
    ensure_winsock();
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? Socket() : Socket(static_cast<std::intptr_t>(s));
}

}  // namespace

// Closes the handle held so far before taking the other's, and leaves INVALID there so that one
// object alone closes it. A self-move must change nothing, hence the check.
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
        closesocket(static_cast<SOCKET>(handle_));
        handle_ = INVALID;
    }
}

// Port 0 lets the system choose; local_port tells which port it became.
std::optional<Socket> listen_tcp(std::string_view host, std::uint16_t port, int backlog) {
    const auto addr = make_address(host, port);
    Socket s = new_socket();
    if (!addr || !s.valid()) {
        return std::nullopt;
    }
    // SO_REUSEADDR on Windows would let another program bind the same port over ours; the
    // exclusive form keeps the port ours while we listen.
    const BOOL one = TRUE;
    setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof(one));
    if (bind(sock_of(s), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        listen(sock_of(s), backlog) != 0) {
        return std::nullopt;
    }
    return s;
}

std::uint16_t local_port(const Socket& socket) {
    sockaddr_in addr{};
    int len = sizeof(addr);
    if (getsockname(sock_of(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

WaitResult wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
    const int r = select_one(sock_of(socket), false, timeout);
    return r > 0 ? WaitResult::ready : r == 0 ? WaitResult::timeout : WaitResult::error;
}

// A UDP socket on the loopback that is connected to itself: waking sends it one datagram, which
// makes it readable for select.
Waker::Waker() {
    ensure_winsock();
    const SOCKET s =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return;
    }
    // Port 0 in bind lets the system choose a port, getsockname writes that port into addr, and
    // connect then aims the socket at its own address. The order matters: before getsockname the
    // port is not known. A connected UDP socket also takes datagrams from that address only.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // The fields are set only after every step has worked, so the half-made socket has to be
        // closed here.
        closesocket(s);
        return;
    }
    read_ = static_cast<std::intptr_t>(s);
    // Both ends are the same socket, which is why the destructor closes just one of them.
    write_ = read_;
}

Waker::~Waker() {
    if (valid()) {
        closesocket(static_cast<SOCKET>(read_));
    }
}

void Waker::wake() noexcept {
    if (valid()) {
        const char byte = 1;
        send(static_cast<SOCKET>(write_), &byte, 1, 0);
    }
}

// Waits for the socket or the waker. The datagram is not received here, so a wake sent before the
// wait still counts and stays pending for later waits.
WaitResult wait_readable(const Socket& socket, const Waker& waker,
                         std::chrono::milliseconds timeout,
                         std::chrono::milliseconds fallback_timeout) {
    if (!waker.valid()) {
        // With no waker nothing could interrupt an endless wait, so fallback_timeout limits it;
        // finite time-outs stay unchanged.
        return wait_readable(socket, timeout.count() < 0 ? fallback_timeout : timeout);
    }
    const int r = select_one(sock_of(socket), false, timeout, static_cast<SOCKET>(waker.handle()));
    return r == WOKEN ? WaitResult::woken
           : r > 0    ? WaitResult::ready
           : r == 0   ? WaitResult::timeout
                      : WaitResult::error;
}

// Blocks on a blocking listener until a connection comes; call it after wait_readable says ready.
std::optional<Socket> accept_connection(const Socket& listener) {
    const SOCKET s = accept(sock_of(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        return std::nullopt;
    }
    return Socket(static_cast<std::intptr_t>(s));
}

// Returns what one recv delivers, which may be less than max_bytes. An empty string means the peer
// has finished sending; nothing means an error, including WSAEWOULDBLOCK when a socket of
// connect_tcp has no data yet.
std::optional<std::string> read_once(const Socket& socket, std::size_t max_bytes) {
    std::string buf(max_bytes, '\0');
    const int n = recv(sock_of(socket), buf.data(), static_cast<int>(buf.size()), 0);
    if (n == SOCKET_ERROR) {
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::optional<Socket> connect_tcp(std::string_view host, std::uint16_t port,
                                  std::chrono::milliseconds timeout) {
    const auto addr = make_address(host, port);
    Socket s = new_socket();
    if (!addr || !s.valid()) {
        return std::nullopt;
    }
    // A blocking connect would follow the system's own time-out. Non-blocking, it returns at once
    // and select_one keeps ours; the returned socket stays in this mode.
    u_long non_blocking = 1;
    ioctlsocket(sock_of(s), FIONBIO, &non_blocking);
    if (connect(sock_of(s), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        // WSAEWOULDBLOCK is Winsock's answer for a connect that is under way; any other error is
        // final.
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            return std::nullopt;
        }
        if (select_one(sock_of(s), true, timeout) <= 0) {
            return std::nullopt;
        }
        // The wait only shows that the attempt is over; SO_ERROR confirms that it ended without an
        // error.
        int err = 0;
        int len = sizeof(err);
        if (getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) !=
                0 ||
            err != 0) {
            return std::nullopt;
        }
    }
    return s;
}

// The deadline covers the whole text and is looked at when send answers WSAEWOULDBLOCK, that is,
// when a non-blocking socket has a full buffer. After false, part of the bytes may already be
// sent.
bool send_all(const Socket& socket, std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n =
            send(sock_of(socket), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n > 0) {
            // Goes on after what was taken: with 4 of 10 bytes sent, the next call offers 6.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A negative rest would make select_one wait without end, so it is caught first.
            if (left.count() <= 0 || select_one(sock_of(socket), true, left) <= 0) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace agent::system
