/*
 * Decides whether a loopback socket belongs to the signed-in user. read_table fetches the system's
 * TCP table, tcp_rows turns it into the common row form, and the row searches give a process ID.
 * process_owner then compares that process's session and user with our own, which self_identity
 * keeps. Whatever cannot be found out ends as Owner::unknown.
 */
#include "socket_owner_win32.h"

#include "base/win32_user.h"

#include <atomic>
#include <optional>
#include <sddl.h>

namespace agent::system {

namespace {

using base::token_user;

struct Identity {
    std::optional<std::vector<BYTE>> sid;
    DWORD session = 0;
    bool session_known = false;
};

// Worked out at the first call and kept, as the process's user and session are taken to stay the
// same. Initialising a local static is thread-safe.
const Identity& self_identity() {
    static const Identity identity = [] {
        Identity id;
        id.sid = token_user(GetCurrentProcess());
        id.session_known = ProcessIdToSessionId(GetCurrentProcessId(), &id.session) != 0;
        return id;
    }();
    return identity;
}

std::optional<std::vector<TcpRow>> read_table() {
    // Room for a single row, so on most machines the first call only reports the size needed.
    std::vector<BYTE> buffer(sizeof(MIB_TCPTABLE_OWNER_PID));
    // The table may grow between the call that sizes it and the call that fills it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        const DWORD r =
            GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        if (r == NO_ERROR) {
            return tcp_rows(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data()));
        }
        if (r != ERROR_INSUFFICIENT_BUFFER) {
            return std::nullopt;
        }
        // The spare 1024 bytes take in rows added before the next call.
        buffer.resize(size + 1024);
    }
    return std::nullopt;
}

Owner owner_of(std::optional<std::uint32_t> pid) {
    return pid ? process_owner(static_cast<DWORD>(*pid)) : Owner::unknown;
}

std::optional<TcpEndpoint> endpoint_of(const sockaddr_in& addr) {
    if (addr.sin_family != AF_INET) {
        return std::nullopt;
    }
    return TcpEndpoint{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

}  // namespace

// The array in the struct is declared with one element, but dwNumEntries rows follow it in memory,
// so the table must lie in its full buffer and not be a copy of the struct. Ports need swapping:
// 8080 is 0x1F90, arrives as 0x901F, and ntohs turns it back.
std::vector<TcpRow> tcp_rows(const MIB_TCPTABLE_OWNER_PID& table) {
    std::vector<TcpRow> rows;
    rows.reserve(table.dwNumEntries);
    const MIB_TCPROW_OWNER_PID* row = table.table;
    for (DWORD i = 0; i < table.dwNumEntries; ++i, ++row) {
        // Addresses in network order; each port in network order in the low 16 bits.
        rows.push_back(TcpRow{
            {ntohl(row->dwLocalAddr), ntohs(static_cast<u_short>(row->dwLocalPort))},
            {ntohl(row->dwRemoteAddr), ntohs(static_cast<u_short>(row->dwRemotePort))},
            // Process 0 (the idle process) stands for no process: TIME_WAIT rows.
            row->dwState == MIB_TCP_STATE_TIME_WAIT || row->dwOwningPid == 0 ? TcpState::unowned
            : row->dwState == MIB_TCP_STATE_LISTEN                           ? TcpState::listen
                                                                             : TcpState::other,
            row->dwOwningPid});
    }
    return rows;
}

// `self` needs both the same session and the same user. The session is compared first, as that
// needs no handle: the same user in another session is already `other`.
Owner process_owner(DWORD pid) {
    const Identity& self = self_identity();
    DWORD session = 0;
    // Process 0: the idle process, which owns no socket of a user.
    if (pid == 0 || !self.sid || !self.session_known || !ProcessIdToSessionId(pid, &session)) {
        return Owner::unknown;
    }
    if (session != self.session) {
        return Owner::other;
    }
    if (pid == GetCurrentProcessId()) {
        return Owner::self;
    }
    // The limited right is enough to reach the token and is granted for more processes than full
    // query access. A refusal, or a process that has ended, gives `unknown`.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return Owner::unknown;
    }
    const auto sid = token_user(process);
    CloseHandle(process);
    if (!sid) {
        return Owner::unknown;
    }
    // EqualSid takes non-const pointers but only reads, hence the casts.
    return EqualSid(const_cast<BYTE*>(sid->data()), const_cast<BYTE*>(self.sid->data()))
               ? Owner::self
               : Owner::other;
}

// Empty when our own token could not be read, so callers must check before building on it.
std::wstring current_user_sid() {
    const Identity& self = self_identity();
    return self.sid ? base::sid_text(*self.sid) : std::wstring();
}

DWORD current_session() {
    return self_identity().session;
}

namespace {

// Atomic, so that the function can be exchanged while another thread is calling through it.
std::atomic<ForegroundGrant> foreground_grant{AllowSetForegroundWindow};

}  // namespace

void allow_foreground(DWORD pid) {
    foreground_grant.load()(pid);
}

// Null brings back the system's AllowSetForegroundWindow, so the stored pointer can always be
// called.
void set_foreground_grant(ForegroundGrant grant) {
    foreground_grant = grant != nullptr ? grant : AllowSetForegroundWindow;
}

Owner loopback_listener_owner(std::uint16_t port) {
    const auto rows = read_table();
    return rows ? owner_of(listener_row_owner(*rows, port)) : Owner::unknown;
}

void let_listener_take_foreground(std::uint16_t port) {
    const auto rows = read_table();
    // Does nothing when the table cannot be read, no single listener is found, or the row names
    // process 0.
    if (const auto pid = rows ? listener_row_owner(*rows, port) : std::nullopt; pid && *pid != 0) {
        allow_foreground(static_cast<DWORD>(*pid));
    }
}

Owner loopback_peer_owner(const Socket& accepted) {
    const auto s = static_cast<SOCKET>(accepted.handle());
    sockaddr_in ours{};
    sockaddr_in theirs{};
    int ours_len = sizeof(ours);
    int theirs_len = sizeof(theirs);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
        getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
        return Owner::unknown;
    }
    // Both ends must be IPv4, because the table was asked for AF_INET rows only.
    const auto local = endpoint_of(ours);
    const auto peer = endpoint_of(theirs);
    const auto rows = read_table();
    if (!local || !peer || !rows) {
        return Owner::unknown;
    }
    // The peer's own row: its end is the peer's address, its other end ours.
    return owner_of(connection_row_owner(*rows, *peer, *local));
}

}  // namespace agent::system
