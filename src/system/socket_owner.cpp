/*
 * Finds a socket's owner in table rows already read, without system calls. Both searches pass a
 * row test to sole_owner, which refuses to choose between different owners.
 */
#include "socket_owner.h"

#include <algorithm>

namespace agent::system {

namespace {

// The one owner that every row passing `match` names; nothing when none passes or they differ.
template <typename Match>
std::optional<std::uint32_t> sole_owner(const std::vector<TcpRow>& rows, Match match) {
    std::optional<std::uint32_t> owner;
    for (const TcpRow& row : rows) {
        if (!match(row)) {
            continue;
        }
        if (owner && *owner != row.owner) {
            return std::nullopt;
        }
        owner = row.owner;
    }
    return owner;
}

}  // namespace

std::optional<std::uint32_t> listener_row_owner(const std::vector<TcpRow>& rows,
                                                std::uint16_t port) {
    for (const std::uint32_t addr : {LOOPBACK_ADDR, std::uint32_t{0}}) {
        const auto bound_here = [&](const TcpRow& row) {
            return row.state == TcpState::listen && row.local == TcpEndpoint{addr, port};
        };
        if (std::any_of(rows.begin(), rows.end(), bound_here)) {
            return sole_owner(rows, bound_here);
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> connection_row_owner(const std::vector<TcpRow>& rows,
                                                  TcpEndpoint local, TcpEndpoint remote) {
    return sole_owner(rows, [&](const TcpRow& row) {
        // Unowned rows are left out because their owner field names nobody.
        return row.state == TcpState::other && row.local == local && row.remote == remote;
    });
}

}  // namespace agent::system
