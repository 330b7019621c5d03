// Where a WebSocket URL leads: scheme, host, port and target, and the HTTP proxy (if any) that
// the environment asks for on the way.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent::channel {

struct Endpoint {
    bool tls = false;                 // wss
    std::string host;                 // without brackets for IPv6
    std::string port;                 // always set: the explicit port or 80 / 443
    std::string target;               // path and query, "/" at least
    std::string host_header() const;  // host, with ":port" when it is not the scheme's own
};

struct ProxyEndpoint {
    std::string host;
    std::string port;
    std::string authorization;  // "Basic ..." when the proxy URL carries a user, else ""
};

class UrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UrlError for anything but a ws:// or wss:// URL with a host.
Endpoint parse_ws_url(std::string_view url);

// The proxy for `endpoint` from https_proxy / HTTPS_PROXY (wss) or http_proxy / HTTP_PROXY
// (ws), unless no_proxy / NO_PROXY names the host ("*", a host, or a domain suffix). Nothing
// when no proxy applies. Throws UrlError for a proxy setting that cannot be used.
std::optional<ProxyEndpoint> proxy_for(const Endpoint& endpoint);

}  // namespace agent::channel
