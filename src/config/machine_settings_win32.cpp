// The machine's folder and the policy on Windows: %ProgramData%\Quorvel, and the locked values
// under HKLM\SOFTWARE\Policies\Quorvel\PrinterAgent (REG_SZ for a text, REG_DWORD 0 or 1 for a
// switch; a switch given as REG_SZ "0"/"1"/"true"/"false" counts too).
#include "base/logging.h"
#include "base/win32_text.h"
#include "machine_settings.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <cstdlib>
#include <vector>

namespace agent::config {

namespace {

// A switch's REG_SZ form, or the text itself when it is none of them.
AgentConfig text_value(const std::string& key, const std::string& text) {
    // The key's default decides, not the text: "1" becomes true for a boolean key but stays "1"
    // for a text key. The match is exact, so "True" or "yes" for a boolean key stays text, and
    // checked_policy then skips it for its type.
    const auto known = DEFAULT_CONFIG().find(key);
    if (known != DEFAULT_CONFIG().end() && known->is_boolean()) {
        if (text == "1" || text == "true") {
            return true;
        }
        if (text == "0" || text == "false") {
            return false;
        }
    }
    return text;
}

}  // namespace

std::filesystem::path machine_config_dir() {
    if (const wchar_t* dir = _wgetenv(L"QUORVEL_MACHINE_DIR"); dir != nullptr && *dir != L'\0') {
        return dir;
    }
    PWSTR folder = nullptr;
    // Stays in use when the system cannot name the folder.
    std::filesystem::path base = L"C:\\ProgramData";
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder))) {
        base = folder;
    }
    // The buffer is the caller's to free whether or not the call succeeded; a null pointer is
    // accepted.
    CoTaskMemFree(folder);
    return base / CONFIG_DIR_NAME;
}

// Collects the registry values into one JSON object, so that checked_policy applies the same rules
// here as to a policy that comes from a file.
AgentConfig load_policy() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Quorvel\\PrinterAgent", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        set_policy_server_unusable(false);
        return AgentConfig::object();
    }
    bool unreadable = false;  // a value that could not be read may be the server's
    AgentConfig raw = AgentConfig::object();
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // Both sizes are set anew in each round, because the call overwrites them with the lengths
        // it found.
        DWORD name_size = 256;
        DWORD type = 0;
        BYTE data[4096];
        // Two bytes are held back for a terminator, as registry strings may be stored without one.
        // With 4094 bytes of data, the zeros below land at 4094 and 4095, the last two of the
        // buffer.
        DWORD data_size = sizeof(data) - sizeof(wchar_t);
        const LSTATUS status =
            RegEnumValueW(key, index, name, &name_size, nullptr, &type, data, &data_size);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS) {
            unreadable = true;
            // Read at every load: said once until the failure changes.
            const std::string why = base::error_text(static_cast<DWORD>(status));
            // The source is the value's index, as its name may not have been read.
            if (first_sight("política:valor " + std::to_string(index), why)) {
                base::logger(base::CONFIG_LOGGER)
                    ->warn("Política: valor {} ilegível: {}", index, why);
            }
            continue;
        }
        const std::string text_name = base::narrow(name);
        if (type == REG_DWORD && data_size == sizeof(DWORD)) {
            DWORD number = 0;
            // Copied out, since a byte buffer need not be aligned for a DWORD.
            std::memcpy(&number, data, sizeof(number));
            // Any number but 0 counts as true. For a key whose default is a text, the boolean is
            // then skipped by checked_policy.
            raw[text_name] = number != 0;
        } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
            data[data_size] = 0;
            data[data_size + 1] = 0;
            // A REG_EXPAND_SZ is taken as it stands: its %NAME% references are not expanded.
            raw[text_name] = text_value(text_name, base::narrow(reinterpret_cast<wchar_t*>(data)));
        } else if (first_sight("política:tipo " + text_name, std::to_string(type))) {
            base::logger(base::CONFIG_LOGGER)
                ->warn("Política ignorada: {} não é REG_SZ nem REG_DWORD", text_name);
        }
    }
    RegCloseKey(key);
    AgentConfig kept = checked_policy(raw);
    if (unreadable) {
        // Must follow checked_policy, which sets the flag from the values that were read and would
        // clear this one.
        set_policy_server_unusable(true);
    }
    return kept;
}

std::optional<std::filesystem::path> policy_file_path() {
    return std::nullopt;
}

AgentConfig load_policy_values(const std::vector<std::string_view>& keys, bool& failed) {
    failed = false;
    AgentConfig values = AgentConfig::object();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Quorvel\\PrinterAgent", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return values;
    }
    for (const std::string_view name : keys) {
        // Asks for each value by name, so other values under the key cannot affect `failed`.
        // Nothing is converted by a key's default as in load_policy: a REG_SZ "1" stays the text
        // "1" for the reader to interpret.
        const std::wstring wide = base::widen(name);
        DWORD type = 0;
        BYTE data[4096];
        DWORD data_size = sizeof(data) - sizeof(wchar_t);
        const LSTATUS status =
            RegQueryValueExW(key, wide.c_str(), nullptr, &type, data, &data_size);
        // A value that is not set is no failure; its key is left out of the result.
        if (status == ERROR_FILE_NOT_FOUND) {
            continue;
        }
        // This includes a value too long for the buffer, which the call refuses rather than cuts
        // short.
        if (status != ERROR_SUCCESS) {
            failed = true;
            continue;
        }
        if (type == REG_DWORD && data_size == sizeof(DWORD)) {
            DWORD number = 0;
            std::memcpy(&number, data, sizeof(number));
            values[std::string(name)] = number != 0;
        } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
            data[data_size] = 0;
            data[data_size + 1] = 0;
            values[std::string(name)] = base::narrow(reinterpret_cast<wchar_t*>(data));
        } else {
            // The value is there but in a form that gives neither a text nor a switch, such as
            // REG_BINARY, so the caller must not take it for unset.
            failed = true;
        }
    }
    RegCloseKey(key);
    return values;
}

}  // namespace agent::config
