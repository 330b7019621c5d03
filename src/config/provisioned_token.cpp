#include "provisioned_token.h"

#include "base/text.h"

namespace agent::config {

std::string connection_token(const AgentConfig& config) {
    std::string own = base::trimmed(get_auth_token(config));
    if (!own.empty()) {
        return own;
    }
    return base::trimmed(provisioned_token());
}

}  // namespace agent::config
