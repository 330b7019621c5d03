/*
 * Builds the settings from the defaults, the server and the token, and lays `changes` on last, so
 * that a key given there wins.
 */
#include "support/settings.h"

namespace agent::test {

void save_server_settings(const std::string& url, const std::string& token,
                          const config::AgentConfig& changes) {
    config::AgentConfig settings = config::DEFAULT_CONFIG();
    settings["environment"] = "custom";
    settings["server_url"] = url;
    config::set_auth_token(settings, token);
    for (const auto& item : changes.items()) {
        settings[item.key()] = item.value();
    }
    config::save_config(settings);
}

}  // namespace agent::test
