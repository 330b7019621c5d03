#include "provisioned_token.h"

#include "base/logging.h"
#include "base/text.h"
#include "machine_settings.h"

namespace agent::config {

std::filesystem::path provisioned_token_path() {
    return machine_config_dir() / PROVISIONED_TOKEN_FILE_NAME;
}

std::string connection_token(const AgentConfig& config) {
    std::string own = base::trimmed(get_auth_token(config));
    if (!own.empty()) {
        return own;
    }
    // The settings a running agent holds were read at its start or its last save: a policy
    // that locks the server since then is read here, and the machine's token goes to no other.
    const AgentConfig policy = load_policy();
    if (policy_server_unusable()) {
        if (first_sight("servidor da política", "inutilizável")) {
            base::logger(base::CONFIG_LOGGER)
                ->warn("Token da máquina não enviado: a política do servidor não pôde ser lida");
        }
        return {};
    }
    if (policy.contains("environment")) {
        AgentConfig allowed = DEFAULT_CONFIG();
        lay_over(allowed, policy);
        const std::string url = base::trimmed(get_ws_url(config));
        if (url != base::trimmed(get_ws_url(allowed))) {
            if (first_sight("servidor da política", url)) {
                base::logger(base::CONFIG_LOGGER)
                    ->warn("Token da máquina não enviado a {}: a política define outro servidor",
                           url);
            }
            return {};
        }
    }
    return base::trimmed(provisioned_token());
}

}  // namespace agent::config
