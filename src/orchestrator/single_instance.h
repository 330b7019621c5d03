// Only one agent runs per user: the running one holds a lock on the first byte of the lock file.
#pragma once

#include "config/config.h"
#include "system/lock_file.h"

#include <filesystem>

namespace agent::orchestrator {

class SingleInstanceLock {
public:
    explicit SingleInstanceLock(std::filesystem::path lock_file);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True when this process now holds the lock. False when another process holds it or
    // locking failed. Throws std::system_error when the folder or the file cannot be created or
    // opened.
    bool acquire();

    // Gives the lock up and closes the file; safe to call more than once.
    void release() noexcept;

    const std::filesystem::path& lock_file() const { return _lock_file; }

private:
    std::filesystem::path _lock_file;
    system::NativeFile _fh = system::INVALID_NATIVE_FILE;
    bool _held = false;
};

}  // namespace agent::orchestrator
