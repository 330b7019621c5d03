// The Node WebSocket peer (tests/peer/server.js) as a test drives it.
#pragma once

#include "process.h"
#include "server_log.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent::test {

class PeerServer {
public:
    // `auth_plan`: the answer to "auth" per connection (see server.js); `extra` more arguments.
    explicit PeerServer(const std::string& auth_plan = "ok", std::vector<std::string> extra = {});

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const;

    // Sends one command (see server.js) and waits for its acknowledgement.
    void command(const nlohmann::json& cmd);

    // Every event so far.
    std::vector<nlohmann::json> events();
    // Waits for an event that `match` accepts; nothing on time-out.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds timeout);
    // The texts the agent sent, in order (all connections, or connection `n`).
    std::vector<std::string> messages(int n = 0);
    int connections();

private:
    void read_events();

    std::unique_ptr<Process> node_;
    std::vector<nlohmann::json> events_;
    std::size_t parsed_ = 0;
    std::uint16_t port_ = 0;
    // Printed when a test fails: the peer's events (its standard output) and its errors.
    std::unique_ptr<ServerLog> log_;
};

// Starts a script of tests/peer with node and its arguments.
std::unique_ptr<Process> start_node(const std::string& script, std::vector<std::string> args,
                                    bool piped_stdin);

}  // namespace agent::test
