/*
 * Resolves Linux's /proc/self/exe link; errors give an empty path, not an exception.
 */
#include "program_path.h"

namespace agent::system {

std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace agent::system
