// Whose is a socket on the IPv4 loopback. On a machine shared by several users every user runs
// an agent of their own, and any local process can connect to the loopback: the activation
// listener and its sender act only on sockets of the signed-in user. The system's table of TCP
// sockets names each socket's owner (Linux: /proc/net/tcp, the uid; Windows:
// GetExtendedTcpTable, the owning process, whose token user and session count). Implemented
// once per platform (socket_owner_linux.cpp, socket_owner_win32.cpp).
#pragma once

#include "loopback.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace agent::system {

// `unknown`: the table could not be read, or has no row for the socket (already gone), or its
// owner cannot be looked at. Callers treat it like `other`.
enum class Owner { self, other, unknown };

// An IPv4 address and port, both in host byte order.
struct TcpEndpoint {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    auto operator<=>(const TcpEndpoint&) const = default;
};

inline constexpr std::uint32_t LOOPBACK_ADDR = 0x7F000001;  // 127.0.0.1

// `unowned`: a socket that no process holds any more, in TIME_WAIT or closed by its process
// while the connection winds down. Its row names no real owner (Linux shows uid 0 there).
enum class TcpState { listen, unowned, other };

// One row of the table. `owner` is what the table names: a uid (Linux) or a process ID
// (Windows).
struct TcpRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    TcpState state = TcpState::other;
    std::uint32_t owner = 0;
};

// The owner of the socket that takes connections to 127.0.0.1:`port`: a listener bound to
// 127.0.0.1 itself, else one bound to every address (a more specific binding wins where the
// system allows both). Nothing when there is none, or when rows of that rank disagree.
std::optional<std::uint32_t> listener_row_owner(const std::vector<TcpRow>& rows,
                                                std::uint16_t port);

// The owner of the connected socket whose own end is `local` and whose other end is `remote`.
// Nothing when there is no such row (unowned rows do not count), or when rows disagree.
std::optional<std::uint32_t> connection_row_owner(const std::vector<TcpRow>& rows,
                                                  TcpEndpoint local, TcpEndpoint remote);

// Whose is the listener that takes connections to 127.0.0.1:`port`.
Owner loopback_listener_owner(std::uint16_t port);

// Lets the process of that listener bring its window forward (Windows, where only the
// foreground process may, and may pass the right on); nothing where no such rule exists.
void let_listener_take_foreground(std::uint16_t port);

// Whose is the other end of `accepted`, a connection accepted on the loopback. The peer's
// socket must still be open: once it is closed its row is gone and the answer is `unknown`.
Owner loopback_peer_owner(const Socket& accepted);

}  // namespace agent::system
