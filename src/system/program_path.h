// Where the running program lives. Implemented once per platform (program_path_posix.cpp,
// program_path_win32.cpp).
#pragma once

#include <filesystem>

namespace agent::system {

// The full path of the running executable, from the system (empty when it cannot be had).
std::filesystem::path executable_path();

}  // namespace agent::system
