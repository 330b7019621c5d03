// Start at login on Windows: the value QuorvelPrinterAgent (REG_SZ) under the current user's Run
// key.
#include "base/win32_text.h"
#include "startup.h"

#include <string>
#include <vector>
#include <windows.h>

namespace agent::system {

namespace {

using base::widen;

// Registry functions return their error code instead of setting GetLastError, so the code is
// passed in. A denied access reads "[WinError 5] " followed by the system's text.
std::string system_text(LSTATUS code) {
    return "[WinError " + std::to_string(code) + "] " + base::error_text(static_cast<DWORD>(code));
}

// Owns one registry handle for the length of a call, so the early returns below need no cleanup.
// Call open once per object: a second call would overwrite the first handle without closing it.
class Key {
public:
    ~Key() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    LSTATUS open(REGSAM access) {
        return RegOpenKeyExW(HKEY_CURRENT_USER, widen(RUN_KEY_PATH).c_str(), 0, access, &key_);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

bool is_enabled() {
    Key key;
    if (key.open(KEY_READ) != ERROR_SUCCESS) {
        return false;
    }
    const std::wstring name = widen(RUN_VALUE_NAME);
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer this first query reports only the type and the size in bytes. A missing
    // value and a non-string type both count as not enabled.
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // The registry does not promise that stored text ends in a null. The extra zeroed element
    // supplies one and also rounds up an odd byte count: 5 bytes give 5 / 2 + 1 = 3 elements, room
    // for 6.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type,
                         reinterpret_cast<LPBYTE>(data.data()), &size) != ERROR_SUCCESS) {
        return false;
    }
    // Only text before the first null counts, so an empty or blank command ends in false.
    for (const wchar_t c : data) {
        if (c == L'\0') {
            break;
        }
        if (c != L' ' && c != L'\t' && c != L'\r' && c != L'\n') {
            return true;
        }
    }
    return false;
}

base::Outcome set_enabled(bool enabled) {
    Key key;
    if (const LSTATUS opened = key.open(KEY_SET_VALUE); opened != ERROR_SUCCESS) {
        return base::Outcome::failure(std::string(STARTUP_FAILED) + system_text(opened));
    }
    const std::wstring name = widen(RUN_VALUE_NAME);
    if (!enabled) {
        const LSTATUS deleted = RegDeleteValueW(key.get(), name.c_str());
        // A value that is already absent counts as removed, so disabling twice succeeds.
        if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
            return base::Outcome::failure(std::string(STARTUP_FAILED) + system_text(deleted));
        }
        return base::Outcome::success(std::string(STARTUP_DISABLED));
    }
    const std::optional<std::string> command = _build_command();
    if (!command) {
        return base::Outcome::failure(std::string(STARTUP_NEEDS_PACKAGED));
    }
    const std::wstring data = widen(*command);
    // The size is in bytes and includes the terminating null: a 10-character command is written as
    // 22 bytes.
    const LSTATUS written = RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                                           reinterpret_cast<const BYTE*>(data.c_str()),
                                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (written != ERROR_SUCCESS) {
        return base::Outcome::failure(std::string(STARTUP_FAILED) + system_text(written));
    }
    return base::Outcome::success(std::string(STARTUP_ENABLED));
}

}  // namespace agent::system
