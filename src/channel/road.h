// The road to the server, taken alike by the connection and by the network walk of the
// diagnosis: one place decides where TCP goes (the server, or the proxy that the environment
// names for it), the CONNECT request, the roots, the SNI name and the certificate check of wss,
// the WebSocket's settings and the time-outs of the opening. Private to this folder.
#pragma once

#include "endpoint.h"
#include "websocket_client.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agent::channel {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using ResolvedHop = boost::asio::ip::tcp::resolver::results_type;

// Where a URL leads, and the first hop on the way.
struct Route {
    Endpoint server;
    std::optional<ProxyEndpoint> proxy;
    // Where TCP goes: the proxy when one applies, else the server.
    const std::string& first_host() const { return proxy ? proxy->host : server.host; }
    const std::string& first_port() const { return proxy ? proxy->port : server.port; }
};

// Parses `url` and picks the proxy that the environment names for it. Throws UrlError.
Route route_to(std::string_view url);

using Deadline = std::chrono::steady_clock::time_point;

// Resolves the first hop's name by `deadline` (with options.resolve when set). The system's
// resolver can be neither cancelled nor bounded (getaddrinfo with a DNS server that never
// answers), so it runs on a thread of its own whose late answer is dropped: the opening waits
// no longer than `deadline`, and no longer than `abandoned` (asked every few milliseconds) says
// false. Throws the resolver's error, or boost::beast::error::timeout when no answer came in
// time; answers no address once abandoned.
boost::asio::awaitable<ResolvedHop> resolve_first_hop(const Route& route,
                                                      const ClientOptions& options,
                                                      Deadline deadline,
                                                      const std::function<bool()>& abandoned = {});

// Connects `stream` to the first hop. `deadline` bounds the connect and whatever runs on the
// stream after it (the CONNECT exchange, the TLS handshake) until the stream's expiry is
// changed; throws (boost::beast::error::timeout once it passed).
boost::asio::awaitable<void> connect_first_hop(boost::beast::tcp_stream& stream,
                                               const ResolvedHop& addresses, Deadline deadline);

// The CONNECT exchange with the proxy on a connected `stream`: "" when the tunnel to the server
// is open, else the proxy's answer ("407 Proxy Authentication Required"). Throws when the
// exchange itself breaks.
boost::asio::awaitable<std::string> open_tunnel(boost::beast::tcp_stream& stream,
                                                const Route& route);

// The TLS context of wss: the system's roots, the peer's certificate verified, TLS 1.2 at least.
void prepare_tls_context(boost::asio::ssl::context& context);

// What the check of the server's certificate found.
struct CertificateVerdict {
    int chain_error = X509_V_OK;  // the first error of the chain against the roots
    std::string failing_issuer;   // the issuer of the certificate that failed, RFC 2253
    bool name_matches = true;     // the certificate names the server (host name or address)
    bool verified() const { return chain_error == X509_V_OK && name_matches; }
};

// Sets up `tls` for the server: its name for SNI (never an address literal) and the check of its
// certificate, the chain against the roots and then the host name or address. Without `verdict`
// a certificate that fails the check ends the handshake. With one, the check records there why
// it failed and lets the handshake finish, so that the certificate can be shown; the caller
// then sends nothing unless `verdict->verified()`. Throws when the name cannot be set.
void prepare_tls_stream(TlsStream& tls, const Endpoint& server,
                        std::shared_ptr<CertificateVerdict> verdict = nullptr);

// A certificate name in RFC 2253 form ("CN=...,O=..."), "?" for none.
std::string certificate_name_text(X509_NAME* name);

// The WebSocket's settings for the opening handshake: bounded by `deadline`, no pings of the
// library's own (keep-alive is the connection's), the message size bound.
template <class Ws>
void prepare_websocket(Ws& ws, Deadline deadline) {
    namespace websocket = boost::beast::websocket;
    boost::beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout =
        std::max(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     deadline - std::chrono::steady_clock::now()),
                 std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    ws.read_message_max(MAX_MESSAGE_SIZE);
}

}  // namespace agent::channel
