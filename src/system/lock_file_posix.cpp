#include "lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace agent::system {

namespace {

flock byte_zero(short type) {
    flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fl.l_pid = 0;  // must be 0 for open-file-description locks
    return fl;
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

NativeFile lock_file_open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(last_error(), path.string());
    }
    return fd;
}

std::error_code lock_file_lock(NativeFile file) {
    const int fd = static_cast<int>(file);
    flock fl = byte_zero(F_WRLCK);
    // An open-file-description lock belongs to this open file alone: no other descriptor of the
    // process (a library opening and closing the same file, say) can drop it by closing.
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        return {};
    }
    if (errno != EINVAL) {
        return last_error();
    }
    fl = byte_zero(F_WRLCK);  // kernels without OFD locks: classic process lock
    if (::fcntl(fd, F_SETLK, &fl) == 0) {
        return {};
    }
    return last_error();
}

bool lock_file_busy(const std::error_code& error) noexcept {
    // fcntl answers a lock held elsewhere with EACCES or EAGAIN, depending on the system.
    return error.category() == std::generic_category() &&
           (error.value() == EAGAIN || error.value() == EACCES || error.value() == EWOULDBLOCK);
}

std::error_code lock_file_write_pid(NativeFile file) {
    const int fd = static_cast<int>(file);
    const std::string pid = std::to_string(::getpid());
    std::size_t done = 0;
    while (done < pid.size()) {
        const ssize_t n =
            ::pwrite(fd, pid.data() + done, pid.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(pid.size())) != 0) {
        return last_error();
    }
    return {};
}

void lock_file_unlock(NativeFile file) noexcept {
    const int fd = static_cast<int>(file);
    flock fl = byte_zero(F_UNLCK);
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        fl = byte_zero(F_UNLCK);
        ::fcntl(fd, F_SETLK, &fl);
    }
}

void lock_file_close(NativeFile file) noexcept {
    ::close(static_cast<int>(file));
}

}  // namespace agent::system
