// The road to the server one step at a time, for the diagnosis: name resolution, TCP (through
// the proxy when one applies), the proxy's tunnel, TLS with what the certificate says, the
// WebSocket upgrade and the answer to "auth". Each step is taken with the very code and
// time-outs of the connection (road.h), so the walk never passes a road the agent cannot take.
#pragma once

#include "websocket_client.h"

#include <string>
#include <string_view>
#include <vector>

namespace agent::channel {

// One step of the walk, in the words the diagnosis shows.
struct WalkStep {
    std::string id;     // "net.dns", "net.tcp", "net.tunnel", "net.tls", "net.auth", ...
    std::string title;  // "Resolução de nomes"
    bool ok = true;
    std::string reason;                // what was found
    std::string action;                // what to do; empty when there is nothing to do
    std::vector<std::string> details;  // more facts, one a line (the certificate)
    long long millis = -1;             // how long the step took; -1 when not timed
};

// Walks to the server of `url` with the connection's `options`, up to the first step that fails.
// `token` goes out only over a connection whose certificate verified (or over ws, as the client
// itself would send it); with no token the walk ends after the upgrade. Never throws: an
// unexpected error is a failed step of its own ("net.error").
std::vector<WalkStep> walk_to_server(std::string_view url, std::string_view token,
                                     const ClientOptions& options);

}  // namespace agent::channel
