#include "socket_owner_linux.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace agent::system {

namespace {

template <typename T>
bool parse_number(std::string_view text, T& value, int base) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    return ec == std::errc() && ptr == end;
}

// "0100007F:CC9B": the address as the kernel keeps it (network order, printed as a number in
// the machine's own order) and the port in hexadecimal.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon != 8 || text.size() != 13) {
        return std::nullopt;  // an IPv6 row, or not a row at all
    }
    std::uint32_t raw = 0;
    std::uint16_t port = 0;
    if (!parse_number(text.substr(0, colon), raw, 16) ||
        !parse_number(text.substr(colon + 1), port, 16)) {
        return std::nullopt;
    }
    return TcpEndpoint{ntohl(raw), port};
}

constexpr std::size_t READ_CHUNK = 1 << 20;
constexpr int READ_ATTEMPTS = 3;

std::optional<TcpRow> parse_row(std::string_view line) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::string_view fields[10];
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < std::size(fields)) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos) {
            return std::nullopt;
        }
        const auto end = std::min(line.find_first_of(" \t", pos), line.size());
        fields[count++] = line.substr(pos, end - pos);
        pos = end;
    }
    const auto local = parse_endpoint(fields[1]);
    const auto remote = parse_endpoint(fields[2]);
    unsigned state = 0;
    std::uint32_t uid = 0;
    unsigned long inode = 0;
    if (!local || !remote || !parse_number(fields[3], state, 16) ||
        !parse_number(fields[7], uid, 10) || !parse_number(fields[9], inode, 10)) {
        return std::nullopt;
    }
    constexpr unsigned TCP_LISTEN = 0x0A;
    // Inode 0: no process holds the socket. A TIME_WAIT row, or a connection that its process
    // has closed (the kernel shows one that it keeps only for the closing handshake as uid 0).
    return TcpRow{*local, *remote,
                  inode == 0            ? TcpState::unowned
                  : state == TCP_LISTEN ? TcpState::listen
                                        : TcpState::other,
                  uid};
}

// Pages mapped for one read of the table and unmapped after it. Only the pages the kernel
// writes cost memory, and all of them go back to the system at once: the allocator would have
// kept a buffer of this size in its heap after the first lookup (it serves blocks of a size it
// has seen freed from its heap from then on, and keeps them when they are freed).
class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() {
        if (_data != nullptr) {
            ::munmap(_data, _capacity);
        }
    }

    // Room for `more` bytes after the first `used`; false when the system has no memory left.
    bool reserve(std::size_t used, std::size_t more) {
        if (used + more <= _capacity) {
            return true;
        }
        const std::size_t capacity = std::max(_capacity * 2, used + more);
        void* data = _data == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                      : ::mremap(_data, _capacity, capacity, MREMAP_MAYMOVE);
        if (data == MAP_FAILED) {
            return false;
        }
        _data = static_cast<char*>(data);
        _capacity = capacity;
        return true;
    }
    char* data() const { return _data; }

private:
    char* _data = nullptr;
    std::size_t _capacity = 0;
};

// The kernel writes the table while sockets come and go; what one read() gets is written in one
// go, while a table read in several pieces may miss a row that moved between them. So the
// buffer is large, and a lookup that finds no row reads the table again.
std::optional<std::vector<TcpRow>> read_table() {
    const int fd = ::open(PROC_NET_TCP, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    ReadBuffer buffer;
    std::size_t size = 0;
    for (;;) {
        if (!buffer.reserve(size, READ_CHUNK)) {
            ::close(fd);
            return std::nullopt;
        }
        const ssize_t n = ::read(fd, buffer.data() + size, READ_CHUNK);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            if (n < 0) {
                return std::nullopt;
            }
            return parse_proc_net_tcp(std::string_view(buffer.data(), size));
        }
        size += static_cast<std::size_t>(n);
    }
}

// `lookup` over the table, read again while it finds no row.
template <typename Lookup>
std::optional<std::optional<std::uint32_t>> look_up(Lookup lookup) {
    std::optional<std::uint32_t> found;
    for (int attempt = 0; attempt < READ_ATTEMPTS && !found; ++attempt) {
        const auto rows = read_table();
        if (!rows) {
            return std::nullopt;
        }
        found = lookup(*rows);
    }
    return found;
}

Owner owner_of(std::optional<std::uint32_t> uid) {
    if (!uid) {
        return Owner::unknown;
    }
    return *uid == ::geteuid() ? Owner::self : Owner::other;
}

std::optional<TcpEndpoint> endpoint_of(const sockaddr_in& addr) {
    if (addr.sin_family != AF_INET) {
        return std::nullopt;
    }
    return TcpEndpoint{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

}  // namespace

std::vector<TcpRow> parse_proc_net_tcp(std::string_view text) {
    std::vector<TcpRow> rows;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        if (const auto row = parse_row(text.substr(0, end))) {
            rows.push_back(*row);
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return rows;
}

Owner loopback_listener_owner(std::uint16_t port) {
    const auto uid = look_up([&](const auto& rows) { return listener_row_owner(rows, port); });
    return uid ? owner_of(*uid) : Owner::unknown;
}

void let_listener_take_foreground(std::uint16_t) {}

Owner loopback_peer_owner(const Socket& accepted) {
    const int fd = static_cast<int>(accepted.handle());
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t ours_len = sizeof(ours);
    socklen_t theirs_len = sizeof(theirs);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
        return Owner::unknown;
    }
    const auto local = endpoint_of(ours);
    const auto peer = endpoint_of(theirs);
    if (!local || !peer) {
        return Owner::unknown;
    }
    // The peer's own row: its end is the peer's address, its other end ours.
    const auto uid =
        look_up([&](const auto& rows) { return connection_row_owner(rows, *peer, *local); });
    return uid ? owner_of(*uid) : Owner::unknown;
}

}  // namespace agent::system
