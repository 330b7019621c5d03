#include "support/port_holder.h"

#include "orchestrator/activation_server.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace agent::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t COMMAND_LINE_SHOWN = 200;

// The port of a table's address ("0100007F:CC9B", IPv6 "00000000000000000000000000000000:CC9B").
std::optional<std::uint16_t> port_of(std::string_view address) {
    const auto colon = address.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(address.data() + colon + 1, address.data() + address.size(), port, 16).ec !=
            std::errc()) {
        return std::nullopt;
    }
    return port;
}

// A socket of the kernel's TCP tables whose own end is bound to the port.
struct BoundSocket {
    std::string inode;
    std::string uid;
    bool listening = false;
};

// The sockets bound to `port` on any address, IPv4 and IPv6 (an IPv6 listener on every address
// takes 127.0.0.1 too). Rows of inode 0 are left out: no process holds them any more (TIME_WAIT),
// and they keep no listener out.
std::vector<BoundSocket> bound_sockets(std::uint16_t port) {
    std::vector<BoundSocket> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode)) {
                continue;
            }
            if (port_of(local) != port || inode == "0") {
                continue;
            }
            constexpr std::string_view TCP_LISTEN = "0A";
            found.push_back({inode, uid, state == TCP_LISTEN});
        }
    }
    return found;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "process 1234 (printer_agent: /path/printer_agent --background)": its name and command line.
std::string describe_process(const fs::path& proc_dir) {
    std::string name = read_text(proc_dir / "comm");
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    std::string command = read_text(proc_dir / "cmdline");
    while (!command.empty() && command.back() == '\0') {
        command.pop_back();
    }
    for (char& c : command) {
        if (c == '\0') {
            c = ' ';
        }
    }
    if (command.size() > COMMAND_LINE_SHOWN) {
        command = command.substr(0, COMMAND_LINE_SHOWN) + "...";
    }
    return "process " + proc_dir.filename().string() + " (" + name +
           (command.empty() ? "" : ": " + command) + ")";
}

// The processes that have socket `inode` open, as describe_process says them. Only the
// processes whose descriptors this user may read are seen (all of them for root).
std::vector<std::string> processes_with(const std::string& inode) {
    const std::string target = "socket:[" + inode + "]";
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fd_ec;
        for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd->path(), link_ec).string() == target) {
                found.push_back(describe_process(proc->path()));
                break;
            }
        }
    }
    return found;
}

// Whether a listener can take 127.0.0.1:`port` now, bound and listening as the agent's is.
bool can_listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool listens = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
                         ::listen(fd, 1) == 0;
    ::close(fd);
    return listens;
}

}  // namespace

std::string port_holders(std::uint16_t port) {
    std::string text;
    for (const BoundSocket& bound : bound_sockets(port)) {
        const std::string what = bound.listening ? "listening" : "connected";
        auto processes = processes_with(bound.inode);
        if (processes.empty()) {
            processes.push_back("a process of uid " + bound.uid +
                                " that this user cannot look into");
        }
        for (const std::string& process : processes) {
            text += (text.empty() ? "" : "; ") + process + ", " + what;
        }
    }
    return text;
}

::testing::AssertionResult wait_port_free(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!can_listen(port)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string holders = port_holders(port);
            return ::testing::AssertionFailure()
                   << "127.0.0.1:" << port << " is still taken after " << timeout.count()
                   << " ms, by "
                   << (holders.empty() ? "a socket that the kernel's tables no longer show"
                                       : holders)
                   << ". Another program on this machine holds the port (an agent started by "
                      "hand, a benchmark's); end it and run the test again.";
        }
        std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult wait_activation_port_free() {
    return wait_port_free(orchestrator::ACTIVATION_PORT, scaled(30s));
}

}  // namespace agent::test
