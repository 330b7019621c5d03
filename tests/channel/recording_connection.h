// A connection that records what the client sends and delivers nothing: drives the client's own
// message handling without a network (unit tests, the message fuzzer).
#pragma once

#include "channel/connection.h"

#include <string>
#include <vector>

namespace agent::test {

class RecordingConnection final : public channel::Connection {
public:
    boost::asio::awaitable<void> open(std::string) override { co_return; }
    boost::asio::awaitable<std::optional<channel::Incoming>> next(
        std::optional<std::chrono::milliseconds>) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> send_text(std::string text) override {
        sent.push_back(std::move(text));
        co_return;
    }
    boost::asio::awaitable<void> stop() override { co_return; }
    void abort() override {}

    std::vector<std::string> sent;
};

}  // namespace agent::test
