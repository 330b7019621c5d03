// A connection that records what the client sends and delivers nothing: drives the client's own
// message handling without a network (unit tests, the message fuzzer).
#pragma once

#include "channel/connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    // Never ends; the wait ends when it is cancelled.
    boost::asio::awaitable<void> ended() override {
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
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
