// The few file-system facts that differ between platforms. Implemented once per platform
// (platform_dirs_posix.cpp, platform_dirs_win32.cpp).
#pragma once

#include <filesystem>
#include <optional>

namespace agent::config {

// The folder that APPDATA names, when the variable is set to a non-empty value.
std::optional<std::filesystem::path> appdata_dir();

// The user's home folder.
std::filesystem::path home_dir();

// Creates `dir` and its missing parents; `dir` itself is made private to the user (mode 0700 on
// POSIX) when it is created here. An existing folder is left as it is. Throws
// std::filesystem::filesystem_error with the system's text on failure.
void create_private_dir(const std::filesystem::path& dir);

}  // namespace agent::config
