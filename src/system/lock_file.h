// The file primitives behind the single-instance lock. Implemented once per platform
// (lock_file_posix.cpp, lock_file_win32.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace agent::system {

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeFile = std::intptr_t;
inline constexpr NativeFile INVALID_NATIVE_FILE = -1;

// Opens `path` for reading and writing, creating it when missing and never truncating it.
// Throws std::system_error with the system's text.
NativeFile lock_file_open(const std::filesystem::path& path);

// Takes an exclusive lock on the byte range of length 1 at offset 0 without waiting. Only the
// process (on POSIX: the open file) that took it can drop it.
std::error_code lock_file_lock(NativeFile file);

// Whether a failure of lock_file_lock means that another holder has the lock (as opposed to a
// file system that cannot lock, say).
bool lock_file_busy(const std::error_code& error) noexcept;
// Makes the file's content this process's ID in decimal digits and nothing else.
std::error_code lock_file_write_pid(NativeFile file);

void lock_file_unlock(NativeFile file) noexcept;
void lock_file_close(NativeFile file) noexcept;

}  // namespace agent::system
