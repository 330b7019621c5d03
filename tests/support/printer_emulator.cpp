#include "printer_emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace agent::test {

namespace {

int bind_loopback(std::uint16_t port, bool listen_now) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        (listen_now && ::listen(fd, 16) != 0)) {
        throw std::runtime_error("printer emulator: cannot bind");
    }
    return fd;
}

// One line per connection that has ended: its size, and its first and last bytes in hex (a
// ticket starts with ESC @ and ends with its cut).
std::string summary(const std::vector<std::string>& streams) {
    if (streams.empty()) {
        return "no connection has ended\n";
    }
    const auto hex = [](const std::string& bytes, std::size_t from, std::size_t to) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            out += {digits[byte >> 4], digits[byte & 15], ' '};
        }
        return out;
    };
    std::string text;
    for (std::size_t n = 0; n < streams.size(); ++n) {
        const std::string& bytes = streams[n];
        text +=
            "connection " + std::to_string(n + 1) + ": " + std::to_string(bytes.size()) + " bytes";
        if (bytes.size() <= 48) {
            text += ": " + hex(bytes, 0, bytes.size());
        } else {
            text += ", first: " + hex(bytes, 0, 32) +
                    "..., last: " + hex(bytes, bytes.size() - 16, bytes.size());
        }
        text += "\n";
    }
    return text;
}

std::uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

PrinterEmulator::PrinterEmulator() : listener_(bind_loopback(0, true)) {
    port_ = port_of(listener_);
    thread_ = std::thread([this] { serve(); });
    log_ = std::make_unique<ServerLog>(
        "the printer emulator's received bytes (port " + std::to_string(port_) + ")",
        [this] { return summary(received()); });
}

PrinterEmulator::~PrinterEmulator() {
    log_.reset();  // printed while the connections' bytes are still here
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

std::string PrinterEmulator::device_uri() const {
    return "socket://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> PrinterEmulator::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool PrinterEmulator::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

void PrinterEmulator::serve() {
    // One connection at a time, like a real receipt printer.
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        std::string data;
        char buf[8192];
        while (!stop_) {
            pollfd c{conn, POLLIN, 0};
            if (::poll(&c, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
        ::close(conn);
        {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(data));
        }
        changed_.notify_all();
    }
}

std::uint16_t refused_port() {
    // Bound but never listening: the port stays ours (no other test can take it) and every
    // connection to it is refused. The socket is kept open for the life of the process.
    static const int fd = bind_loopback(0, false);
    return port_of(fd);
}

}  // namespace agent::test
