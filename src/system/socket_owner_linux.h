// The Linux side of socket_owner.h: the kernel's table of IPv4 TCP sockets, /proc/net/tcp.
#pragma once

#include "socket_owner.h"

#include <string_view>
#include <vector>

namespace agent::system {

inline constexpr const char* PROC_NET_TCP = "/proc/net/tcp";

// The rows of /proc/net/tcp's text, each socket's owner being its uid. The heading and any line
// that does not read as an IPv4 row are skipped.
std::vector<TcpRow> parse_proc_net_tcp(std::string_view text);

}  // namespace agent::system
