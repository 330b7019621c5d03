/*
 * Works out the first hop of a connection and provides the steps that reach it, where later steps
 * take what earlier ones produced. A Route gives the name to resolve on a helper thread, the
 * addresses found are connected, and on that stream a proxy can be asked for a tunnel to the
 * server. The expiry set at the connect also bounds the tunnel exchange. The TLS part sets up the
 * certificate check, which either fails the handshake or records its findings in a shared verdict.
 */
#include "road.h"

#include "tls_roots.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace agent::channel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// How often the opening looks for the resolver's answer.
constexpr std::chrono::milliseconds RESOLVE_POLL{5};

// The answer of a resolution running on its own thread; whoever holds it last frees it.
struct Resolution {
    // Guards the fields below, which the resolver thread writes and the polling coroutine reads.
    std::mutex mutex;
    bool done = false;
    ResolvedHop addresses;
    std::exception_ptr error;
};

ResolvedHop system_resolve(const std::string& host, const std::string& port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    return resolver.resolve(host, port);
}

}  // namespace

Route route_to(std::string_view url) {
    Route route;
    route.server = parse_ws_url(url);
    route.proxy = proxy_for(route.server);
    return route;
}

asio::awaitable<ResolvedHop> resolve_first_hop(const Route& route, const ClientOptions& options,
                                               Deadline deadline,
                                               const std::function<bool()>& abandoned) {
    auto resolution = std::make_shared<Resolution>();
    // The detached thread may outlive the caller, so it captures copies of the resolver function,
    // host and port, and a share of the result, never a reference to `route` or `options`.
    std::thread([resolution, resolve = options.resolve, host = route.first_host(),
                 port = route.first_port()] {
        // Resolved into locals without the lock, so that the polling coroutine never blocks behind
        // a slow resolver.
        ResolvedHop addresses;
        std::exception_ptr error;
        try {
            addresses = resolve ? resolve(host, port) : system_resolve(host, port);
        } catch (...) {
            // An exception that left the thread's function would terminate the process; the
            // coroutine rethrows it instead.
            error = std::current_exception();
        }
        std::lock_guard lock(resolution->mutex);
        resolution->addresses = std::move(addresses);
        resolution->error = error;
        resolution->done = true;
    }).detach();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(resolution->mutex);
            // Looked at before `abandoned` and the deadline, so an answer that is already there
            // wins over both.
            if (resolution->done) {
                if (resolution->error) {
                    std::rethrow_exception(resolution->error);
                }
                co_return std::move(resolution->addresses);
            }
        }
        if (abandoned && abandoned()) {
            co_return ResolvedHop{};
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            throw boost::system::system_error(beast::error::timeout);
        }
        // Sleeps one poll period or what is left: with 3 ms to the deadline it wakes after 3 ms,
        // not 5.
        timer.expires_at(std::min<Deadline>(deadline, now + RESOLVE_POLL));
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

asio::awaitable<void> connect_first_hop(beast::tcp_stream& stream, const ResolvedHop& addresses,
                                        Deadline deadline) {
    // Set before the connect starts, because the expiry applies to operations begun after it.
    stream.expires_at(deadline);
    co_await stream.async_connect(addresses, use_awaitable);
}

asio::awaitable<std::string> open_tunnel(beast::tcp_stream& stream, const Route& route) {
    const Endpoint& server = route.server;
    // An IPv6 literal needs brackets to keep its colons apart from the port's: host "::1" and port
    // "443" give "[::1]:443".
    const std::string authority =
        (server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host) + ":" +
        server.port;
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    if (route.proxy && !route.proxy->authorization.empty()) {
        request.set(http::field::proxy_authorization, route.proxy->authorization);
    }
    co_await http::async_write(stream, request, use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the answer to CONNECT has no body
    co_await http::async_read_header(stream, buffer, parser, use_awaitable);
    // Only 200 counts as an open tunnel; the text returned otherwise starts with the status
    // number, so it is never empty.
    if (parser.get().result() != http::status::ok) {
        co_return std::to_string(parser.get().result_int()) + " " +
            std::string(parser.get().reason());
    }
    co_return "";
}

void prepare_tls_context(ssl::context& context) {
    trust_system_roots(context.native_handle());
    // An OpenSSL client does not verify the peer unless told to.
    context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
}

void prepare_tls_stream(TlsStream& tls, const Endpoint& server,
                        std::shared_ptr<CertificateVerdict> verdict) {
    // SNI carries host names only, so an address literal skips this step.
    if (!is_ip_literal(server.host) &&
        !SSL_set_tlsext_host_name(tls.native_handle(), server.host.c_str())) {
        throw boost::system::system_error(
            error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()),
            "SNI");
    }
    tls.set_verify_mode(ssl::verify_peer);
    ssl::host_name_verification check(server.host);
    if (!verdict) {
        tls.set_verify_callback(check);
        return;
    }
    // OpenSSL may call this several times in one handshake; the captured share keeps the verdict
    // alive as long as the callback.
    tls.set_verify_callback([check, verdict](bool preverified, ssl::verify_context& ctx) {
        if (check(preverified, ctx)) {
            return true;
        }
        if (!preverified) {
            // Later errors do not overwrite the first, so code and issuer belong to the same
            // certificate.
            if (verdict->chain_error == X509_V_OK) {
                X509_STORE_CTX* store = ctx.native_handle();
                verdict->chain_error = X509_STORE_CTX_get_error(store);
                X509* failing = X509_STORE_CTX_get_current_cert(store);
                verdict->failing_issuer =
                    failing != nullptr ? certificate_name_text(X509_get_issuer_name(failing)) : "?";
            }
        } else {
            // The chain was fine up to here, so `check` can only have refused the name in the
            // server's own certificate.
            verdict->name_matches = false;
        }
        return true;  // recorded: the handshake goes on so that the certificate can be shown
    });
}

std::string certificate_name_text(X509_NAME* name) {
    if (name == nullptr) {
        return "?";
    }
    BIO* bio = BIO_new(BIO_s_mem());
    // Without the ESC_MSB flag, non-ASCII letters stay readable UTF-8 instead of becoming
    // backslash escapes.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

}  // namespace agent::channel
