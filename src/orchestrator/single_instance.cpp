#include "single_instance.h"

namespace agent::orchestrator {

SingleInstanceLock::SingleInstanceLock(std::filesystem::path lock_file)
    : _lock_file(std::move(lock_file)) {}

SingleInstanceLock::~SingleInstanceLock() {
    release();
}

bool SingleInstanceLock::acquire() {
    if (_held) {
        return true;
    }
    if (_fh == system::INVALID_NATIVE_FILE) {
        if (_lock_file.has_parent_path()) {
            std::filesystem::create_directories(_lock_file.parent_path());
        }
        _fh = system::lock_file_open(_lock_file);
    }
    if (system::lock_file_lock(_fh)) {
        return false;
    }
    _held = true;
    // A failure to write the ID counts as a lock held elsewhere; the lock is dropped again so the
    // answer and the state agree.
    if (system::lock_file_write_pid(_fh)) {
        system::lock_file_unlock(_fh);
        _held = false;
        return false;
    }
    return true;
}

void SingleInstanceLock::release() noexcept {
    if (_fh == system::INVALID_NATIVE_FILE) {
        return;
    }
    if (_held) {
        system::lock_file_unlock(_fh);
        _held = false;
    }
    system::lock_file_close(_fh);
    _fh = system::INVALID_NATIVE_FILE;
}

}  // namespace agent::orchestrator
