/*
 * Implements the lock file's primitives with Win32 file calls. The open handle carries the lock on
 * byte 0 and is also the one the process ID is written through, so it must stay open as long as
 * the lock is wanted.
 */
#include "lock_file.h"

#include <string>
#include <windows.h>

namespace agent::system {

namespace {

HANDLE handle_of(NativeFile file) {
    return reinterpret_cast<HANDLE>(file);
}

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

}  // namespace

NativeFile lock_file_open(const std::filesystem::path& path) {
    // Sharing is wide open so that a second instance can open the file too; it is turned away by
    // the lock, not by the open.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::system_error(last_error(), path.string());
    }
    return reinterpret_cast<NativeFile>(h);
}

std::error_code lock_file_lock(NativeFile file) {
    // LockFile fails at once when another process holds an overlapping lock.
    if (LockFile(handle_of(file), 0, 0, 1, 0)) {
        return {};
    }
    return last_error();
}

bool lock_file_busy(const std::error_code& error) noexcept {
    // The category must be the one last_error() uses, or a held lock would pass for another
    // failure.
    return error.category() == std::system_category() && error.value() == ERROR_LOCK_VIOLATION;
}

std::error_code lock_file_write_pid(NativeFile file) {
    const HANDLE h = handle_of(file);
    const std::string pid = std::to_string(GetCurrentProcessId());
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) {
        return last_error();
    }
    DWORD written = 0;
    if (!WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) ||
        written != pid.size()) {
        return last_error();
    }
    // Cuts the file where the write ended: "812" written over "10444" would otherwise leave
    // "81244".
    if (!SetEndOfFile(h) || !FlushFileBuffers(h)) {
        return last_error();
    }
    return {};
}

void lock_file_unlock(NativeFile file) noexcept {
    // The range has to equal the one locked, offset 0 and length 1.
    UnlockFile(handle_of(file), 0, 0, 1, 0);
}

void lock_file_close(NativeFile file) noexcept {
    CloseHandle(handle_of(file));
}

}  // namespace agent::system
