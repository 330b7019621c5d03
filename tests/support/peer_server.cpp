/*
 * Drives a Node script as a child process: commands go to its standard input and events come back
 * on its standard output, one JSON object per line. Nothing is read in the background;
 * poll_output() fetches output, read_events() parses it into events_, and the waiting methods
 * repeat both until a deadline. events_ only grows, so positions in it stay valid.
 */
#include "peer_server.h"

#include <stdexcept>

namespace agent::test {

using namespace std::chrono_literals;

std::unique_ptr<Process> start_node(const std::string& script, std::vector<std::string> args,
                                    bool piped_stdin) {
    std::vector<std::string> argv{"/usr/bin/env", "node",
                                  std::string(TEST_DATA_DIR) + "/peer/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, std::map<std::string, std::string>{}, piped_stdin);
}

PeerServer::PeerServer(const std::string& auth_plan, std::vector<std::string> extra) {
    std::vector<std::string> args{"--auth", auth_plan, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    node_ = start_node("server.js", args, true);
    const auto listening =
        wait_for([](const nlohmann::json& e) { return e["event"] == "listening"; }, scaled(15s));
    if (!listening) {
        throw std::runtime_error("the WebSocket peer did not start: " + node_->err());
    }
    port_ = (*listening)["port"].get<std::uint16_t>();
    // The callback reads node_ through this. log_ is declared after node_ and so is destroyed
    // first, while the process object still exists.
    log_ = std::make_unique<ServerLog>(
        "the WebSocket peer's output (tests/peer/server.js, port " + std::to_string(port_) + ")",
        [this] {
            node_->poll_output(0ms);
            return node_->out() + (node_->err().empty() ? "" : "standard error:\n" + node_->err());
        });
}

std::string PeerServer::url(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(port_) + "/ws/printer";
}

void PeerServer::read_events() {
    const std::string& out = node_->out();
    std::size_t end;
    // Only complete lines are parsed. With {"a":1}, a newline and half an object in the output,
    // the first 7 characters are parsed, parsed_ becomes 8, and the rest waits for its newline.
    while ((end = out.find('\n', parsed_)) != std::string::npos) {
        events_.push_back(nlohmann::json::parse(out.substr(parsed_, end - parsed_)));
        parsed_ = end + 1;
    }
}

void PeerServer::command(const nlohmann::json& cmd) {
    read_events();
    // Events parsed before the command is sent are skipped, so the acknowledgement of an earlier
    // command is not taken for this one.
    const std::size_t seen = events_.size();
    node_->write_stdin(cmd.dump() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    while (std::chrono::steady_clock::now() < deadline) {
        node_->poll_output(20ms);
        read_events();
        for (std::size_t i = seen; i < events_.size(); ++i) {
            // A "no_connection" answer also ends the wait normally; just silence until the
            // deadline throws.
            if (events_[i]["event"] == "ack" || events_[i]["event"] == "no_connection") {
                return;
            }
        }
    }
    throw std::runtime_error("the WebSocket peer did not acknowledge " + cmd.dump());
}

std::vector<nlohmann::json> PeerServer::events() {
    node_->poll_output(0ms);
    read_events();
    return events_;
}

std::optional<nlohmann::json> PeerServer::wait_for(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Starts at the first event ever recorded, so one that arrived before the call matches at
    // once, and a repeated call with the same condition returns the same event.
    std::size_t checked = 0;
    for (;;) {
        read_events();
        for (; checked < events_.size(); ++checked) {
            if (match(events_[checked])) {
                return events_[checked];
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        node_->poll_output(20ms);
    }
}

std::vector<std::string> PeerServer::messages(int n) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
        if (e["event"] == "message" && (n == 0 || e["n"] == n)) {
            out.push_back(e["text"].get<std::string>());
        }
    }
    return out;
}

// Counts the connections opened since the start, including those closed since.
int PeerServer::connections() {
    int n = 0;
    for (const auto& e : events()) {
        n += e["event"] == "connection" ? 1 : 0;
    }
    return n;
}

}  // namespace agent::test
