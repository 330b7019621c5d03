#include "connection.h"

#include "road.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <vector>

namespace agent::channel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string describe_code(std::uint16_t code) {
    switch (code) {
        case 1000:
            return "fechamento normal";
        case 1001:
            return "servidor saindo";
        case 1005:
            return "fechamento sem código";
        case 1006:
            return "conexão interrompida sem frame de fechamento";
        case 1009:
            return "mensagem grande demais";
        case 1011:
            return "erro interno do servidor";
        default:
            return "código " + std::to_string(code);
    }
}

std::string opening_text(const char* step) {
    return std::string("abertura da conexão (") + step + "): ";
}

// A step of the opening failed: the same failure, its text led by the step's name.
[[noreturn]] void failed_at(const char* step, const std::exception& e) {
    throw std::runtime_error(opening_text(step) + failure_text(e));
}

// "10 s", or "300 ms" for a time-out that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) {
        return std::to_string(d.count() / 1000) + " s";
    }
    return std::to_string(d.count()) + " ms";
}

// What one message read ahead counts against the bound besides its bytes: its share of the
// queue's own memory, so that a flood of empty messages is bounded too.
constexpr std::size_t QUEUED_MESSAGE_OVERHEAD = 64;

std::size_t queued_size(const std::string& text) {
    return text.size() + QUEUED_MESSAGE_OVERHEAD;
}

class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
public:
    ConnectionImpl(asio::any_io_executor executor, const ClientOptions& options)
        : executor_(std::move(executor)),
          options_(options),
          keepalive_timer_(executor_),
          pong_timer_(executor_),
          close_deadline_(executor_),
          write_deadline_(executor_) {}

    // The opening as a whole is bounded by the open time-out; each step has what is left of it,
    // and a failure names its step: "abertura da conexão (TLS): ...".
    asio::awaitable<void> open(std::string url) override {
        const Deadline deadline = std::chrono::steady_clock::now() + options_.open_timeout;
        const Route route = route_to(url);
        tcp_ = std::make_unique<beast::tcp_stream>(executor_);
        ResolvedHop addresses;
        try {
            addresses =
                co_await resolve_first_hop(route, options_, deadline, [this] { return stopped_; });
        } catch (const std::exception& e) {
            failed_at("resolução de nome", e);
        }
        check_not_stopped();
        try {
            co_await connect_first_hop(*tcp_, addresses, deadline);
        } catch (const std::exception& e) {
            failed_at("TCP", e);
        }
        check_not_stopped();
        if (route.proxy) {
            std::string refused;
            try {
                refused = co_await open_tunnel(*tcp_, route);
            } catch (const std::exception& e) {
                failed_at("proxy", e);
            }
            if (!refused.empty()) {
                throw std::runtime_error(opening_text("proxy") +
                                         "proxy recusou o túnel: " + refused);
            }
        }

        if (route.server.tls) {
            // Only wss needs TLS: a plain connection never initialises it.
            tls_.emplace(ssl::context::tls_client);
            prepare_tls_context(*tls_);
            secure_ = std::make_unique<SecureWs>(std::move(*tcp_), *tls_);
            tcp_.reset();
            auto& tls_stream = secure_->next_layer();
            try {
                prepare_tls_stream(tls_stream, route.server);
                co_await tls_stream.async_handshake(ssl::stream_base::client, use_awaitable);
            } catch (const std::exception& e) {
                failed_at("TLS", e);
            }
            check_not_stopped();
            co_await handshake(*secure_, route.server, deadline);
        } else {
            plain_ = std::make_unique<PlainWs>(std::move(*tcp_));
            tcp_.reset();
            co_await handshake(*plain_, route.server, deadline);
        }
        open_ = true;
        auto self = shared_from_this();
        asio::co_spawn(
            executor_, [self]() -> asio::awaitable<void> { co_await self->read_loop(); },
            asio::detached);
        asio::co_spawn(
            executor_, [self]() -> asio::awaitable<void> { co_await self->keepalive(); },
            asio::detached);
    }

    asio::awaitable<std::optional<Incoming>> next(
        std::optional<std::chrono::milliseconds> timeout) override {
        const auto deadline = timeout ? asio::steady_timer::clock_type::now() + *timeout
                                      : asio::steady_timer::time_point::max();
        for (;;) {
            // A connection that has ended delivers nothing it read ahead: those messages came
            // from a connection whose results can no longer reach the server.
            if (end_) {
                co_return *end_;
            }
            if (!queue_.empty()) {
                Incoming in;
                in.text = std::move(queue_.front());
                queue_.pop_front();
                queued_bytes_ -= queued_size(in.text);
                co_return in;
            }
            auto wait = std::make_shared<asio::steady_timer>(executor_, deadline);
            arrival_waiters_.push_back(wait);
            error_code ec;
            co_await wait->async_wait(asio::redirect_error(use_awaitable, ec));
            std::erase(arrival_waiters_, wait);
            if (!ec && queue_.empty() && !end_) {
                co_return std::nullopt;  // the time-out passed first
            }
        }
    }

    asio::awaitable<void> ended() override {
        co_await wait_ended_until(asio::steady_timer::time_point::max());
    }

    asio::awaitable<void> send_text(std::string text) override {
        error_code ec;
        {
            co_await lock_writes();
            WriteGuard guard(*this);
            if (end_) {
                throw ConnectionClosed(*end_);
            }
            if (plain_) {
                plain_->text(true);
                co_await plain_->async_write(asio::buffer(text),
                                             asio::redirect_error(use_awaitable, ec));
            } else if (secure_) {
                secure_->text(true);
                co_await secure_->async_write(asio::buffer(text),
                                              asio::redirect_error(use_awaitable, ec));
            } else {
                ec = websocket::error::closed;
            }
        }
        if (!ec) {
            co_return;
        }
        // A write fails when the connection is going: say how it ended (the server's close, a
        // lost connection), not the write's own error. The reader reports the end.
        if (!co_await wait_ended(options_.close_timeout)) {
            abort();
            co_await wait_ended(options_.close_timeout);
        }
        if (end_) {
            throw ConnectionClosed(*end_);
        }
        throw boost::system::system_error(ec);
    }

    asio::awaitable<void> stop() override {
        stopped_ = true;
        drop_queue();
        if (!open_) {
            abort();  // still opening: abandon it
            co_return;
        }
        if (ended_) {
            co_return;
        }
        if (!closing_by_us_) {
            begin_close();
            co_await lock_writes();
            WriteGuard guard(*this);
            error_code ec;
            if (plain_) {
                prepare_close(*plain_);
                co_await plain_->async_close(websocket::close_code::normal, close_token(ec));
            } else if (secure_) {
                prepare_close(*secure_);
                co_await secure_->async_close(websocket::close_code::normal, close_token(ec));
            }
            close_pending_ = false;
        }
        // The reader sees the server's answer and reports the end; wait for it.
        if (!co_await wait_ended(options_.close_timeout)) {
            abort();
        }
    }

    // Also ends a read or a close that waits inside the stream, where closing the socket does not
    // reach it.
    void abort() override {
        if (read_pending_) {
            read_cancel_.emit(asio::cancellation_type::terminal);
        }
        if (close_pending_) {
            close_cancel_.emit(asio::cancellation_type::terminal);
        }
        error_code ignored;
        if (tcp_) {
            tcp_->socket().close(ignored);
        }
        if (plain_) {
            beast::get_lowest_layer(*plain_).socket().close(ignored);
        }
        if (secure_) {
            beast::get_lowest_layer(*secure_).socket().close(ignored);
        }
    }

private:
    // Holds the write lock for one write; released when it goes out of scope.
    class WriteGuard {
    public:
        explicit WriteGuard(ConnectionImpl& c) : c_(c) {}
        ~WriteGuard() { c_.unlock_writes(); }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

    private:
        ConnectionImpl& c_;
    };

    // One write at a time: messages, pings and the close share the stream's write side. Each
    // write has the pong time-out to complete: a server that stops reading while it keeps TCP
    // open would otherwise hold the write side, and with it keep-alive, for ever.
    asio::awaitable<void> lock_writes() {
        while (writing_) {
            auto wait = std::make_shared<asio::steady_timer>(executor_,
                                                             asio::steady_timer::time_point::max());
            write_waiters_.push_back(wait);
            error_code ec;
            co_await wait->async_wait(asio::redirect_error(use_awaitable, ec));
        }
        writing_ = true;
        watch_write();
    }

    void unlock_writes() {
        writing_ = false;
        ++write_round_;
        write_deadline_.cancel();
        if (!write_waiters_.empty()) {
            write_waiters_.front()->cancel();
            write_waiters_.pop_front();
        }
    }

    // A write still under way when the pong time-out has passed means the connection is lost:
    // the socket is dropped, the write fails and the reader reports the end. Our own close has
    // its own deadline (begin_close).
    void watch_write() {
        write_deadline_.expires_after(options_.pong_timeout);
        write_deadline_.async_wait(
            [self = shared_from_this(), round = write_round_](const error_code& ec) {
                if (ec || round != self->write_round_ || !self->writing_ || self->ended_ ||
                    self->closing_by_us_) {
                    return;
                }
                self->write_stalled_ = true;
                self->abort();
            });
    }

    // Waits until the reader has reported the end, at most `timeout`; true when it has. Any
    // number of callers may wait at once.
    asio::awaitable<bool> wait_ended(std::chrono::milliseconds timeout) {
        const bool ended =
            co_await wait_ended_until(asio::steady_timer::clock_type::now() + timeout);
        co_return ended;
    }

    asio::awaitable<bool> wait_ended_until(asio::steady_timer::time_point deadline) {
        if (!ended_) {
            auto wait = std::make_shared<asio::steady_timer>(executor_, deadline);
            ended_waiters_.push_back(wait);
            error_code ec;
            co_await wait->async_wait(asio::redirect_error(use_awaitable, ec));
            std::erase(ended_waiters_, wait);
        }
        co_return ended_;
    }

    static void wake(const std::vector<std::shared_ptr<asio::steady_timer>>& waiters) {
        for (const auto& wait : waiters) {
            wait->cancel();
        }
    }

    void drop_queue() {
        queue_.clear();
        queued_bytes_ = 0;
    }

    // Our close handshake gives up after the close time-out: the socket is dropped then, also
    // when a write still holds the stream.
    void begin_close() {
        closing_by_us_ = true;
        close_deadline_.expires_after(options_.close_timeout);
        close_deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) {
                self->abort();
            }
        });
    }

    // Before our close frame goes out. Beast times a close with the handshake time-out, which is
    // the opening's (20 s): the close gets its own. And the control callback goes: with one set,
    // a read that finds the server's close frame already received yields once before it notes
    // it, and a close whose frame went out in that moment then waits for the read while the read
    // waits for the close, both parked inside Beast with no socket operation left for the close
    // deadline to end. Pongs no longer matter once we close.
    template <class Ws>
    void prepare_close(Ws& ws) {
        ws.control_callback();
        close_pending_ = true;
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = options_.close_timeout;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws.set_option(timeout);
    }

    // Closes with 1008 when more was read ahead than the bound allows.
    asio::awaitable<void> close_overflowing() {
        auto self = shared_from_this();
        if (closing_by_us_ || ended_) {
            co_return;
        }
        begin_close();
        co_await lock_writes();
        WriteGuard guard(*this);
        error_code ec;
        if (plain_) {
            prepare_close(*plain_);
            co_await plain_->async_close(websocket::close_code::policy_error, close_token(ec));
        } else if (secure_) {
            prepare_close(*secure_);
            co_await secure_->async_close(websocket::close_code::policy_error, close_token(ec));
        }
        close_pending_ = false;
    }

    asio::cancellation_slot_binder<asio::redirect_error_t<asio::use_awaitable_t<>>,
                                   asio::cancellation_slot>
    close_token(error_code& ec) {
        return asio::bind_cancellation_slot(close_cancel_.slot(),
                                            asio::redirect_error(use_awaitable, ec));
    }

    void check_not_stopped() const {
        if (stopped_) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }

    template <class Ws>
    asio::awaitable<void> handshake(Ws& ws, const Endpoint& endpoint, Deadline deadline) {
        prepare_websocket(ws, deadline);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                pong_received_ = true;
                pong_timer_.cancel();
            }
        });
        try {
            co_await ws.async_handshake(endpoint.host_header(), endpoint.target, use_awaitable);
        } catch (const std::exception& e) {
            failed_at("WebSocket", e);
        }
        check_not_stopped();
    }

    asio::awaitable<void> read_loop() {
        Incoming end;
        if (plain_) {
            end = co_await read_messages(*plain_);
        } else {
            end = co_await read_messages(*secure_);
        }
        ended_ = true;
        end_ = std::move(end);
        drop_queue();
        wake(ended_waiters_);
        wake(arrival_waiters_);
        keepalive_timer_.cancel();
        pong_timer_.cancel();
        close_deadline_.cancel();
        write_deadline_.cancel();
        abort();
    }

    // Reads for as long as the connection lasts, also while a job holds up the messages behind
    // it: Beast answers the server's pings and sees the pongs to ours only inside a read, so
    // keep-alive depends on it. What waits is bounded by its size; beyond the bound the
    // connection is closed (1008) and nothing more of it is handled.
    template <class Ws>
    asio::awaitable<Incoming> read_messages(Ws& ws) {
        for (;;) {
            beast::flat_buffer buffer;
            error_code ec;
            read_pending_ = true;
            co_await ws.async_read(
                buffer, asio::bind_cancellation_slot(read_cancel_.slot(),
                                                     asio::redirect_error(use_awaitable, ec)));
            read_pending_ = false;
            if (ec) {
                co_return ending(ws, ec);
            }
            if (stopped_ || overflowed_) {
                continue;  // the connection is closing: dropped
            }
            std::string text = beast::buffers_to_string(buffer.data());
            if (queued_bytes_ + queued_size(text) > options_.read_ahead_limit) {
                overflowed_ = true;
                drop_queue();
                asio::co_spawn(executor_, close_overflowing(), asio::detached);
                continue;
            }
            queued_bytes_ += queued_size(text);
            queue_.push_back(std::move(text));
            wake(arrival_waiters_);
        }
    }

    template <class Ws>
    Incoming ending(Ws& ws, const error_code& ec) {
        Incoming end;
        end.closed = true;
        // Checked first: a stalled ping also leaves its pong missing.
        if (write_stalled_) {
            end.code = 1006;
            end.description = "envio parado por mais de " + duration_text(options_.pong_timeout) +
                              ": o servidor não lê a conexão";
            return end;
        }
        if (keepalive_lost_) {
            end.code = 1006;
            end.description = "sem resposta ao ping de keep-alive";
            return end;
        }
        if (overflowed_) {
            end.code = 1008;
            end.description = "mais de " + std::to_string(options_.read_ahead_limit) +
                              " bytes de mensagens à espera (fechada com 1008)";
            return end;
        }
        if (ec == websocket::error::closed) {
            const auto& reason = ws.reason();
            end.code = reason.code == websocket::close_code::none
                           ? 1005
                           : static_cast<std::uint16_t>(reason.code);
            end.reason = std::string(reason.reason.data(), reason.reason.size());
            end.orderly = end.code == 1000 || end.code == 1001 || end.code == 1005;
            end.description = end.reason.empty() ? describe_code(end.code) : end.reason;
            return end;
        }
        if (closing_by_us_) {
            end.orderly = true;  // our close went out; the connection is over
            end.code = 1000;
            end.description = describe_code(1000);
            return end;
        }
        end.code = 1006;
        end.description = ec == websocket::error::message_too_big
                              ? "mensagem maior que " + std::to_string(MAX_MESSAGE_SIZE) +
                                    " bytes (fechada com 1009)"
                              : describe_code(1006) + ": " + ec.message();
        return end;
    }

    asio::awaitable<void> keepalive() {
        auto self = shared_from_this();
        while (!ended_) {
            keepalive_timer_.expires_after(options_.ping_interval);
            error_code ec;
            co_await keepalive_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
            if (ended_ || closing_by_us_) {
                co_return;
            }
            if (writing_) {
                continue;  // a write is under way: the connection is busy, ping next round
            }
            pong_received_ = false;
            pong_timer_.expires_after(options_.pong_timeout);
            bool sent = false;
            {
                co_await lock_writes();
                WriteGuard guard(*this);
                error_code ping_ec;
                if (plain_) {
                    co_await plain_->async_ping({}, asio::redirect_error(use_awaitable, ping_ec));
                } else if (secure_) {
                    co_await secure_->async_ping({}, asio::redirect_error(use_awaitable, ping_ec));
                }
                sent = !ping_ec;
            }
            if (sent && !pong_received_ && !ended_) {
                error_code wait_ec;
                co_await pong_timer_.async_wait(asio::redirect_error(use_awaitable, wait_ec));
            }
            if (ended_ || closing_by_us_) {
                co_return;
            }
            if (!pong_received_) {
                keepalive_lost_ = true;
                abort();
                co_return;
            }
        }
    }

    asio::any_io_executor executor_;
    ClientOptions options_;
    std::optional<ssl::context> tls_;
    std::unique_ptr<beast::tcp_stream> tcp_;
    std::unique_ptr<PlainWs> plain_;
    std::unique_ptr<SecureWs> secure_;
    // Messages read ahead, in arrival order, and what they count against the bound.
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    asio::steady_timer keepalive_timer_;
    asio::steady_timer pong_timer_;
    asio::steady_timer close_deadline_;
    asio::steady_timer write_deadline_;
    asio::cancellation_signal read_cancel_;
    asio::cancellation_signal close_cancel_;
    std::uint64_t write_round_ = 0;  // tells a deadline that fired late from the current write's
    std::deque<std::shared_ptr<asio::steady_timer>> write_waiters_;
    std::vector<std::shared_ptr<asio::steady_timer>> ended_waiters_;
    std::vector<std::shared_ptr<asio::steady_timer>> arrival_waiters_;
    std::optional<Incoming> end_;  // how the connection ended, once the reader has seen it
    bool writing_ = false;
    bool read_pending_ = false;   // the reader waits in a read
    bool close_pending_ = false;  // our close handshake is under way
    bool open_ = false;
    bool ended_ = false;
    bool stopped_ = false;
    bool closing_by_us_ = false;
    bool pong_received_ = false;
    bool keepalive_lost_ = false;
    bool write_stalled_ = false;  // a write did not complete within the pong time-out
    bool overflowed_ = false;     // more was read ahead than the bound allows
};

}  // namespace

std::shared_ptr<Connection> make_connection(boost::asio::any_io_executor executor,
                                            const ClientOptions& options) {
    return std::make_shared<ConnectionImpl>(std::move(executor), options);
}

}  // namespace agent::channel
