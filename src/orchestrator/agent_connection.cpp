// The connection requests: each takes its turn on the loop, stops the old client and starts a
// new one from the current settings; a reconnect is one more request.
#include "agent.h"
#include "agent_parts.h"
#include "base/text.h"
#include "config/provisioned_token.h"
#include "printing/printer_service.h"

#include <boost/asio/co_spawn.hpp>

namespace agent::orchestrator {

namespace asio = boost::asio;
using channel::PrinterWebSocketClient;

// Replaces the current client by a coroutine on the loop thread, so the caller returns at once and
// failures reach only the log. Requests run one after another up to the point where the new client
// is installed; the turn then passes on while that client runs. Settings are read inside the turn,
// so a request that waited uses the values current by then. Before run() has created the loop, a
// request does nothing.
void PrinterAgent::_schedule_connect() {
    if (!loop_) {
        return;
    }
    asio::co_spawn(
        loop_->io,
        [this]() -> asio::awaitable<void> {
            co_await loop_->take_turn();
            Loop::Turn turn(*loop_);
            if (exiting_) {
                co_return;
            }
            if (auto old = loop_->current()) {
                co_await old->stop();
            }
            // Nothing from here to the installation below suspends, so the exit's client lookup,
            // which runs on the same loop, cannot slip in between: it comes either before this
            // check, with exiting_ already set, or after the new client can be found.
            if (exiting_) {
                co_return;  // the exit began meanwhile: no new client
            }
            const auto settings = current_config();
            const std::string url = base::trimmed(config::get_ws_url(*settings));
            const std::string token = config::connection_token(*settings);
            const std::string printer_name = text_setting(*settings, "printer_name");
            // With both empty the text becomes "URL e token"; with only the token empty it is
            // "token". The old client is already stopped here.
            if (url.empty() || token.empty()) {
                std::string missing = url.empty() ? "URL" : "";
                if (token.empty()) {
                    missing += missing.empty() ? "token" : " e token";
                }
                agent_log()->warn("{} não configurado(s) — abra as configurações", missing);
                _set_status("disconnected");
                co_return;
            }
            // An empty printer name only warns; the connection still goes ahead.
            if (printer_name.empty()) {
                agent_log()->warn("Impressora não selecionada — abra as configurações");
            }
            _set_status("connecting");
            auto client = std::make_shared<PrinterWebSocketClient>(
                loop_->print_jobs, url, token, printer_name, [this] { _set_status("connected"); },
                [this] { _set_status("disconnected"); },
                [this](const std::string& m) { _handle_auth_failed(m); },
                [this](const nlohmann::ordered_json& id, bool ok, const std::string& m) {
                    _on_print_result(id, ok, m);
                });
            if (services_.printer) {
                // The copied shared_ptr keeps the service alive for as long as the client holds
                // the function.
                auto service = services_.printer;
                client->set_print_function(
                    [service](const std::string& p, const nlohmann::ordered_json& data) {
                        return service->print_ticket(p, data);
                    });
            }
            if (services_.configure_client) {
                services_.configure_client(*client);
            }
            {
                std::lock_guard lock(loop_->client_mutex);
                loop_->client = client;
            }
            // Released only after the client is installed, so the next request finds it, and
            // before start is awaited, so that request can stop it meanwhile.
            turn.release();
            _watch_printer(client);
            co_await client->start();
        },
        [](std::exception_ptr failure) {
            // The request ends here; its turn was released on the way out.
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    agent_log()->error("Erro na solicitação de conexão: {}", e.what());
                }
            }
        });
}

void PrinterAgent::_reconnect() {
    agent_log()->info("Reconectando...");
    _schedule_connect();
}

// Only reports the failure: it schedules no new request.
void PrinterAgent::_handle_auth_failed(const std::string& message) {
    _set_status("disconnected");
    agent_log()->error("Autenticação falhou: {} — verifique o token nas configurações", message);
}

std::shared_ptr<PrinterWebSocketClient> PrinterAgent::current_client() const {
    // Null before the loop exists and until a first client is installed.
    return loop_ ? loop_->current() : nullptr;
}

}  // namespace agent::orchestrator
