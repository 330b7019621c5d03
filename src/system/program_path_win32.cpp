/*
 * Asks Windows for the executable's path, doubling the buffer until it fits.
 */
#include "program_path.h"

#include <vector>
#include <windows.h>

namespace agent::system {

std::filesystem::path executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return {};
        }
        // A cut-off path returns the full buffer size, so only a smaller n is complete.
        if (n < buf.size()) {
            return std::filesystem::path(std::wstring(buf.data(), n));
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace agent::system
