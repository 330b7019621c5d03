// What the agent's files share: its logger, the settings it reads, and the connection thread
// (`PrinterAgent::Loop`). Included by the agent*.cpp files only.
//
// The agent's files: agent.cpp, its life (start, exit, the threads' end, start at login);
// agent_connection.cpp, the connection requests and their turns; agent_print.cpp, print results
// and test prints; agent_status.cpp, the status and where it shows (tray, settings window) and
// the printer monitor.
#pragma once

#include "agent.h"
#include "base/logging.h"
#include "channel/websocket_client.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace agent::orchestrator {

inline std::shared_ptr<spdlog::logger> agent_log() {
    return base::logger(base::AGENT_LOGGER);
}

inline std::string text_setting(const config::AgentConfig& cfg, const char* key) {
    const auto it = cfg.find(key);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The connection thread: its event loop, the worker pool for print jobs, and the current client.
struct PrinterAgent::Loop {
    // The pool is declared before the loop so it outlives it: the loop's destruction drops the
    // coroutines it still holds, and with them clients whose executor is a strand of the pool.
    boost::asio::thread_pool workers{2};
    // Print jobs of every client run here one at a time: a job of an old client that is still
    // printing never runs beside the next client's (each pipeline purges the queue).
    boost::asio::strand<boost::asio::thread_pool::executor_type> print_jobs{
        boost::asio::make_strand(workers)};

    // Connection requests take turns (loop thread only). Declared before the loop, so they
    // outlive it: the loop's destruction drops the requests it still holds, and a request that
    // holds its turn ends it on the way out.
    bool connecting = false;
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting;

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::thread thread;

    mutable std::mutex client_mutex;
    std::shared_ptr<channel::PrinterWebSocketClient> client;

    // The timers of the waiting requests belong to the loop and must go before it; the requests
    // themselves hold them too, until the loop drops them.
    ~Loop() { waiting.clear(); }
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    boost::asio::awaitable<void> take_turn() {
        while (connecting) {
            auto wait = std::make_shared<boost::asio::steady_timer>(
                io, boost::asio::steady_timer::time_point::max());
            waiting.push_back(wait);
            boost::system::error_code ec;
            co_await wait->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        connecting = true;
    }
    void end_turn() {
        connecting = false;
        if (!waiting.empty()) {
            waiting.front()->cancel();
            waiting.pop_front();
        }
    }

    // Holds a connection request's turn; released on every way out, an exception included.
    class Turn {
    public:
        explicit Turn(Loop& loop) : loop_(&loop) {}
        ~Turn() { release(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        void release() {
            if (loop_ != nullptr) {
                loop_->end_turn();
                loop_ = nullptr;
            }
        }

    private:
        Loop* loop_;
    };

    std::shared_ptr<channel::PrinterWebSocketClient> current() const {
        std::lock_guard lock(client_mutex);
        return client;
    }
};

}  // namespace agent::orchestrator
