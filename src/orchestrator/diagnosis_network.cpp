// The network part of the diagnosis: the same road the client takes to the server, one step at a
// time, so that the step that breaks is the one named. The token goes out only over a connection
// whose certificate verified (or over ws, as the client itself would send it).
#include "channel/endpoint.h"
#include "channel/protocol.h"
#include "channel/tls_roots.h"
#include "diagnosis_parts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>

namespace agent::orchestrator {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a correction of the computer's date during the diagnosis does not
// distort the durations; fractions of a millisecond are dropped.
long long millis_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Shows tenths only when needed, with a decimal comma, and cuts instead of rounding: 5000 ms gives
// "5 s", 2500 ms gives "2,5 s" and 1290 ms gives "1,2 s".
std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms % 1000 == 0
               ? std::to_string(ms / 1000) + " s"
               : std::to_string(ms / 1000) + "," + std::to_string(ms % 1000 / 100) + " s";
}

std::string name_text(X509_NAME* name) {
    if (name == nullptr) {
        return "?";
    }
    BIO* bio = BIO_new(BIO_s_mem());
    // Clearing ASN1_STRFLGS_ESC_MSB leaves accented letters as UTF-8 in the text instead of
    // turning their bytes into backslash escapes.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The data pointer leads into the BIO's own memory and is not NUL-terminated, so the text is
    // copied by length before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string date_text(const ASN1_TIME* time) {
    std::tm tm{};
    // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time,
    // which would show today's date as the certificate's.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return "?";
    }
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

// Decides two things in the TLS step: whether the host is sent as a server name, and whether the
// certificate is matched against an address or a name. The error_code overload makes a host name
// an ordinary "no" instead of an exception.
bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Filled by the verify callback during the handshake and read by tls_handshake afterwards;
// first_error still at X509_V_OK means that the chain verified.
struct TlsFacts {
    int first_error = X509_V_OK;  // the first verification error of the chain
    std::string error_issuer;     // the issuer of the certificate that failed
};

// Carries one connection through the steps in run(), appending a Check to out_ as each ends. A
// step that fails records its own failure and ends the walk, so later steps can rely on the
// earlier ones. The settings, options and output are held by reference and must outlive the
// coroutine.
class Walk {
public:
    Walk(const SettingsView& settings, const DiagnosisOptions& options, std::vector<Check>& out)
        : settings_(settings), options_(options), out_(out) {}

    asio::awaitable<void> run() {
        channel::Endpoint endpoint;
        std::optional<channel::ProxyEndpoint> proxy;
        // A URL that does not parse and a proxy setting that cannot be used both arrive as
        // exceptions and end in the same net.url failure; nothing has been opened yet.
        try {
            endpoint = channel::parse_ws_url(settings_.url);
            proxy = channel::proxy_for(endpoint);
        } catch (const std::exception& e) {
            add("net.url", "Endereço do servidor", Level::failure,
                "a URL '" + settings_.url + "' não pode ser usada: " + e.what(),
                "corrija a URL nas configurações (ws://... ou wss://...).");
            co_return;
        }
        if (proxy) {
            add("net.proxy", "Proxy", Level::ok,
                "a conexão passa pelo proxy " + proxy->host + ":" + proxy->port +
                    " (variável de ambiente de proxy)",
                "");
        }
        // With a proxy, the name resolution and TCP steps are about the proxy's host and port; the
        // server's own name is then handed to the proxy in the CONNECT request and not resolved
        // here.
        const std::string& host = proxy ? proxy->host : endpoint.host;
        const std::string& port = proxy ? proxy->port : endpoint.port;
        auto executor = co_await asio::this_coro::executor;

        // Name resolution.
        auto start = Clock::now();
        tcp::resolver resolver(executor);
        tcp::resolver::results_type addresses;
        {
            asio::steady_timer timer(executor, options_.step_timeout);
            error_code ec;
            // Races the lookup against the timer; index 1 means that the timer won. redirect_error
            // matters here: the || operator waits for the first success, so a lookup that threw
            // would be passed over until the timer fired, and an unknown name would be reported as
            // a timeout.
            auto result = co_await (
                resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec)) ||
                timer.async_wait(use_awaitable));
            if (result.index() == 1) {
                add("net.dns", "Resolução de nomes", Level::failure,
                    "o nome '" + host + "' não foi resolvido em " +
                        seconds_text(options_.step_timeout),
                    "o DNS desta rede não responde: confira a conexão com a internet.", start);
                co_return;
            }
            addresses = std::get<0>(std::move(result));
            // The lookup finished in time but may still have failed; ec tells the two apart, and
            // the advice depends on whether the name was the proxy's or the server's.
            if (ec) {
                add("net.dns", "Resolução de nomes", Level::failure,
                    "o nome '" + host + "' não foi encontrado (" + ec.message() + ")",
                    proxy ? "confira o endereço do proxy nas variáveis de ambiente."
                          : "confira o endereço do servidor nas configurações e a conexão com "
                            "a internet.",
                    start);
                co_return;
            }
        }
        std::string found;
        for (const auto& entry : addresses) {
            const std::string a = entry.endpoint().address().to_string();
            if (found.find(a) == std::string::npos) {
                found += (found.empty() ? "" : ", ") + a;
            }
        }
        add("net.dns", "Resolução de nomes", Level::ok, host + " → " + found, "", start);

        // TCP.
        start = Clock::now();
        beast::tcp_stream stream(executor);
        // One deadline covers the whole connect, which tries the resolved addresses in turn, so
        // several dead addresses share step_timeout instead of getting one each.
        stream.expires_after(options_.step_timeout);
        {
            error_code ec;
            co_await stream.async_connect(addresses, asio::redirect_error(use_awaitable, ec));
            const std::string where = host + ":" + port + (proxy ? " (proxy)" : "");
            // Silence is kept apart from the other errors because it calls for different advice: a
            // dropped packet points to a firewall, while a refusal shows that the host was reached
            // but nothing listens on the port.
            if (ec == beast::error::timeout) {
                add("net.tcp", "Conexão TCP", Level::failure,
                    "sem resposta de " + where + " em " + seconds_text(options_.step_timeout),
                    "um firewall pode estar bloqueando a porta " + port +
                        ": peça à TI para liberar o acesso a " + host + ".",
                    start);
                co_return;
            }
            if (ec) {
                add("net.tcp", "Conexão TCP", Level::failure,
                    (ec == asio::error::connection_refused ? "conexão recusada por "
                                                           : "não conectou a ") +
                        where + " (" + ec.message() + ")",
                    proxy ? "o proxy não aceita conexões: confira o endereço do proxy."
                          : "nada atende nessa porta: confira a URL do servidor nas "
                            "configurações e se o servidor está no ar.",
                    start);
                co_return;
            }
            add("net.tcp", "Conexão TCP", Level::ok,
                "conectado a " + stream.socket().remote_endpoint().address().to_string() + ":" +
                    port + (proxy ? " (proxy)" : ""),
                "", start);
        }
        if (proxy) {
            start = Clock::now();
            std::string refused;
            // tunnel() returns a refusal as text but throws on a broken or timed-out exchange; the
            // catch turns the second into the first, so that an empty string is the one sign of
            // success.
            try {
                refused = co_await tunnel(stream, *proxy, endpoint);
            } catch (const std::exception& e) {
                refused = channel::failure_text(e);
            }
            if (!refused.empty()) {
                add("net.tunnel", "Túnel do proxy", Level::failure,
                    "o proxy não abriu o túnel até " + endpoint.host + ":" + endpoint.port + ": " +
                        refused,
                    "peça à TI para liberar " + endpoint.host + " no proxy.", start);
                co_return;
            }
            add("net.tunnel", "Túnel do proxy", Level::ok,
                "túnel aberto até " + endpoint.host + ":" + endpoint.port, "", start);
        }

        // The connected stream, with the proxy's tunnel already open if there is one, is moved
        // into the WebSocket stream; from here on only ws may be used. The plain and the TLS paths
        // share upgrade_and_auth.
        if (!endpoint.tls) {
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            co_await upgrade_and_auth(ws, endpoint);
            co_return;
        }
        ssl::context context(ssl::context::tls_client);
        // The roots and the minimum version are set before the stream is built, because the SSL
        // object takes its settings from the context when it is created. A server that offers
        // nothing newer than TLS 1.1 therefore fails in the handshake.
        channel::trust_system_roots(context.native_handle());
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream), context);
        // This test keeps the upgrade and the token behind a verified certificate: the handshake
        // itself succeeds even with a bad one, so only the returned bool stops the walk. The
        // failure has been recorded by then.
        if (co_await tls_handshake(ws.next_layer(), endpoint)) {
            co_await upgrade_and_auth(ws, endpoint);
        }
    }

private:
    // The duration is measured at the moment of this call, so it should come right after the step
    // it times. Without a start the check carries -1, which marks it as having no duration.
    void add(std::string id, std::string title, Level level, std::string reason, std::string action,
             std::optional<Clock::time_point> start = std::nullopt,
             std::vector<std::string> details = {}) {
        Check c{std::move(id),
                std::move(title),
                level,
                std::move(reason),
                std::move(action),
                std::move(details),
                start ? millis_since(*start) : -1};
        out_.push_back(std::move(c));
    }

    // The CONNECT exchange; the proxy's refusal, or "" when the tunnel is open.
    asio::awaitable<std::string> tunnel(beast::tcp_stream& stream,
                                        const channel::ProxyEndpoint& proxy,
                                        const channel::Endpoint& endpoint) {
        // An IPv6 host needs brackets so that its colons are not confused with the port's: "::1"
        // and "443" give "[::1]:443", while "example.com" gives "example.com:443".
        const std::string authority =
            (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]"
                                                          : endpoint.host) +
            ":" + endpoint.port;
        http::request<http::empty_body> request{http::verb::connect, authority, 11};
        request.set(http::field::host, authority);
        if (!proxy.authorization.empty()) {
            request.set(http::field::proxy_authorization, proxy.authorization);
        }
        // Replaces the deadline of the connect with a fresh one that covers writing the request
        // and reading the reply together; when it passes, the pending call throws and run()
        // reports it.
        stream.expires_after(options_.step_timeout);
        co_await http::async_write(stream, request, use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        // Tells the parser to expect no body, since after a successful CONNECT the bytes that
        // follow the header belong to the tunnel, whatever length the header may announce.
        parser.skip(true);
        co_await http::async_read_header(stream, buffer, parser, use_awaitable);
        // Only 200 counts as an open tunnel. A proxy that wants a login, for example, comes back
        // as "407 Proxy Authentication Required", which run() puts in the failure's text.
        if (parser.get().result() != http::status::ok) {
            co_return std::to_string(parser.get().result_int()) + " " +
                std::string(parser.get().reason());
        }
        co_return "";
    }

    // The TLS handshake with every fact a person on the phone needs: protocol, subject, issuer,
    // dates, and whether (and why not) the certificate verifies. True when it verified.
    asio::awaitable<bool> tls_handshake(beast::ssl_stream<beast::tcp_stream>& tls,
                                        const channel::Endpoint& endpoint) {
        const auto start = Clock::now();
        // Shared ownership, because the callback is stored in the TLS stream and outlives this
        // coroutine, which ends before the WebSocket steps do.
        auto facts = std::make_shared<TlsFacts>();
        tls.set_verify_mode(ssl::verify_peer);
        // Every certificate is let through the handshake so that it can be shown; the verdict
        // is the first error recorded here, and nothing is sent unless there was none.
        tls.set_verify_callback([facts](bool preverified, ssl::verify_context& ctx) {
            // As the callback returns true, OpenSSL goes on and may report further errors for the
            // same chain. Only the first is kept: an unknown issuer, for instance, can be followed
            // by a complaint about the leaf's signature, which says less about the cause.
            if (!preverified && facts->first_error == X509_V_OK) {
                X509_STORE_CTX* store = ctx.native_handle();
                facts->first_error = X509_STORE_CTX_get_error(store);
                X509* failing = X509_STORE_CTX_get_current_cert(store);
                facts->error_issuer =
                    failing != nullptr ? name_text(X509_get_issuer_name(failing)) : "?";
            }
            return true;
        });
        // The server name extension carries host names only, so it is left out for an address. For
        // a name it lets a server that hosts several sites pick the right certificate.
        if (!is_ip_literal(endpoint.host)) {
            SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str());
        }
        // The TLS layer has no timer of its own, so the deadline is set on the TCP stream beneath
        // it.
        beast::get_lowest_layer(tls).expires_after(options_.step_timeout);
        error_code ec;
        co_await tls.async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(use_awaitable, ec));
        // Certificate problems cannot surface here, since the callback accepts them; an error
        // means that the TLS exchange itself failed, was cut off or ran out of time.
        if (ec) {
            add("net.tls", "TLS", Level::failure,
                "o aperto de mão TLS com " + endpoint.host + " falhou (" + ec.message() + ")",
                "o servidor ou um proxy no caminho não fala TLS nessa porta: confira a URL e a "
                "rede.",
                start);
            co_return false;
        }
        SSL* ssl_handle = tls.native_handle();
        // SSL_get1_peer_certificate hands over a reference that must be released with X509_free.
        // The texts below are copies, so they stay valid after that.
        X509* cert = SSL_get1_peer_certificate(ssl_handle);
        std::vector<std::string> details;
        std::string subject = "?", issuer = "?", not_after = "?";
        if (cert != nullptr) {
            subject = name_text(X509_get_subject_name(cert));
            issuer = name_text(X509_get_issuer_name(cert));
            not_after = date_text(X509_get0_notAfter(cert));
            details.push_back("protocolo: " + std::string(SSL_get_version(ssl_handle)));
            details.push_back("certificado: " + subject);
            details.push_back("emitido por: " + issuer);
            details.push_back("válido de " + date_text(X509_get0_notBefore(cert)) + " até " +
                              not_after);
        }
        // The callback sees only what chain verification reports, and no expected name was given
        // to OpenSSL, so the match with the host is made here. It needs the certificate and must
        // stay above X509_free; with no certificate it is false.
        const bool name_ok =
            cert != nullptr &&
            (is_ip_literal(endpoint.host) ? X509_check_ip_asc(cert, endpoint.host.c_str(), 0) == 1
                                          : X509_check_host(cert, endpoint.host.c_str(),
                                                            endpoint.host.size(), 0, nullptr) == 1);
        X509_free(cert);
        const int error = facts->first_error;
        std::string reason;
        std::string action;
        // The chain's error is looked at before the name, so an expired certificate issued for
        // another host is reported as expired. An empty reason at the end of this chain of tests
        // means that the certificate passed.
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
            reason = "certificado não confiável: emitido por \"" + facts->error_issuer +
                     "\", que este computador não reconhece";
            action =
                "se a rede tem um proxy que inspeciona TLS (um emissor inesperado), peça à TI "
                "para liberar o endereço do servidor ou instalar a autoridade certificadora da "
                "empresa.";
        } else if (error != X509_V_OK) {
            reason = std::string("certificado recusado: ") +
                     X509_verify_cert_error_string(static_cast<long>(error));
            action = "avise o suporte com este relatório.";
        } else if (!name_ok) {
            // Reached only when the chain verified, so the certificate is genuine but made out for
            // another host, which makes the URL the first thing to look at.
            reason = "o certificado não vale para o nome '" + endpoint.host + "'";
            action = "confira a URL do servidor nas configurações.";
        }
        if (!reason.empty()) {
            add("net.tls", "TLS", Level::failure, reason, action, start, std::move(details));
            co_return false;
        }
        add("net.tls", "TLS", Level::ok,
            std::string(SSL_get_version(ssl_handle)) + ", certificado verificado (" + subject +
                ", emitido por " + issuer + ")",
            "", start, std::move(details));
        co_return true;
    }

    // Works on both stream types that run() builds; get_lowest_layer reaches the TCP stream
    // through either. It upgrades the connection, sends the token, waits for one message and turns
    // the outcome into the net.auth check.
    template <class Ws>
    asio::awaitable<void> upgrade_and_auth(Ws& ws, const channel::Endpoint& endpoint) {
        auto start = Clock::now();
        // The TCP stream's deadline is still running from the previous step and would cut the
        // connection in the middle of this one; from here the WebSocket stream keeps its own time
        // limits.
        beast::get_lowest_layer(ws).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = options_.step_timeout;
        // With no idle limit and no pings, the wait for the answer is bounded only by auth_timeout
        // below, so a quiet server is reported as silent and not as a dropped connection.
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws.set_option(timeout);
        ws.read_message_max(channel::MAX_MESSAGE_SIZE);
        websocket::response_type response;
        error_code ec;
        // The overload that fills response is used so that a refused upgrade can show its HTTP
        // status: a 403 adds " (HTTP 403)" to the reason.
        co_await ws.async_handshake(response, endpoint.host_header(), endpoint.target,
                                    asio::redirect_error(use_awaitable, ec));
        if (ec) {
            const std::string status = response.result_int() != 0
                                           ? " (HTTP " + std::to_string(response.result_int()) + ")"
                                           : "";
            add("net.websocket", "WebSocket", Level::failure,
                "o servidor não aceitou a conexão WebSocket em " + endpoint.target + status + ": " +
                    ec.message(),
                "confira a URL do servidor (termina em /ws/printer) e se um proxy bloqueia "
                "WebSocket.",
                start);
            co_return;
        }
        add("net.websocket", "WebSocket", Level::ok,
            "conexão WebSocket aberta em " + endpoint.target, "", start);

        if (settings_.token.empty()) {
            co_return;  // the token's own check says what to do
        }
        start = Clock::now();
        // If auth_message returns a temporary, it lives until this whole co_await expression ends,
        // which covers the write. Building the buffer in a separate statement would need a named
        // string to keep it valid.
        co_await ws.async_write(asio::buffer(channel::auth_message(settings_.token)),
                                asio::redirect_error(use_awaitable, ec));
        std::string answer;
        bool silent = false;
        // After a failed write there is nothing to wait for; ec then goes unchanged to the tests
        // below.
        if (!ec) {
            beast::flat_buffer buffer;
            asio::steady_timer timer(co_await asio::this_coro::executor, options_.auth_timeout);
            // The same race as for the name lookup: index 1 means that the server stayed silent
            // for auth_timeout. The read is then cancelled and may leave its own error in ec,
            // which is why silent is a separate flag.
            auto result =
                co_await (ws.async_read(buffer, asio::redirect_error(use_awaitable, ec)) ||
                          timer.async_wait(use_awaitable));
            if (result.index() == 1) {
                silent = true;
            } else if (!ec) {
                answer = beast::buffers_to_string(buffer.data());
            }
        }
        // The code the server gave when closing, or 0 if no close frame arrived; it means
        // something below only when ec says that the connection was closed.
        const auto close_code = static_cast<std::uint16_t>(ws.reason().code);
        std::string type;
        std::string message;
        // An answer that does not parse leaves type empty, so it matches neither auth_ok nor
        // auth_error and falls to the later tests.
        if (const auto parsed = channel::_parse_message(answer)) {
            type = parsed->value("type", "");
            if (const auto it = parsed->find("message"); it != parsed->end() && it->is_string()) {
                message = it->get<std::string>();
            }
        }
        const std::string new_token =
            "gere um novo token no painel do Quorvel e salve-o nas configurações do agente.";
        // The order matters: a recognised answer comes first, then silence, which has to precede
        // the tests of ec because the cancelled read may have set it, then the close with 1011,
        // then other errors. What remains is a message of another type.
        if (type == "auth_ok") {
            add("net.auth", "Autenticação", Level::ok, "o servidor aceitou o token (auth_ok)", "",
                start);
        } else if (type == "auth_error") {
            add("net.auth", "Autenticação", Level::failure,
                "o servidor recusou o token (auth_error" +
                    (message.empty() ? std::string() : ": " + message) + ")",
                new_token, start);
        } else if (silent) {
            add("net.auth", "Autenticação", Level::failure,
                "o servidor não respondeu ao \"auth\" em " + seconds_text(options_.auth_timeout),
                "o servidor está sobrecarregado ou fora do ar: tente de novo em alguns minutos "
                "e avise o suporte se continuar.",
                start);
        } else if (ec == websocket::error::closed && close_code == 1011) {
            add("net.auth", "Autenticação", Level::failure,
                "o servidor recusou a conexão (fechada com 1011)" +
                    (ws.reason().reason.empty() ? std::string()
                                                : ": " + std::string(ws.reason().reason.data(),
                                                                     ws.reason().reason.size())),
                new_token + " Se o token for novo, avise o suporte.", start);
        } else if (ec) {
            add("net.auth", "Autenticação", Level::failure,
                "a conexão caiu antes da resposta ao \"auth\" (" +
                    (ec == websocket::error::closed ? "fechada com " + std::to_string(close_code)
                                                    : ec.message()) +
                    ")",
                "tente de novo; se continuar, avise o suporte com este relatório.", start);
        } else {
            add("net.auth", "Autenticação", Level::failure,
                "resposta inesperada ao \"auth\": " + answer.substr(0, 80),
                "avise o suporte com este relatório.", start);
        }
        // An orderly goodbye, not waited for long.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
        error_code ignored;
        // Closing makes sense only on a stream that still works: after an error or a cancelled
        // read it is skipped, and the connection ends when ws is destroyed. The result goes to
        // ignored because the check has already been recorded.
        if (!ec && !silent) {
            co_await ws.async_close(websocket::close_code::normal,
                                    asio::redirect_error(use_awaitable, ignored));
        }
    }

    const SettingsView& settings_;
    const DiagnosisOptions& options_;
    std::vector<Check>& out_;
};

}  // namespace

// Runs the walk to its end on an io_context of its own, so callers need no event loop but are
// blocked for as long as the steps take.
void check_network(const SettingsView& settings, const DiagnosisOptions& options,
                   std::vector<Check>& out) {
    asio::io_context io;
    Walk walk(settings, options, out);
    std::exception_ptr failure;
    // The handler keeps an exception that escapes the walk instead of letting it go unseen. It and
    // the walk refer to locals of this function, which is sound because io.run() returns only once
    // the coroutine has finished.
    asio::co_spawn(io, walk.run(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    // Steps handle their expected errors themselves, so this covers the rest. The checks recorded
    // before the exception stay in out, with net.error appended after them; something thrown that
    // is not a std::exception passes on to the caller.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            out.push_back({"net.error",
                           "Conexão com o servidor",
                           Level::failure,
                           "erro inesperado: " + channel::failure_text(e),
                           "avise o suporte com este relatório.",
                           {},
                           -1});
        }
    }
}

}  // namespace agent::orchestrator
