// The print channel client: one WebSocket connection to the server at a time, authenticated by
// its first message, kept alive, reconnected with back-off, handing print jobs to the pipeline.
#pragma once

#include "base/outcome.h"
#include "protocol.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace agent::channel {

class Connection;

struct ClientOptions {
    std::chrono::milliseconds auth_timeout{10000};
    std::chrono::milliseconds ping_interval{30000};
    std::chrono::milliseconds pong_timeout{10000};
    // The opening as a whole (name resolution, TCP, proxy, TLS, WebSocket handshake: each step
    // has what is left of it), and the closing handshake.
    std::chrono::milliseconds open_timeout{20000};
    std::chrono::milliseconds close_timeout{5000};
    // Messages read ahead while a job prints, in bytes: as many as 64 of the largest message.
    // Beyond it the connection is closed with 1008.
    std::size_t read_ahead_limit{64 * MAX_MESSAGE_SIZE};
    // For tests: resolves the first hop's name in place of the system's resolver. It blocks,
    // as the system's does, on a thread of its own.
    std::function<boost::asio::ip::tcp::resolver::results_type(const std::string& host,
                                                               const std::string& port)>
        resolve;
};

class PrinterWebSocketClient : public std::enable_shared_from_this<PrinterWebSocketClient> {
public:
    using Callback = std::function<void()>;
    using AuthFailedCallback = std::function<void(const std::string&)>;
    using PrintResultCallback =
        std::function<void(const Message& job_id, bool ok, const std::string& message)>;
    // Runs one print job; called on a worker thread.
    using PrintFunction =
        std::function<base::Outcome(const std::string& printer, const Message& data)>;
    // Waits out one back-off period.
    using BackoffWait = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

    // `worker` runs print jobs; `print` defaults to the process's print pipeline.
    PrinterWebSocketClient(boost::asio::any_io_executor worker, std::string ws_url,
                           std::string auth_token, std::string printer_name,
                           Callback on_connected = {}, Callback on_disconnected = {},
                           AuthFailedCallback on_auth_failed = {},
                           PrintResultCallback on_print_result = {});
    ~PrinterWebSocketClient();

    void set_print_function(PrintFunction print) { print_ = std::move(print); }
    void set_backoff_wait(BackoffWait wait) { backoff_wait_ = std::move(wait); }
    void set_options(const ClientOptions& options) { options_ = options; }

    // The reconnect loop; ends after stop, after a refusal, or after a 1011 close before
    // authentication. Run it on the connection thread's loop.
    boost::asio::awaitable<void> start();
    // Ends the loop and closes the current connection with 1000, waiting for the close.
    boost::asio::awaitable<void> stop();

    int backoff() const { return _backoff; }
    bool running() const { return _running; }

    // Handles one received message on `ws` (public so that tests and the message fuzzer drive
    // the client's own handling).
    boost::asio::awaitable<void> _handle_message(std::shared_ptr<Connection> ws, std::string text);

private:
    struct Ending;
    struct PrintJob;
    boost::asio::awaitable<Ending> _connect_and_listen();
    boost::asio::awaitable<void> _handle_print(std::shared_ptr<Connection> ws, Message message);
    // Runs one job on the worker and then sends its result on `ws` and reports it.
    boost::asio::awaitable<void> _run_print_job(std::shared_ptr<Connection> ws,
                                                std::shared_ptr<PrintJob> job, Message job_id,
                                                Message data);
    boost::asio::awaitable<void> _send_result(std::shared_ptr<Connection> ws, Message job_id,
                                              std::string status, std::string message);
    void _notify_connected();
    void _notify_disconnected();

    boost::asio::any_io_executor worker_;
    std::string ws_url;
    std::string auth_token;
    std::string printer_name;
    Callback _on_connected;
    Callback _on_disconnected;
    AuthFailedCallback _on_auth_failed;
    PrintResultCallback _on_print_result;
    PrintFunction print_;
    BackoffWait backoff_wait_;
    ClientOptions options_;

    bool _running = false;
    int _backoff = 1;
    const int _max_backoff = 30;
    std::shared_ptr<Connection> _ws;
    bool _authenticated = false;
    // The latest print job; it may outlive the connection it came from.
    std::shared_ptr<PrintJob> job_;
};

}  // namespace agent::channel
