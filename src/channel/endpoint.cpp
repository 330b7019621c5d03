#include "endpoint.h"

#include "config/base64.h"

#include <algorithm>
#include <cstdlib>

namespace agent::channel {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Only ASCII letters change, whatever the locale; other bytes pass through untouched.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// An empty variable counts as unset, so the upper-case name is still tried; when both have a value
// the lower-case one wins.
std::string env(const char* lower_name, const char* upper_name) {
    for (const char* name : {lower_name, upper_name}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            return v;
        }
    }
    return {};
}

// host[:port] (IPv6 in brackets) into its parts; port "" when absent.
void split_authority(std::string_view authority, std::string& host, std::string& port) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            throw UrlError("endereço IPv6 sem ']'");
        }
        // The brackets are dropped here and host_header puts them back: "[::1]:8443" gives host
        // "::1" and port "8443".
        host = std::string(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                throw UrlError("porta inválida");
            }
            port = std::string(rest.substr(1));
        }
    } else {
        const auto colon = authority.rfind(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = std::string(authority.substr(colon + 1));
        }
    }
    if (host.empty()) {
        throw UrlError("URL sem host");
    }
    if (!port.empty()) {
        const bool digits =
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        // The length test must come before std::stoi: at most five digits always fit an int, while
        // a longer run could make it throw std::out_of_range instead of UrlError.
        if (!digits || port.size() > 5 || std::stoi(port) > 65535 || std::stoi(port) == 0) {
            throw UrlError("porta inválida: " + port);
        }
    }
}

// "%40" -> "@" and the like, as URL user information is written.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') {
                return c - '0';
            }
            if (c >= 'a' && c <= 'f') {
                return c - 'a' + 10;
            }
            if (c >= 'A' && c <= 'F') {
                return c - 'A' + 10;
            }
            return -1;
        };
        // A "%" without two hex digits after it is copied as it stands, so "50%" stays "50%".
        // Decoded output is not scanned again: "%2540" becomes "%40", not "@".
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string Endpoint::host_header() const {
    // A colon in the host can only mean IPv6, and without brackets its colons would run into the
    // port's.
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const bool default_port = (tls && port == "443") || (!tls && port == "80");
    return default_port ? h : h + ":" + port;
}

Endpoint parse_ws_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) {
        throw UrlError("URL sem esquema ws:// ou wss://: " + std::string(url));
    }
    const std::string scheme = lower(url.substr(0, sep));
    Endpoint e;
    if (scheme == "wss") {
        e.tls = true;
    } else if (scheme != "ws") {
        throw UrlError("esquema não suportado: " + scheme);
    }
    std::string_view rest = url.substr(sep + 3);
    // The authority ends at the first of these, so "host?x=1" works without a slash, and an "@"
    // later in the path or query is not taken for the end of user information.
    const auto path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);  // credentials are never sent
    }
    split_authority(authority, e.host, e.port);
    if (e.port.empty()) {
        e.port = e.tls ? "443" : "80";
    }
    std::string_view target =
        path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    if (const auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    // A request target has to start with a slash: "?x=1" becomes "/?x=1", and an empty target
    // becomes "/".
    e.target =
        target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return e;
}

std::optional<ProxyEndpoint> proxy_for(const Endpoint& endpoint) {
    const std::string setting =
        endpoint.tls ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
    if (setting.empty()) {
        return std::nullopt;
    }
    const std::string host = lower(endpoint.host);
    const std::string no_proxy = env("no_proxy", "NO_PROXY");
    std::size_t pos = 0;
    // With "<=" a trailing comma or an empty list gives one last empty entry, which matches
    // nothing; substr accepts a start equal to the size.
    while (pos <= no_proxy.size()) {
        const auto comma = no_proxy.find(',', pos);
        std::string entry = lower(no_proxy.substr(pos, comma - pos));
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        // Only an entry with exactly one colon loses its port: "example.com:8080" becomes
        // "example.com", while "::1" keeps all its colons.
        if (const auto colon = entry.rfind(':'); colon != std::string::npos &&
                                                 entry.find(']') == std::string::npos &&
                                                 entry.find(':') == colon) {
            entry.resize(colon);  // "host:port" entries name the host
        }
        if (!entry.empty() && entry.front() == '.') {
            entry.erase(0, 1);
        }
        // The added dot keeps the match on a label boundary: "example.com" covers
        // "api.example.com" but not "notexample.com".
        if (entry == "*" || (!entry.empty() && (host == entry || (host.size() > entry.size() &&
                                                                  host.ends_with("." + entry))))) {
            return std::nullopt;
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }

    std::string_view rest = setting;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
        const std::string scheme = lower(rest.substr(0, sep));
        if (scheme != "http") {
            throw UrlError("proxy não suportado (apenas http://): " + scheme);
        }
        rest = rest.substr(sep + 3);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    ProxyEndpoint proxy;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // The first colon ends the user name, so a password may itself contain colons.
        const auto colon = userinfo.find(':');
        std::string credentials = percent_decoded(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            credentials += ":" + percent_decoded(userinfo.substr(colon + 1));
        }
        proxy.authorization = "Basic " + config::base64_encode(credentials);
        authority = authority.substr(at + 1);
    }
    split_authority(authority, proxy.host, proxy.port);
    if (proxy.port.empty()) {
        proxy.port = "80";
    }
    return proxy;
}

}  // namespace agent::channel
