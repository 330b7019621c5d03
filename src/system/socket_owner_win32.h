// The Windows side of socket_owner.h: GetExtendedTcpTable's rows name each socket's owning
// process, and a process counts as this user's when its token's user SID and its session are
// this process's own.
#pragma once

#include "socket_owner.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <string>
#include <vector>

namespace agent::system {

// The rows of an IPv4 table with owning processes (TCP_TABLE_OWNER_PID_*), each owner being a
// process ID.
std::vector<TcpRow> tcp_rows(const MIB_TCPTABLE_OWNER_PID& table);

// Whether process `pid` runs as this user in this session: `unknown` when the process cannot be
// opened or its token read (another user's process, as a rule).
Owner process_owner(DWORD pid);

// This process's user SID in its text form ("S-1-5-21-..."), and its session; "" and 0 when
// the token cannot be read.
std::wstring current_user_sid();
DWORD current_session();

// Windows lets only the foreground process bring a window forward, and that process may pass
// the right on: a second start (which the user has just started, so in the foreground) passes
// it to the running agent (process `pid`) before it asks for the settings window.
void allow_foreground(DWORD pid);

// What allow_foreground calls: AllowSetForegroundWindow, unless a test watches the call.
using ForegroundGrant = BOOL(WINAPI*)(DWORD pid);
void set_foreground_grant(ForegroundGrant grant);

}  // namespace agent::system
