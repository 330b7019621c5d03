#include "single_instance.h"

namespace agent::core {

SingleInstanceLock::SingleInstanceLock(std::filesystem::path lock_file)
    : _lock_file(std::move(lock_file)) {}

SingleInstanceLock::~SingleInstanceLock() {
    release();
}

bool SingleInstanceLock::acquire() {
    if (_held) {
        return true;
    }
    if (_fh == INVALID_NATIVE_FILE) {
        if (_lock_file.has_parent_path()) {
            std::filesystem::create_directories(_lock_file.parent_path());
        }
        _fh = lock_file_open(_lock_file);
    }
    if (lock_file_lock(_fh)) {
        return false;
    }
    _held = true;
    // A failure to write the ID counts as a lock held elsewhere; the lock is dropped again so the
    // answer and the state agree.
    if (lock_file_write_pid(_fh)) {
        lock_file_unlock(_fh);
        _held = false;
        return false;
    }
    return true;
}

void SingleInstanceLock::release() noexcept {
    if (_fh == INVALID_NATIVE_FILE) {
        return;
    }
    if (_held) {
        lock_file_unlock(_fh);
        _held = false;
    }
    lock_file_close(_fh);
    _fh = INVALID_NATIVE_FILE;
}

}  // namespace agent::core
