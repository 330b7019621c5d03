/*
 * Finds the user's folders through the wide-character environment, so names outside the ANSI code
 * page survive, and falls back from USERPROFILE to the older drive and path pair.
 */
#include "platform_dirs.h"

#include <cstdlib>
#include <system_error>

namespace agent::config {

std::optional<std::filesystem::path> appdata_dir() {
    const wchar_t* value = _wgetenv(L"APPDATA");
    if (value == nullptr || *value == L'\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::filesystem::path home_dir() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile) {
        return profile;
    }
    const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
    const wchar_t* path = _wgetenv(L"HOMEPATH");
    // Both halves are needed: HOMEDRIVE "C:" joined with HOMEPATH "\Users\ana" gives
    // "C:\Users\ana".
    if (drive != nullptr && path != nullptr) {
        return std::filesystem::path(drive) / path;
    }
    throw std::filesystem::filesystem_error(
        "pasta do usuário desconhecida",
        std::make_error_code(std::errc::no_such_file_or_directory));
}

void create_private_dir(const std::filesystem::path& dir) {
    // The folder under the user's profile already carries the user's own access rights.
    std::filesystem::create_directories(dir);
}

}  // namespace agent::config
