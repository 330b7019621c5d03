/*
 * Looks for the user's folders in the environment first, with the system's user database as the
 * fallback for the home folder, and creates folders through mkdir so that the mode is set at
 * creation.
 */
#include "platform_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace agent::config {

std::optional<std::filesystem::path> appdata_dir() {
    const char* value = std::getenv("APPDATA");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    // sysconf gives -1 when it has no figure, hence 16384. The entry's strings live in buf, so
    // pw_dir is copied into the returned path before buf goes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    throw std::filesystem::filesystem_error(
        "pasta do usuário desconhecida",
        std::make_error_code(std::errc::no_such_file_or_directory));
}

void create_private_dir(const std::filesystem::path& dir) {
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path());
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
        return;
    }
    // Saved before is_directory can change errno. EEXIST also comes back for a plain file, which
    // still has to fail.
    const int err = errno;
    std::error_code ec;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) {
        return;
    }
    throw std::filesystem::filesystem_error("não foi possível criar a pasta", dir,
                                            std::error_code(err, std::generic_category()));
}

}  // namespace agent::config
