#include "durable_file_posix.h"

#include "durable_file.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace agent::config {

std::string read_shared(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), file.string());
    }
    return std::move(text).str();
}

void write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    const auto fail = [&file](int code) {
        throw std::system_error(code, std::generic_category(), file.string());
    };
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(errno);
    }
    // An existing file keeps its mode through open: narrowed before anything is written.
    int error = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0 ? 0 : errno;
    for (std::size_t done = 0; error == 0 && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            done += static_cast<std::size_t>(n);
        }
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        fail(error);
    }
}

namespace {

// replace_file; `mode` (when set) instead of the old file's permission bits.
std::error_code replace(const std::filesystem::path& target, std::string_view bytes,
                        const ReplaceFault& fault, std::optional<mode_t> mode) {
    // Runs `call`, which answers 0 or an errno value, unless a fault is injected for `step`.
    const auto run = [&fault](ReplaceStep step, auto call) -> int {
        if (fault) {
            if (const std::error_code injected = fault(step)) {
                return injected.value();
            }
        }
        return call();
    };

    // The permission bits of the file being replaced; a first file takes the process's umask.
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0;

    std::filesystem::path tmp = target;
    tmp += ".tmp" + std::to_string(std::random_device{}());
    int fd = -1;
    int err = run(ReplaceStep::create, [&] {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd < 0 ? errno : 0;
    });
    if (err != 0) {
        throw std::system_error(err, std::generic_category(), target.string());
    }
    if (mode) {
        err = ::fchmod(fd, *mode) == 0 ? 0 : errno;
        if (err != 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::system_error(err, std::generic_category(), target.string());
        }
    } else if (replacing) {
        // Not every file system keeps modes (a FAT stick, some network shares): the save goes
        // on without them there.
        (void)::fchmod(fd, old.st_mode & 07777);
    }

    err = run(ReplaceStep::write, [&] {
        for (std::string_view left = bytes; !left.empty();) {
            const ssize_t n = ::write(fd, left.data(), left.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n < 0 ? errno : EIO;
            }
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        return 0;
    });
    // The data reaches the disk before the name points at it: after a power loss the settings
    // must not come back as an empty or partial file.
    if (err == 0) {
        err = run(ReplaceStep::sync, [fd] { return ::fsync(fd) == 0 ? 0 : errno; });
    }
    // A network or quota-limited file system may report a failed write only at the close. The
    // descriptor is released either way.
    const int closed = ::close(fd) == 0 ? 0 : errno;
    const int close_err = run(ReplaceStep::close, [closed] { return closed; });
    if (err == 0) {
        err = close_err;
    }
    if (err == 0) {
        err = run(ReplaceStep::rename,
                  [&] { return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno; });
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), target.string());
    }

    // The new name reaches the disk too. Until then a power loss may bring back the old file,
    // whole, so a failure here is only reported.
    err = run(ReplaceStep::sync_folder, [&] {
        const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            return errno;
        }
        const int synced = ::fsync(dir) == 0 ? 0 : errno;
        ::close(dir);
        return synced;
    });
    return {err, std::generic_category()};
}

}  // namespace

std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes,
                             const ReplaceFault& fault) {
    return replace(target, bytes, fault, std::nullopt);
}

std::error_code replace_file_with_mode(const std::filesystem::path& target, std::string_view bytes,
                                       mode_t mode) {
    return replace(target, bytes, {}, mode);
}

}  // namespace agent::config
