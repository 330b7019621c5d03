// What the diagnosis's files share: the settings as they were read, and the network walk.
#pragma once

#include "config/config.h"
#include "diagnosis.h"

#include <string>
#include <vector>

namespace agent::orchestrator {

// The settings file as the diagnosis read it (the defaults where it is missing or unreadable).
struct SettingsView {
    std::filesystem::path path;
    bool found = false;
    bool readable = false;
    config::AgentConfig config = config::DEFAULT_CONFIG();
    std::string url;
    std::string token;  // in the clear, kept in memory only: never written out
    std::string token_error;
};

// Name resolution, TCP (through the proxy when one applies), TLS, the WebSocket upgrade and the
// answer to "auth": one check per step, up to the first that fails.
void check_network(const SettingsView& settings, const DiagnosisOptions& options,
                   std::vector<Check>& out);

}  // namespace agent::orchestrator
