// One WebSocket connection (ws or wss, directly or through an HTTP proxy) as the client uses
// it: incoming messages in arrival order, serialised writes, protocol-level keep-alive.
#pragma once

#include "websocket_client.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace agent::channel {

// What the connection delivers next: a message, or how it ended.
struct Incoming {
    bool closed = false;
    std::string text;  // the message (text or binary frame, as bytes)
    // How it ended: the close code and reason of the server's close frame (1005 for a frame
    // without a code), or 1006 and "" when none came.
    std::uint16_t code = 1006;
    std::string reason;
    std::string description;  // for the log
    bool orderly = false;     // close frames exchanged, each with 1000, 1001 or no code
};

// A send failed because the connection had ended (or ended while sending): how it ended.
class ConnectionClosed : public std::runtime_error {
public:
    explicit ConnectionClosed(Incoming how)
        : std::runtime_error(how.description), end(std::move(how)) {}
    Incoming end;
};

class Connection {
public:
    virtual ~Connection() = default;

    // Opens the connection to `url`; throws on failure.
    virtual boost::asio::awaitable<void> open(std::string url) = 0;
    // The next incoming item; nothing when `timeout` passed first. Messages are read ahead while
    // the caller is busy, up to ClientOptions::read_ahead_limit bytes. Once the connection has
    // ended or `stop` was called, messages still queued are dropped: only the end comes.
    virtual boost::asio::awaitable<std::optional<Incoming>> next(
        std::optional<std::chrono::milliseconds> timeout) = 0;
    // Returns once the connection has ended (at once when it has); the wait may be cancelled.
    virtual boost::asio::awaitable<void> ended() = 0;
    // Sends one text message; throws when it cannot be sent: ConnectionClosed, carrying how the
    // connection ended, when the connection has ended.
    virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
    // Ends the connection: a close handshake with 1000 when open, else abandons the opening.
    // Never throws; returns when the close has finished.
    virtual boost::asio::awaitable<void> stop() = 0;
    // Drops the connection at once without a close handshake.
    virtual void abort() = 0;
};

std::shared_ptr<Connection> make_connection(boost::asio::any_io_executor executor,
                                            const ClientOptions& options);

}  // namespace agent::channel
