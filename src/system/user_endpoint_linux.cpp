#include "loopback.h"
#include "user_endpoint.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace agent::system {

using namespace std::chrono_literals;

namespace {

constexpr int BACKLOG = 2;
// Only when the waker could not be made: how often a wait looks at the wake flag.
constexpr auto FALLBACK_WAIT = 500ms;

std::optional<sockaddr_un> unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// The user of the process at the other end of a connected Unix socket.
bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
           cred.uid == ::geteuid();
}

}  // namespace

std::string user_endpoint_address(std::string_view name, std::string_view /*private_part*/) {
    // The runtime folder must be this user's own: whoever owns the folder decides what lies in it.
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (dir == nullptr || dir[0] != '/' || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return {};
    }
    std::string path(dir);
    if (path.back() != '/') {
        path += '/';
    }
    path += name;
    path += ".sock";
    return unix_address(path) ? path : std::string();
}

struct UserEndpoint::Impl {
    std::string address;
    Socket listener;
    Waker waker;
    std::atomic<bool> woken{false};
    dev_t dev = 0;
    ino_t ino = 0;
};

UserEndpoint::UserEndpoint(std::string_view name, std::string_view /*private_part*/)
    : impl_(std::make_unique<Impl>()) {
    const std::string path = user_endpoint_address(name);
    const auto addr = unix_address(path);
    if (!addr) {
        return;
    }
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        return;
    }
    // A socket at this path is one this user's agent left behind when it ended without removing
    // it: the single-instance lock says that no other agent of this user runs.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
    }
    const int fd = static_cast<int>(s.handle());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        return;
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, BACKLOG) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
        ::unlink(path.c_str());
        return;
    }
    impl_->address = path;
    impl_->dev = st.st_dev;
    impl_->ino = st.st_ino;
    impl_->listener = std::move(s);
}

UserEndpoint::~UserEndpoint() {
    if (!valid()) {
        return;
    }
    // Removed only while it is still the socket bound here.
    struct stat st {};
    if (::lstat(impl_->address.c_str(), &st) == 0 && st.st_dev == impl_->dev &&
        st.st_ino == impl_->ino) {
        ::unlink(impl_->address.c_str());
    }
}

bool UserEndpoint::valid() const {
    return impl_->listener.valid();
}

const std::string& UserEndpoint::address() const {
    return impl_->address;
}

void UserEndpoint::wake() noexcept {
    impl_->woken = true;
    impl_->waker.wake();
}

UserEndpoint::Received UserEndpoint::receive(std::string& message, std::size_t max_bytes,
                                             std::chrono::milliseconds read_timeout) {
    message.clear();
    if (!valid()) {
        return Received::failed;
    }
    for (;;) {
        if (impl_->woken) {
            return Received::woken;
        }
        const WaitResult waited = wait_readable(impl_->listener, impl_->waker, -1ms, FALLBACK_WAIT);
        if (waited == WaitResult::woken) {
            return Received::woken;
        }
        if (waited == WaitResult::error) {
            return Received::failed;
        }
        if (waited == WaitResult::ready) {
            break;
        }
    }
    auto conn = accept_connection(impl_->listener);
    if (!conn) {
        return Received::failed;
    }
    if (!peer_is_this_user(static_cast<int>(conn->handle()))) {
        return Received::refused;
    }
    if (wait_readable(*conn, read_timeout) == WaitResult::ready) {
        message = read_once(*conn, max_bytes).value_or(std::string());
    }
    return Received::message;
}

bool send_to_user_endpoint(std::string_view name, std::string_view bytes,
                           std::chrono::milliseconds timeout, std::string_view /*private_part*/) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto addr = unix_address(user_endpoint_address(name));
    if (!addr) {
        return false;
    }
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        return false;
    }
    const int fd = static_cast<int>(s.handle());
    // Bounds a connect that waits for room in a full backlog.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // The listener's credentials, taken when it listened: only this user's agent gets the bytes.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        !peer_is_this_user(fd) || !send_all(s, bytes, timeout)) {
        return false;
    }
    // Open until the listener has read and closed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() > 0 && wait_readable(s, left) == WaitResult::ready) {
        (void)read_once(s, 1);
    }
    return true;
}

}  // namespace agent::system
