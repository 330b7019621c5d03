// The settings file a test starts from, written where the agent reads it (the folder APPDATA
// names, as config::save_config writes).
#pragma once

#include "config/config.h"
#include "config/machine_settings.h"

#include <filesystem>
#include <string>

namespace agent::test {

// Saves the default settings with the custom server `url` and the access token `token` (stored
// protected, as the settings window stores it), then `changes` laid over them key by key.
void save_server_settings(const std::string& url, const std::string& token,
                          const config::AgentConfig& changes = config::AgentConfig::object());

// The administrator's policy read from `dir` instead of /etc/quorvel while this lives.
class ScopedPolicyDir {
public:
    explicit ScopedPolicyDir(const std::filesystem::path& dir) { config::_set_policy_dir(dir); }
    ~ScopedPolicyDir() { config::_set_policy_dir({}); }
    ScopedPolicyDir(const ScopedPolicyDir&) = delete;
    ScopedPolicyDir& operator=(const ScopedPolicyDir&) = delete;
};

}  // namespace agent::test
