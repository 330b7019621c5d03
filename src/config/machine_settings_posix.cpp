// The machine's folder and the policy on POSIX: /etc/quorvel and its printer_policy.json, a
// settings file of the locked values, which stays in /etc/quorvel whatever the environment says.
#include "base/logging.h"
#include "machine_settings.h"

#include <cstdlib>

namespace agent::config {

std::filesystem::path machine_config_dir() {
    if (const char* dir = std::getenv(MACHINE_DIR_ENV); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return "/etc/quorvel";
}

namespace {

std::filesystem::path g_policy_dir;

}  // namespace

void _set_policy_dir(const std::filesystem::path& dir) {
    g_policy_dir = dir;
}

AgentConfig load_policy() {
    const std::filesystem::path dir = g_policy_dir.empty() ? "/etc/quorvel" : g_policy_dir;
    const std::filesystem::path file = dir / POLICY_FILE_NAME;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return AgentConfig::object();
    }
    try {
        return checked_policy(read_settings_object(file));
    } catch (const std::exception& e) {
        base::logger(base::CONFIG_LOGGER)
            ->error("Erro ao carregar a política ({}): {}", file.string(), e.what());
        return AgentConfig::object();
    }
}

}  // namespace agent::config
