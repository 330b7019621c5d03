#include "startup.h"

#include "program_path.h"

#include <atomic>

namespace agent::system {

namespace {
std::atomic<bool> g_packaged{false};
}  // namespace

void set_packaged_build(bool packaged) {
    g_packaged = packaged;
}

bool is_packaged_build() {
    return g_packaged;
}

std::optional<std::string> _build_command() {
    if (!is_packaged_build()) {
        return std::nullopt;
    }
    const std::filesystem::path exe = executable_path();
    if (exe.empty()) {
        return std::nullopt;
    }
    // UTF-8 from the system's own (wide) path on every toolchain; string() would use the ANSI
    // code page with some, which cannot hold every user folder's name.
    const std::u8string utf8 = exe.u8string();
    return "\"" + std::string(utf8.begin(), utf8.end()) + "\" --background";
}

}  // namespace agent::system
