// The network walk: the road of the connection (road.h) taken one step at a time, each step
// reported with what it found, how long it took and, when it fails, what to do.
#include "network_walk.h"

#include "protocol.h"
#include "road.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>

namespace agent::channel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The steady clock keeps the figure right when the system time is changed during a step. Fractions
// are cut, so 1999 microseconds count as 1 ms.
long long millis_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Writes a time-out for the Portuguese messages, with a decimal comma and one digit that is cut,
// not rounded: 10000 ms gives "10 s", 2500 ms gives "2,5 s" and 1250 ms gives "1,2 s".
std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms % 1000 == 0
               ? std::to_string(ms / 1000) + " s"
               : std::to_string(ms / 1000) + "," + std::to_string(ms % 1000 / 100) + " s";
}

// Shows a certificate date in UTC, or "?" when there is none or it cannot be converted.
std::string date_text(const ASN1_TIME* time) {
    std::tm tm{};
    // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time,
    // which would then be shown as the certificate's date.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return "?";
    }
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

// One walk over one connection. run() takes the steps in order, and the TCP stream it opens is
// moved into the WebSocket stream (with TLS between them for wss), so each layer talks over the
// very connection the steps before it reported on. A step that fails adds its entry and ends the
// walk, so a failed entry is the last one in the list.
class Walk {
public:
    // The URL and token are moved in and owned here, but `options` and `out` are kept as
    // references: both must outlive the coroutine that run() returns, and so must the Walk itself,
    // since the coroutine works through `this`.
    Walk(std::string url, std::string token, const ClientOptions& options,
         std::vector<WalkStep>& out)
        : url_(std::move(url)), token_(std::move(token)), options_(options), out_(out) {}

    // Failures the steps expect become entries here. An exception that is not caught in this
    // coroutine reaches the completion handler in walk_to_server, which turns it into "net.error".
    asio::awaitable<void> run() {
        Route route;
        try {
            // No network traffic has happened yet, so an exception here is reported as a matter of
            // settings. The proxy is chosen in this call too, which means an unusable proxy
            // setting also ends up under "net.url".
            route = route_to(url_);
        } catch (const std::exception& e) {
            add("net.url", "Endereço do servidor", false,
                "a URL '" + url_ + "' não pode ser usada: " + e.what(),
                "corrija a URL nas configurações (ws://... ou wss://...).");
            co_return;
        }
        const Endpoint& endpoint = route.server;
        const auto& proxy = route.proxy;
        // Reported without a start time, because choosing the proxy is not a timed step; its
        // millis stay at -1.
        if (proxy) {
            add("net.proxy", "Proxy", true,
                "a conexão passa pelo proxy " + proxy->host + ":" + proxy->port +
                    " (variável de ambiente de proxy)",
                "");
        }
        // Name resolution and TCP deal with this first hop, which the texts below label as the
        // proxy when there is one. The tunnel, TLS and the upgrade use `endpoint` instead, the
        // server itself.
        const std::string& host = route.first_host();
        const std::string& port = route.first_port();
        auto executor = co_await asio::this_coro::executor;

        // Name resolution.
        auto start = Clock::now();
        ResolvedHop addresses;
        try {
            addresses = co_await resolve_first_hop(route, options_, step_deadline());
        } catch (const boost::system::system_error& e) {
            // A time-out is told apart from a negative answer because the advice differs: silence
            // points to the network's DNS, while an error points to a mistyped name in the
            // settings or in the proxy variables.
            if (e.code() == beast::error::timeout) {
                add("net.dns", "Resolução de nomes", false,
                    "o nome '" + host + "' não foi resolvido em " +
                        seconds_text(options_.open_timeout),
                    "o DNS desta rede não responde: confira a conexão com a internet.", start);
            } else {
                add("net.dns", "Resolução de nomes", false,
                    "o nome '" + host + "' não foi encontrado (" + e.code().message() + ")",
                    proxy ? "confira o endereço do proxy nas variáveis de ambiente."
                          : "confira o endereço do servidor nas configurações e a conexão com "
                            "a internet.",
                    start);
            }
            co_return;
        }
        std::string found;
        for (const auto& entry : addresses) {
            const std::string a = entry.endpoint().address().to_string();
            if (found.find(a) == std::string::npos) {
                found += (found.empty() ? "" : ", ") + a;
            }
        }
        add("net.dns", "Resolução de nomes", true, host + " → " + found, "", start);

        // TCP.
        start = Clock::now();
        beast::tcp_stream stream(executor);
        {
            // The error is kept in `ec` so that the three outcomes, time-out, other error and
            // success, are told apart in one place below, with `where` shared by the failure
            // texts.
            error_code ec;
            try {
                co_await connect_first_hop(stream, addresses, step_deadline());
            } catch (const boost::system::system_error& e) {
                ec = e.code();
            }
            const std::string where = host + ":" + port + (proxy ? " (proxy)" : "");
            // Tested before the general error: no answer at all suggests a firewall dropping
            // packets, whereas a refusal shows that the machine was reached but nothing accepts on
            // that port.
            if (ec == beast::error::timeout) {
                add("net.tcp", "Conexão TCP", false,
                    "sem resposta de " + where + " em " + seconds_text(options_.open_timeout),
                    "um firewall pode estar bloqueando a porta " + port +
                        ": peça à TI para liberar o acesso a " + host + ".",
                    start);
                co_return;
            }
            if (ec) {
                add("net.tcp", "Conexão TCP", false,
                    (ec == asio::error::connection_refused ? "conexão recusada por "
                                                           : "não conectou a ") +
                        where + " (" + ec.message() + ")",
                    proxy ? "o proxy não aceita conexões: confira o endereço do proxy."
                          : "nada atende nessa porta: confira a URL do servidor nas "
                            "configurações e se o servidor está no ar.",
                    start);
                co_return;
            }
            // Shows the address really connected to, which matters when the name resolved to
            // several. remote_endpoint() throws if the socket is no longer connected, and the walk
            // then ends in "net.error".
            add("net.tcp", "Conexão TCP", true,
                "conectado a " + stream.socket().remote_endpoint().address().to_string() + ":" +
                    port + (proxy ? " (proxy)" : ""),
                "", start);
        }
        if (proxy) {
            start = Clock::now();
            // Empty means the tunnel is open. A refusal returned by open_tunnel and an exception
            // thrown by it both end up as text here, so one test below covers the two.
            std::string refused;
            try {
                refused = co_await open_tunnel(stream, route);
            } catch (const std::exception& e) {
                refused = failure_text(e);
            }
            if (!refused.empty()) {
                add("net.tunnel", "Túnel do proxy", false,
                    "o proxy não abriu o túnel até " + endpoint.host + ":" + endpoint.port + ": " +
                        refused,
                    "peça à TI para liberar " + endpoint.host + " no proxy.", start);
                co_return;
            }
            add("net.tunnel", "Túnel do proxy", true,
                "túnel aberto até " + endpoint.host + ":" + endpoint.port, "", start);
        }

        // With ws there is no certificate to check, so the walk goes straight to the upgrade on
        // the plain stream, or on the tunnel when a proxy is used.
        if (!endpoint.tls) {
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            co_await upgrade_and_auth(ws, endpoint);
            co_return;
        }
        ssl::context context(ssl::context::tls_client);
        prepare_tls_context(context);
        // `stream` is moved from here on and must not be used again. When a proxy is in use, the
        // tunnel is already open on it, so the TLS bytes go through to the server.
        websocket::stream<TlsStream> ws(std::move(stream), context);
        // The gate for the token: upgrade_and_auth, which sends it, runs over TLS only after
        // tls_handshake returned true. Since a bad certificate does not end the handshake itself,
        // dropping this test would send the token to an unverified server.
        if (co_await tls_handshake(ws.next_layer(), endpoint)) {
            co_await upgrade_and_auth(ws, endpoint);
        }
    }

private:
    // Each step of the walk has the opening's whole time-out, so that its report says which one
    // did not answer.
    Deadline step_deadline() const {
        return std::chrono::steady_clock::now() + options_.open_timeout;
    }

    // Appends one entry to the caller's list at once, so what was found so far survives a later
    // exception. The duration is measured at this call, hence a step has to be added as soon as it
    // ends; without `start` it is -1, "not timed".
    void add(std::string id, std::string title, bool ok, std::string reason, std::string action,
             std::optional<Clock::time_point> start = std::nullopt,
             std::vector<std::string> details = {}) {
        out_.push_back(WalkStep{std::move(id), std::move(title), ok, std::move(reason),
                                std::move(action), std::move(details),
                                start ? millis_since(*start) : -1});
    }

    // The TLS handshake with every fact a person on the phone needs: protocol, subject, issuer,
    // dates, and whether (and why not) the certificate verifies. True when it verified.
    asio::awaitable<bool> tls_handshake(TlsStream& tls, const Endpoint& endpoint) {
        const auto start = Clock::now();
        // The connection's own check, recording its verdict instead of ending the handshake, so
        // that the certificate can be shown; nothing is sent unless it verified.
        auto verdict = std::make_shared<CertificateVerdict>();
        // Has to come before the handshake, during which the verdict is filled in. The verdict is
        // shared so that it can still be read below, once the handshake is over.
        prepare_tls_stream(tls, endpoint, verdict);
        error_code ec;
        co_await tls.async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(use_awaitable, ec));
        // A certificate that does not verify does not land here, as its fault is only recorded. An
        // error at this point means the TLS exchange itself broke down, hence the advice about the
        // port and the network.
        if (ec) {
            add("net.tls", "TLS", false,
                "o aperto de mão TLS com " + endpoint.host + " falhou (" + ec.message() + ")",
                "o servidor ou um proxy no caminho não fala TLS nessa porta: confira a URL e a "
                "rede.",
                start);
            co_return false;
        }
        SSL* ssl_handle = tls.native_handle();
        // This call hands over a reference that must be released with X509_free. The result is
        // null when the server presented no certificate, and the texts then stay "?".
        X509* cert = SSL_get1_peer_certificate(ssl_handle);
        std::vector<std::string> details;
        std::string subject = "?", issuer = "?", not_after = "?";
        if (cert != nullptr) {
            subject = certificate_name_text(X509_get_subject_name(cert));
            issuer = certificate_name_text(X509_get_issuer_name(cert));
            not_after = date_text(X509_get0_notAfter(cert));
            details.push_back("protocolo: " + std::string(SSL_get_version(ssl_handle)));
            details.push_back("certificado: " + subject);
            details.push_back("emitido por: " + issuer);
            details.push_back("válido de " + date_text(X509_get0_notBefore(cert)) + " até " +
                              not_after);
        }
        // Noted before the release, because the pointer must not be used after it. The names and
        // dates belong to the certificate, so they were turned into strings above; X509_free
        // accepts null.
        const bool has_certificate = cert != nullptr;
        X509_free(cert);
        // The chain's error is looked at before the name, and the first match decides the text: an
        // expired certificate that also carries another name is reported as expired. An empty
        // `reason` at the end of the chain means the certificate was accepted.
        const int error = verdict->chain_error;
        std::string reason;
        std::string action;
        if (error == X509_V_ERR_CERT_HAS_EXPIRED) {
            reason = "certificado do servidor expirado (válido até " + not_after + ")";
            action =
                "confira a data e a hora deste computador; se estiverem certas, o certificado "
                "do servidor venceu: avise o suporte.";
        } else if (error == X509_V_ERR_CERT_NOT_YET_VALID) {
            reason = "certificado do servidor ainda não é válido";
            action = "acerte a data e a hora deste computador.";
        } else if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                   error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                   error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                   error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                   error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
            reason = "certificado não confiável: emitido por \"" + verdict->failing_issuer +
                     "\", que este computador não reconhece";
            action =
                "se a rede tem um proxy que inspeciona TLS (um emissor inesperado), peça à TI "
                "para liberar o endereço do servidor ou instalar a autoridade certificadora da "
                "empresa.";
        } else if (error != X509_V_OK) {
            reason = std::string("certificado recusado: ") +
                     X509_verify_cert_error_string(static_cast<long>(error));
            action = "avise o suporte com este relatório.";
        } else if (!has_certificate || !verdict->name_matches) {
            reason = "o certificado não vale para o nome '" + endpoint.host + "'";
            action = "confira a URL do servidor nas configurações.";
        }
        if (!reason.empty()) {
            // The details go along with a failure as well, so the report shows the subject, issuer
            // and dates of the very certificate that was turned down.
            add("net.tls", "TLS", false, reason, action, start, std::move(details));
            co_return false;
        }
        add("net.tls", "TLS", true,
            std::string(SSL_get_version(ssl_handle)) + ", certificado verificado (" + subject +
                ", emitido por " + issuer + ")",
            "", start, std::move(details));
        co_return true;
    }

    // A template because the WebSocket runs over either a plain TCP stream or a TLS stream. For
    // TLS the caller must have checked the certificate first; nothing in here looks at it.
    template <class Ws>
    asio::awaitable<void> upgrade_and_auth(Ws& ws, const Endpoint& endpoint) {
        auto start = Clock::now();
        prepare_websocket(ws, step_deadline());
        websocket::response_type response;
        error_code ec;
        // `response` keeps the server's HTTP answer even when the upgrade is declined, so a 403
        // appears in the text as " (HTTP 403)". The Host header and target are the server's own,
        // also behind a proxy.
        co_await ws.async_handshake(response, endpoint.host_header(), endpoint.target,
                                    asio::redirect_error(use_awaitable, ec));
        if (ec) {
            const std::string status = response.result_int() != 0
                                           ? " (HTTP " + std::to_string(response.result_int()) + ")"
                                           : "";
            add("net.websocket", "WebSocket", false,
                "o servidor não aceitou a conexão WebSocket em " + endpoint.target + status + ": " +
                    ec.message(),
                "confira a URL do servidor (termina em /ws/printer) e se um proxy bloqueia "
                "WebSocket.",
                start);
            co_return;
        }
        add("net.websocket", "WebSocket", true, "conexão WebSocket aberta em " + endpoint.target,
            "", start);

        if (token_.empty()) {
            co_return;  // the token's own check says what to do
        }
        // Restarted so that the time shown for "net.auth" leaves out the upgrade, already reported
        // on its own.
        start = Clock::now();
        co_await ws.async_write(asio::buffer(auth_message(token_)),
                                asio::redirect_error(use_awaitable, ec));
        std::string answer;
        bool silent = false;
        if (!ec) {
            beast::flat_buffer buffer;
            // Only the wait for the answer is limited by auth_timeout.
            asio::steady_timer timer(co_await asio::this_coro::executor, options_.auth_timeout);
            // Whichever finishes first cancels the other. The read's error goes to `ec` instead of
            // being thrown, so a failed read still counts as finished (index 0) and a dropped
            // connection is reported at once, not after the timer runs out. Index 1 means the
            // timer won.
            auto result =
                co_await (ws.async_read(buffer, asio::redirect_error(use_awaitable, ec)) ||
                          timer.async_wait(use_awaitable));
            if (result.index() == 1) {
                silent = true;
            } else if (!ec) {
                answer = beast::buffers_to_string(buffer.data());
            }
        }
        // Read before the goodbye below, so that it is the server's close code and not the outcome
        // of our own close.
        const auto close_code = static_cast<std::uint16_t>(ws.reason().code);
        std::string type;
        std::string message;
        // After a failed write, a failed read or a time-out `answer` is empty and does not parse,
        // so `type` stays empty and the later branches decide by `silent` and `ec`.
        if (const auto parsed = _parse_message(answer)) {
            type = parsed->value("type", "");
            // The text is optional: without a "message" string the report shows just
            // "(auth_error)".
            if (const auto it = parsed->find("message"); it != parsed->end() && it->is_string()) {
                message = it->get<std::string>();
            }
        }
        const std::string new_token =
            "gere um novo token no painel do Quorvel e salve-o nas configurações do agente.";
        if (type == "auth_ok") {
            add("net.auth", "Autenticação", true, "o servidor aceitou o token (auth_ok)", "",
                start);
        } else if (type == "auth_error") {
            add("net.auth", "Autenticação", false,
                "o servidor recusou o token (auth_error" +
                    (message.empty() ? std::string() : ": " + message) + ")",
                new_token, start);
        } else if (silent) {
            add("net.auth", "Autenticação", false,
                "o servidor não respondeu ao \"auth\" em " + seconds_text(options_.auth_timeout),
                "o servidor está sobrecarregado ou fora do ar: tente de novo em alguns minutos "
                "e avise o suporte se continuar.",
                start);
        } else if (ec == websocket::error::closed && close_code == 1011) {
            add("net.auth", "Autenticação", false,
                "o servidor recusou a conexão (fechada com 1011)" +
                    (ws.reason().reason.empty() ? std::string()
                                                : ": " + std::string(ws.reason().reason.data(),
                                                                     ws.reason().reason.size())),
                new_token + " Se o token for novo, avise o suporte.", start);
        } else if (ec) {
            add("net.auth", "Autenticação", false,
                "a conexão caiu antes da resposta ao \"auth\" (" +
                    (ec == websocket::error::closed ? "fechada com " + std::to_string(close_code)
                                                    : ec.message()) +
                    ")",
                "tente de novo; se continuar, avise o suporte com este relatório.", start);
        } else {
            add("net.auth", "Autenticação", false,
                "resposta inesperada ao \"auth\": " + answer.substr(0, 80),
                "avise o suporte com este relatório.", start);
        }
        // An orderly goodbye, not waited for long.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
        error_code ignored;
        // The goodbye is skipped when the connection has already failed or the read was cancelled.
        // Its own error is ignored, since the result of the walk is already recorded.
        if (!ec && !silent) {
            co_await ws.async_close(websocket::close_code::normal,
                                    asio::redirect_error(use_awaitable, ignored));
        }
    }

    std::string url_;
    std::string token_;
    const ClientOptions& options_;
    std::vector<WalkStep>& out_;
};

}  // namespace

// Blocks the calling thread until the walk is over. The io_context, the Walk and the list all live
// in this frame, which keeps the references inside the coroutine valid while it runs.
std::vector<WalkStep> walk_to_server(std::string_view url, std::string_view token,
                                     const ClientOptions& options) {
    std::vector<WalkStep> steps;
    asio::io_context io;
    Walk walk(std::string(url), std::string(token), options, steps);
    std::exception_ptr failure;
    // The handler only stores the exception, null on success; it is examined after run() returns,
    // when no coroutine is active any more.
    asio::co_spawn(io, walk.run(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            // Added behind the steps already taken, so the report still shows how far the walk
            // came.
            steps.push_back({"net.error",
                             "Conexão com o servidor",
                             false,
                             "erro inesperado: " + failure_text(e),
                             "avise o suporte com este relatório.",
                             {},
                             -1});
        }
    }
    return steps;
}

}  // namespace agent::channel
