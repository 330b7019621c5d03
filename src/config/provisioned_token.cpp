#include "provisioned_token.h"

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
    return base::trimmed(provisioned_token());
}

}  // namespace agent::config
