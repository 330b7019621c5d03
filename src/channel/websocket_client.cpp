/*
 * Keeps a client connected to the print server and runs the jobs that arrive. The start loop opens
 * one connection at a time, authenticates, handles messages one after another and turns the way
 * the connection ended into its next step: reconnect at once, reconnect after a back-off, or
 * finish. Printing runs on the worker executor, while the coroutine that follows a job belongs to
 * the connection's executor and can outlive the connection. The running flag, the current
 * connection and the latest job are the state that links the loop, stop and the job handling.
 */
#include "websocket_client.h"

#include "base/logging.h"
#include "base/text.h"
#include "connection.h"
#include "printing/printer_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace agent::channel {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::WEBSOCKET_LOGGER);
}

base::Outcome default_print(const std::string& printer, const Message& data) {
    return printing::printer_service().print_ticket(printer, data);
}

asio::awaitable<void> default_backoff(std::chrono::seconds wait) {
    // A timer suspends only this coroutine; sleeping would hold up everything else on its
    // executor.
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(use_awaitable);
}

// Runs on a worker thread; owns its arguments.
asio::awaitable<base::Outcome> run_print(PrinterWebSocketClient::PrintFunction print,
                                         std::string printer, Message data) {
    // The print call blocks here, on whichever executor the coroutine was spawned, which is why it
    // is never awaited directly.
    co_return print(printer, data);
}

}  // namespace

// A print job as its message's handler and the coroutine that runs it share it.
struct PrinterWebSocketClient::PrintJob {
    // The timer serves as an event: its expiry lies at the end of time, so a waiter wakes only
    // when it is cancelled.
    explicit PrintJob(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled once the job has finished
    bool finished = false;    // result sent (or found unsendable) and reported
    bool left_alone = false;  // its connection ended first: nobody waits for it
    // What the print function or the result callback threw; _handle_print rethrows it, or
    // _run_print_job logs it if the job was left alone.
    std::exception_ptr failure;
};

// How one connection ended, as start needs it: `orderly` reconnects at once, `refused` follows a
// rejected token, `closed` carries the close code and reason, `failed` carries only the
// description of an exception.
struct PrinterWebSocketClient::Ending {
    enum class Kind { orderly, refused, closed, failed };
    Kind kind = Kind::failed;
    std::uint16_t code = 1006;
    std::string reason;
    std::string description;
};

// Only stores its arguments; nothing connects before start. The client must be owned by a
// shared_ptr, because start, stop and the job coroutine call shared_from_this.
PrinterWebSocketClient::PrinterWebSocketClient(asio::any_io_executor worker, std::string url,
                                               std::string token, std::string printer,
                                               Callback on_connected, Callback on_disconnected,
                                               AuthFailedCallback on_auth_failed,
                                               PrintResultCallback on_print_result)
    : worker_(std::move(worker)),
      ws_url(std::move(url)),
      auth_token(std::move(token)),
      printer_name(std::move(printer)),
      _on_connected(std::move(on_connected)),
      _on_disconnected(std::move(on_disconnected)),
      _on_auth_failed(std::move(on_auth_failed)),
      _on_print_result(std::move(on_print_result)),
      print_(default_print),
      backoff_wait_(default_backoff) {}

PrinterWebSocketClient::~PrinterWebSocketClient() = default;

void PrinterWebSocketClient::_notify_connected() {
    if (_on_connected) {
        _on_connected();
    }
}

void PrinterWebSocketClient::_notify_disconnected() {
    if (_on_disconnected) {
        _on_disconnected();
    }
}

asio::awaitable<void> PrinterWebSocketClient::start() {
    // Keeps the client alive while this coroutine is suspended, even if its owner lets go.
    auto self = shared_from_this();
    _running = true;
    while (_running) {
        const Ending end = co_await _connect_and_listen();
        // Neither kind calls the disconnected callback or waits. After a refusal `_running` is
        // already false, so `continue` leaves the loop.
        if (end.kind == Ending::Kind::orderly || end.kind == Ending::Kind::refused) {
            continue;  // at once, if still running
        }
        if (end.kind == Ending::Kind::failed && !_running) {
            _notify_disconnected();  // stopped while connecting: nothing worth a warning
            break;
        }
        // A 1011 before authentication counts as a bad URL or token, so the loop gives up; after
        // authentication the same code is only a warning and leads to a reconnect.
        // `_authenticated` still describes the connection that just ended, as it is reset only
        // when the next one begins.
        if (end.kind == Ending::Kind::closed && end.code == 1011 && !_authenticated) {
            std::string message =
                "Conexão encerrada pelo servidor durante autenticação (1011). Verifique URL/token "
                "ou o backend.";
            if (const std::string reason = base::trimmed(end.reason); !reason.empty()) {
                message += " Motivo do servidor: " + reason + ".";
            }
            log()->error("{}", message);
            // Cleared before the callbacks, so that running() already answers false inside them.
            _running = false;
            if (_on_auth_failed) {
                _on_auth_failed(message);
            }
            _notify_disconnected();
            break;
        }
        if (end.kind == Ending::Kind::closed) {
            if (end.code == 1011) {
                log()->warn(
                    "Servidor encerrou conexão com erro interno (1011). Verifique backend, URL "
                    "configurada e token.");
            } else {
                log()->warn("Conexão WebSocket encerrada (código {}): {}", end.code,
                            end.description);
            }
        } else {
            log()->warn("Conexão perdida: {}", end.description);
        }
        _notify_disconnected();
        // Asked again because a stop may have caused this ending or come from the callback above.
        if (_running) {
            log()->info("Reconectando em {}s...", _backoff);
            co_await backoff_wait_(std::chrono::seconds(_backoff));
            // Successive failures wait 1, 2, 4, 8, 16 and then 30 seconds: 16 doubled is 32, which
            // the maximum cuts to 30. A successful authentication sets it back to 1.
            _backoff = std::min(_backoff * 2, _max_backoff);
        }
    }
}

asio::awaitable<void> PrinterWebSocketClient::stop() {
    auto self = shared_from_this();
    // Cleared before the close, so that start finds it false when the connection ends and does not
    // reconnect.
    _running = false;
    // The local copy holds the connection through the wait, whatever happens to `_ws` meanwhile.
    if (auto ws = _ws) {
        co_await ws->stop();
    }
}

asio::awaitable<PrinterWebSocketClient::Ending> PrinterWebSocketClient::_connect_and_listen() {
    _authenticated = false;
    auto ws = make_connection(co_await asio::this_coro::executor, options_);
    // Published before the opening, so that stop can reach a connection that is still being set
    // up.
    _ws = ws;
    Ending end;
    std::optional<Incoming> closed;
    try {
        co_await ws->open(ws_url);
        co_await ws->send_text(auth_message(auth_token));
        std::optional<Incoming> first = co_await ws->next(options_.auth_timeout);
        // No value means that the time ran out; the default of 10000 ms reads as "10 s" in the
        // text.
        if (!first) {
            throw std::runtime_error("sem resposta de autenticação em " +
                                     std::to_string(options_.auth_timeout.count() / 1000) + " s");
        }
        if (first->closed) {
            co_return Ending{Ending::Kind::closed, first->code, first->reason, first->description};
        }
        const std::optional<Message> answer = _parse_message(first->text);
        if (!answer) {
            throw std::runtime_error("Resposta de autenticação inválida");
        }
        const auto type = answer->find("type");
        if (type != answer->end() && *type == "auth_error") {
            const auto text = answer->find("message");
            // The server's text may be missing or not a string: the first gets a default, the
            // second is shown as JSON.
            const std::string message =
                text == answer->end()
                    ? "Token inválido"
                    : (text->is_string() ? text->get<std::string>() : text->dump());
            log()->error("Autenticação rejeitada: {}", message);
            // Makes the refusal final: start sees the flag and does not try the same token again.
            _running = false;
            if (_on_auth_failed) {
                _on_auth_failed(message);
            }
            co_await ws->stop();
            co_return Ending{Ending::Kind::refused, 0, {}, {}};
        }
        if (type == answer->end() || *type != "auth_ok") {
            throw std::runtime_error("Resposta inesperada: " + type_text(*answer));
        }
        _authenticated = true;
        log()->info("Conectado e autenticado em {}", ws_url);
        // Reset only here, so a server that accepts connections but never authenticates still
        // meets growing waits.
        _backoff = 1;
        _notify_connected();
        for (;;) {
            // Without a time limit, the loop is left only by a closed entry or an exception.
            std::optional<Incoming> in = co_await ws->next(std::nullopt);
            if (in->closed) {
                if (in->orderly) {
                    co_return Ending{Ending::Kind::orderly, 0, {}, {}};
                }
                co_return Ending{Ending::Kind::closed, in->code, in->reason, in->description};
            }
            // Awaited, so the next message is handled only after this one, including a print job,
            // is done or its connection has ended.
            co_await _handle_message(ws, std::move(in->text));
        }
    } catch (const ConnectionClosed& e) {
        // Both handlers only record what happened, so that the abort below serves either case.
        closed = e.end;
    } catch (const std::exception& e) {
        end.description = failure_text(e);
    }
    ws->abort();
    if (closed) {
        // A send found the connection ended: report how it ended, as the message loop would.
        if (closed->orderly && _authenticated) {
            co_return Ending{Ending::Kind::orderly, 0, {}, {}};
        }
        // An orderly end before authentication lands here too, so that start waits out the
        // back-off instead of reconnecting at once in a tight loop.
        co_return Ending{Ending::Kind::closed, closed->code, closed->reason, closed->description};
    }
    co_return end;
}

asio::awaitable<void> PrinterWebSocketClient::_handle_message(std::shared_ptr<Connection> ws,
                                                              std::string text) {
    // Text that does not parse is dropped and the connection goes on.
    std::optional<Message> message = _parse_message(text);
    if (!message) {
        co_return;
    }
    const auto type = message->find("type");
    // An unknown type is not an error either: it is logged at debug level and gets no reply.
    if (type == message->end() || !is_valid_server_type(*type)) {
        log()->debug("Tipo de mensagem desconhecido ignorado: {}", type_text(*message));
        co_return;
    }
    if (*type == "ping") {
        co_await ws->send_text(std::string(PONG_MESSAGE));
    } else if (*type == "print") {
        co_await _handle_print(ws, std::move(*message));
    }
}

asio::awaitable<void> PrinterWebSocketClient::_handle_print(std::shared_ptr<Connection> ws,
                                                            Message message) {
    const auto id_it = message.find("id");
    // The id goes back to the server as it came, whatever its JSON type; "unknown" stands in when
    // there is none.
    const Message job_id = id_it == message.end() ? Message("unknown") : *id_it;
    const auto data = message.find("data");
    if (data == message.end() || !data->is_object()) {
        co_await _send_result(ws, job_id, "error", "Campo 'data' ausente ou inválido");
        co_return;
    }
    // Waits until `job` has finished or, when `ws` is given, that connection has ended.
    const auto finished_or_ended = [](std::shared_ptr<PrintJob> running,
                                      std::shared_ptr<Connection> on) -> asio::awaitable<void> {
        boost::system::error_code ec;
        // Cancelling a timer wakes only the waits already pending. A wait begun after the job
        // finished would never end, hence this look at the flag first.
        if (running->finished) {
            co_return;
        }
        if (on) {
            // Whichever side completes first cancels the other wait; the job itself runs on. The
            // cancelled timer reports through `ec` instead of throwing.
            co_await (running->done.async_wait(asio::redirect_error(use_awaitable, ec)) ||
                      on->ended());
        } else {
            co_await running->done.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    };
    // One job at a time: a job that a lost connection left printing finishes first.
    if (auto before = job_; before && !before->finished) {
        // The earlier job may come from a previous connection, so the wait also watches the
        // present one and gives up when that ends.
        co_await finished_or_ended(before, ws);
        if (!before->finished) {
            co_return;  // this connection has ended meanwhile
        }
    }
    auto job = std::make_shared<PrintJob>(co_await asio::this_coro::executor);
    job_ = job;
    // Detached, so that the job survives this handler's return when the connection is lost.
    asio::co_spawn(co_await asio::this_coro::executor, _run_print_job(ws, job, job_id, *data),
                   asio::detached);
    co_await finished_or_ended(job, ws);
    if (!job->finished && _running) {
        // The connection is lost: report it and connect again while the job finishes alone; its
        // result can no longer reach the server.
        job->left_alone = true;
        // With `left_alone` set, the job logs its own failure, since this coroutine will no longer
        // rethrow it.
        co_return;
    }
    // A stop: the client ends after the job, as it would after any job.
    co_await finished_or_ended(job, nullptr);
    // Rethrown into the message loop, where it ends the connection as `failed`.
    if (job->failure) {
        std::rethrow_exception(job->failure);
    }
}

asio::awaitable<void> PrinterWebSocketClient::_run_print_job(std::shared_ptr<Connection> ws,
                                                             std::shared_ptr<PrintJob> job,
                                                             Message job_id, Message data) {
    // The coroutine is detached, so it must hold the client itself.
    auto self = shared_from_this();
    base::Outcome outcome;
    try {
        // Only the print call runs on the worker; this coroutine resumes on its own executor,
        // where _handle_print also reads the job's fields.
        outcome = co_await asio::co_spawn(worker_, run_print(print_, printer_name, std::move(data)),
                                          use_awaitable);
    } catch (...) {
        job->failure = std::current_exception();
    }
    if (!job->failure) {
        // Sent before the callback is told. A failed send is logged inside _send_result, so the
        // callback still learns the outcome of the print.
        co_await _send_result(ws, job_id, outcome.ok ? "success" : "error", outcome.message);
        try {
            if (_on_print_result) {
                _on_print_result(job_id, outcome.ok, outcome.message);
            }
        } catch (...) {
            job->failure = std::current_exception();
        }
    }
    if (job->failure && job->left_alone) {
        // Its connection has ended already: nothing to end with the failure but the job.
        try {
            // Rethrown on the spot only to get at the exception's text.
            std::rethrow_exception(job->failure);
        } catch (const std::exception& e) {
            log()->warn("Conexão perdida: {}", failure_text(e));
        } catch (...) {
            log()->warn("Conexão perdida: erro desconhecido no trabalho de impressão");
        }
    }
    // Set before the cancel, because waiters go by this flag and not by the timer.
    job->finished = true;
    job->done.cancel();
}

asio::awaitable<void> PrinterWebSocketClient::_send_result(std::shared_ptr<Connection> ws,
                                                           Message job_id, std::string status,
                                                           std::string message) {
    std::string failure;
    try {
        co_await ws->send_text(print_result_message(job_id, status, message));
    } catch (const std::exception& e) {
        // Ends here as a log entry: a result that cannot be sent does not make the job or the
        // message handling fail.
        failure = failure_text(e);
    }
    if (!failure.empty()) {
        log()->error("Erro ao enviar resultado: {}", failure);
    }
}

}  // namespace agent::channel
