/*
 * Fetches small answers into memory and packages into files over HTTPS, with time and size bounds.
 * fetch and download both go through get, which follows redirects and, for each address, parses
 * it, resolves it and runs the exchange coroutine on an io_context of its own. exchange reports
 * back through two callbacks: one judges the answer's head, the other takes the body's bytes. A
 * single Bounds object is shared by all the steps of one get. Failures travel as exceptions up to
 * fetch and download, which turn them into a reason; the exception's type decides whether download
 * keeps its partial file.
 */
#include "fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace agent::update {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The most one read of the body can deliver. Each read is a step of its own for the stall bound.
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;
constexpr const char* SERVER = "o servidor de atualizações";

// Why a transfer ended without what it was for; its text is the reason the caller gets.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes received are not the package's (more than its size, another part of it): the
// partial file is worth nothing.
class WrongBytes : public Refusal {
public:
    using Refusal::Refusal;
};

// "10 s", or "500 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
    // 10000 ms gives "10 s" and 1500 ms gives "1500 ms", so nothing is rounded away.
    if (d.count() % 1000 == 0) {
        return std::to_string(d.count() / 1000) + " s";
    }
    return std::to_string(d.count()) + " ms";
}

struct Url {
    // The address is kept in several forms: `text` for messages, `authority` for the Host header
    // and for building redirects on the same server, and `host` without brackets for the resolver
    // and the certificate check.
    std::string text;
    std::string authority;  // as written: host and port
    std::string host;       // without brackets
    std::string port;
    std::string target;  // path and query, "/" at least
    std::string host_header() const { return authority; }
};

bool starts_with_https(std::string_view text) {
    constexpr std::string_view SCHEME = "https://";
    if (text.size() < SCHEME.size()) {
        return false;
    }
    for (std::size_t i = 0; i < SCHEME.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != SCHEME[i]) {
            return false;
        }
    }
    return true;
}

// https://host[:port][/path][?query]; the fragment is dropped. Throws Refusal.
Url parse_url(std::string_view text) {
    if (!starts_with_https(text)) {
        throw Refusal("o endereço de atualizações não é https: " + std::string(text));
    }
    const auto invalid = [&] {
        return Refusal("o endereço de atualizações é inválido: " + std::string(text));
    };
    // Spaces and control characters are refused because the target and the host are written into
    // the request, where a line break would start a new header. The cast keeps bytes from 0x80 up
    // from counting as negative and so falling under the 0x20 test.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            throw invalid();
        }
    }
    Url url;
    url.text = std::string(text);
    std::string_view rest = text.substr(8);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t end = rest.find_first_of("/?");
    url.authority = std::string(rest.substr(0, end));
    const std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
    url.target = std::string(path);
    if (url.target.empty() || url.target.front() == '?') {
        url.target.insert(0, "/");
    }
    // This view and `port` point into url.authority, which must not change until the port has been
    // copied out.
    std::string_view authority = url.authority;
    if (authority.find('@') != std::string_view::npos) {
        throw invalid();  // no user or password in an update address
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            throw invalid();
        }
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            throw invalid();
        }
        port = after.empty() ? "" : after.substr(1);
    } else {
        // An IPv6 address without brackets does not get through: "fe80::1" splits into host "fe80"
        // and port ":1", which fails the digit test below.
        const std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        port = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
        if (url.host.find(':') != std::string::npos) {
            throw invalid();
        }
    }
    if (url.host.empty()) {
        throw invalid();
    }
    // No port and a bare colon ("host:") both mean the default.
    if (port.empty()) {
        url.port = "443";
    } else {
        // The length is tested first, so stoi sees at most 99999 and cannot overflow; then 0 and
        // anything above 65535 are refused.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
            throw invalid();
        }
        url.port = std::string(port);
    }
    return url;
}

// Where a redirect's Location leads from `base`: an address of its own, or one relative to it.
std::string redirect_target(const Url& base, std::string_view location) {
    const std::size_t scheme_end = location.find("://");
    if (scheme_end != std::string_view::npos && location.find_first_of("/?#") > scheme_end) {
        return std::string(location);
    }
    // A location such as "//host/path" names a new host but no scheme, so it takes https.
    if (location.rfind("//", 0) == 0) {
        return "https:" + std::string(location);
    }
    const std::string origin = "https://" + base.authority;
    if (!location.empty() && location.front() == '/') {
        return origin + std::string(location);
    }
    // Replaces what follows the last slash of the base path, query left out: from
    // "/feed/a.json?x=1", the location "b.json" leads to "/feed/b.json". The slash is found
    // because parse_url makes each target start with one.
    const std::string path = base.target.substr(0, base.target.find('?'));
    return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

// The bounds of one transfer: the whole of it by `deadline`, each step within `stall`.
class Bounds {
public:
    // The deadline starts to run here, so name lookups and redirects made with the same object all
    // use up the same time. The stall time starts anew with each call of `next`.
    explicit Bounds(const HttpsOptions& options)
        : deadline_(Clock::now() + options.deadline),
          deadline_text_(duration_text(options.deadline)),
          stall_(options.stall),
          stall_text_(duration_text(options.stall)) {}

    // When the next step must have ended; remembers which bound that is.
    Clock::time_point next() {
        // With 10 s in all and a stall of 4 s, a step begun after 7 s would stall at 11 s, so the
        // deadline at 10 s applies and is the one `expired` names. A tie goes to the deadline.
        const Clock::time_point stall_end = Clock::now() + stall_;
        by_deadline_ = deadline_ <= stall_end;
        return by_deadline_ ? deadline_ : stall_end;
    }

    // The reason for a step that reached the bound `next` gave.
    Refusal expired() const {
        // Describes the latest call of `next`, so it must be asked before another step begins.
        if (by_deadline_) {
            return Refusal(std::string(SERVER) + " não respondeu em " + deadline_text_);
        }
        return Refusal(std::string(SERVER) + " parou de responder: nenhum byte em " + stall_text_);
    }

private:
    Clock::time_point deadline_;
    std::string deadline_text_;
    std::chrono::milliseconds stall_;
    std::string stall_text_;
    bool by_deadline_ = false;
};

// The answer of a resolution that runs on a thread of its own; whoever holds it last frees it.
struct Resolution {
    // Guards the fields below; `done` is set last, and the waiting side reads the others only once
    // it is true.
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    tcp::resolver::results_type addresses;
    std::string error;
};

tcp::resolver::results_type system_resolve(const std::string& host, const std::string& port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    return resolver.resolve(host, port);
}

// The system's resolver can be neither cancelled nor bounded (getaddrinfo with a DNS server that
// never answers): it runs on a thread of its own, whose late answer is dropped.
tcp::resolver::results_type resolve(const Url& url, const HttpsOptions& options, Bounds& bounds) {
    // Shared with the thread, which may outlive this call. The thread's lambda also copies the
    // host, the port and the resolve function, since the caller's objects may be gone when a late
    // answer comes.
    auto resolution = std::make_shared<Resolution>();
    std::thread([resolution, seam = options.resolve, host = url.host, port = url.port] {
        tcp::resolver::results_type addresses;
        std::string error;
        // An exception that left the thread's function would end the process, so failures are
        // passed on as text.
        try {
            addresses = seam ? seam(host, port) : system_resolve(host, port);
        } catch (const boost::system::system_error& e) {
            error = e.code().message();
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Locked only after the lookup has ended: a lock held during it would keep the waiting
        // side from waking at its bound.
        std::lock_guard lock(resolution->mutex);
        resolution->addresses = std::move(addresses);
        resolution->error = std::move(error);
        resolution->done = true;
        resolution->done_signal.notify_all();
    }).detach();
    std::unique_lock lock(resolution->mutex);
    // The predicate covers an answer that came before the wait began as well as a wake-up without
    // cause. After a timeout the thread runs on with its own share of `resolution`.
    if (!resolution->done_signal.wait_until(lock, bounds.next(),
                                            [&] { return resolution->done; })) {
        throw bounds.expired();
    }
    // A lookup that reports no error but also no address counts as not found.
    if (!resolution->error.empty() || resolution->addresses.empty()) {
        throw Refusal(std::string(SERVER) + " " + url.host + " não foi encontrado" +
                      (resolution->error.empty() ? "" : ": " + resolution->error));
    }
    return resolution->addresses;
}

// Decides how exchange checks the certificate: an IP address is matched against the certificate's
// addresses, anything else against its names.
bool is_address(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// What a transfer hands its caller from the answer's head.
struct Head {
    std::string url;
    unsigned status = 0;
    std::string reason;
    // Empty when the server does not announce a size, as with a chunked body, so the bytes have to
    // be counted on arrival as well.
    std::optional<std::uint64_t> length;  // Content-Length
    std::string content_range;
};

std::string status_text(const Head& head) {
    return std::string(SERVER) + " respondeu " + std::to_string(head.status) +
           (head.reason.empty() ? "" : " " + head.reason) + ": " + head.url;
}

// Takes the answer's head; answers whether its body is wanted, or throws.
using OnHead = std::function<bool(const Head&)>;
using OnBytes = std::function<void(const char*, std::size_t)>;

// Other 3xx codes, such as 304, go to the head callback like an ordinary answer, and both callers
// refuse them.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET on a connection of its own; the Location of a redirect, or nothing once the body (when
// wanted) has been handed over whole.
asio::awaitable<std::optional<std::string>> exchange(const Url& url,
                                                     const tcp::resolver::results_type& addresses,
                                                     const HttpsOptions& options, Bounds& bounds,
                                                     std::optional<std::uint64_t> range_from,
                                                     const OnHead& on_head,
                                                     const OnBytes& on_bytes) {
    // The parameters are references held across suspensions. They stay valid because get runs the
    // io_context to its end before its own variables go away.
    const auto executor = co_await asio::this_coro::executor;
    error_code ec;
    beast::tcp_stream tcp_stream(executor);
    // The expiry holds for the operations that follow, so it is set anew before each step;
    // otherwise a later step would run against an earlier step's time.
    tcp_stream.expires_at(bounds.next());
    // redirect_error puts a failure in `ec` instead of throwing it, which lets each step give a
    // reason of its own.
    co_await tcp_stream.async_connect(addresses, asio::redirect_error(use_awaitable, ec));
    if (ec == beast::error::timeout) {
        throw bounds.expired();
    }
    if (ec) {
        throw Refusal("não foi possível conectar ao servidor de atualizações " + url.authority +
                      ": " + ec.message());
    }

    ssl::context context(ssl::context::tls_client);
    // The caller's roots take the place of the system's default paths; the two are not combined.
    if (options.trust_roots) {
        options.trust_roots(context.native_handle());
    } else {
        SSL_CTX_set_default_verify_paths(context.native_handle());
    }
    // Makes the handshake fail when the certificate does not verify, rather than carry on with an
    // unverified server.
    context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), context);
    SSL* ssl_handle = stream.native_handle();
    // The name goes in the handshake (SNI) and must be the certificate's; an address is never
    // sent as a name, and must be among the certificate's addresses.
    SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Each of these calls returns 1 on success. If one fails, the transfer stops before the
    // handshake, so no connection is made without its host check in place.
    const bool named =
        is_address(url.host)
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), url.host.c_str()) == 1
            : SSL_set_tlsext_host_name(ssl_handle, url.host.c_str()) == 1 &&
                  SSL_set1_host(ssl_handle, url.host.c_str()) == 1;
    if (!named) {
        throw Refusal("o endereço de atualizações é inválido: " + url.text);
    }
    beast::get_lowest_layer(stream).expires_at(bounds.next());
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(use_awaitable, ec));
    if (ec) {
        // The verification result is read before `ec` is interpreted because it says more than the
        // general handshake error. It is X509_V_OK when the certificate was not the cause, and
        // then the timeout and other failures are told apart below.
        const long verified = SSL_get_verify_result(ssl_handle);
        if (verified == X509_V_ERR_HOSTNAME_MISMATCH ||
            verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            throw Refusal("o certificado do servidor de atualizações não vale para " + url.host);
        }
        if (verified != X509_V_OK) {
            throw Refusal(
                "o certificado do servidor de atualizações não é de uma autoridade confiável (" +
                std::string(X509_verify_cert_error_string(verified)) + ")");
        }
        if (ec == beast::error::timeout) {
            throw bounds.expired();
        }
        throw Refusal("a conexão segura com o servidor de atualizações falhou: " + ec.message());
    }

    http::request<http::empty_body> request{http::verb::get, url.target, 11};
    request.set(http::field::host, url.host_header());
    request.set(http::field::user_agent, "quorvel-printer-agent");
    // Asks for the bytes uncompressed: the size limits, the range offsets and the package check
    // all count the file's own bytes.
    request.set(http::field::accept_encoding, "identity");
    request.set(http::field::connection, "close");
    if (range_from) {
        // An open-ended range: with 1000 bytes already there it reads "bytes=1000-", everything
        // from offset 1000 on.
        request.set(http::field::range, "bytes=" + std::to_string(*range_from) + "-");
    }
    // Shared by the request, the head and the body, where a timeout has to be reported as the
    // bound that ran out and not as a dropped connection.
    const auto broken = [&](const error_code& error) {
        if (error == beast::error::timeout) {
            return bounds.expired();
        }
        return Refusal("a conexão com o servidor de atualizações caiu: " + error.message());
    };
    beast::get_lowest_layer(stream).expires_at(bounds.next());
    co_await http::async_write(stream, request, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        throw broken(ec);
    }

    beast::flat_buffer buffer;
    // buffer_body lets the body arrive piece by piece in memory supplied here, so a large package
    // is not held whole while it comes in.
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(HEADER_LIMIT);
    // The parser's default limit would break off a large package.
    parser.body_limit(boost::none);  // the caller counts the bytes
    beast::get_lowest_layer(stream).expires_at(bounds.next());
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(use_awaitable, ec));
    if (ec) {
        throw broken(ec);
    }
    const auto& message = parser.get();
    Head head;
    head.url = url.text;
    head.status = message.result_int();
    head.reason = std::string(message.reason());
    if (const auto length = parser.content_length()) {
        head.length = *length;
    }
    head.content_range = std::string(message[http::field::content_range]);
    // Handled before `on_head`, so the callbacks see neither a redirect's head nor its body.
    if (is_redirect(head.status)) {
        const auto location = message.find(http::field::location);
        if (location == message.end() || location->value().empty()) {
            throw Refusal(status_text(head) + " (redirecionamento sem destino)");
        }
        co_return std::string(location->value());
    }
    if (!on_head(head)) {
        co_return std::nullopt;
    }
    std::vector<char> chunk(CHUNK);
    while (!parser.is_done()) {
        // Set again on each pass, because the parser moves `data` forward and lowers `size` to the
        // room left as it writes.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        beast::get_lowest_layer(stream).expires_at(bounds.next());
        co_await http::async_read_some(stream, buffer, parser,
                                       asio::redirect_error(use_awaitable, ec));
        // Means only that the chunk is full; the next pass offers it again from the start.
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        // The chunk's size less the room left: 65536 - 60000 = 5536 bytes received. They are
        // handed over before the error is looked at, so that bytes which came just before a broken
        // connection still reach the partial file.
        const std::size_t received = chunk.size() - parser.get().body().size;
        if (received > 0) {
            on_bytes(chunk.data(), received);
        }
        if (ec) {
            throw broken(ec);
        }
    }
    co_return std::nullopt;
}

// GETs `url_text` and what its redirects lead to, up to options.max_redirects of them, each
// https://; `range_from` asks each for the bytes from there on. Throws Refusal.
void get(std::string_view url_text, const HttpsOptions& options,
         std::optional<std::uint64_t> range_from, const OnHead& on_head, const OnBytes& on_bytes) {
    // Made once, outside the loop, so a chain of redirects cannot extend the deadline.
    Bounds bounds(options);
    Url url = parse_url(url_text);
    for (int redirects = 0;; ++redirects) {
        const tcp::resolver::results_type addresses = resolve(url, options, bounds);
        asio::io_context io;
        std::exception_ptr failure;
        std::optional<std::string> location;
        // The completion handler only stores the outcome. The exception is thrown again after run
        // has returned, and it is tested first because `location` is empty both after a failure
        // and after a finished body.
        asio::co_spawn(io, exchange(url, addresses, options, bounds, range_from, on_head, on_bytes),
                       [&](std::exception_ptr e, std::optional<std::string> next) {
                           failure = e;
                           location = std::move(next);
                       });
        io.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (!location) {
            return;
        }
        // With max_redirects at 3, up to four requests are made, and a redirect from the fourth is
        // refused.
        if (redirects == options.max_redirects) {
            throw Refusal(std::string(SERVER) + " redirecionou mais de " +
                          std::to_string(options.max_redirects) + " vezes");
        }
        const std::string next = redirect_target(url, *location);
        // Tested before parse_url, so that a redirect away from https gets its own message and not
        // the one about the configured address.
        if (!starts_with_https(next)) {
            throw Refusal(std::string(SERVER) +
                          " redirecionou para um endereço que não é https: " + next);
        }
        url = parse_url(next);
    }
}

std::string too_large_text(std::size_t max_bytes) {
    return "a resposta do servidor de atualizações passa de " + std::to_string(max_bytes) +
           " bytes";
}

// "bytes 1000-199999/200000": the first byte and the whole size ("*": nothing).
bool parse_content_range(std::string_view text, std::uint64_t& first,
                         std::optional<std::uint64_t>& total) {
    // One number at the front of `text`, which it leaves after the number and `separator`.
    const auto number = [&text](std::uint64_t& value, char separator) {
        // For the example above, the first call reads 1000 and leaves "199999/200000", the second
        // reads 199999 and leaves "200000". A number at the very end of the text fails, as its
        // separator is missing.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end == text.data() || end == text.data() + text.size() ||
            *end != separator) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
        return true;
    };
    constexpr std::string_view UNIT = "bytes ";
    std::uint64_t last = 0;
    // The outputs may be partly written when the answer is false, so they count only when it is
    // true.
    if (text.substr(0, UNIT.size()) != UNIT) {
        return false;
    }
    text.remove_prefix(UNIT.size());
    if (!number(first, '-') || !number(last, '/') || last < first) {
        return false;
    }
    if (text == "*") {
        total.reset();
        return true;
    }
    std::uint64_t size = 0;
    // The size must reach the end of the text; trailing characters make the whole header invalid.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return false;
    }
    total = size;
    return true;
}

std::uint64_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A missing or unreadable file counts as empty, so the callers need no separate test for it.
    return ec ? 0 : size;
}

// Whether `file` holds exactly `package`.
bool file_matches(const fs::path& file, const Package& package) {
    // The size is compared first, so a file of the wrong length is turned down without being read
    // into memory.
    if (size_of(file) != package.size) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(package.size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // `in` is false after a short read, for instance when the file shrank after its size was
    // taken.
    return in && package_matches(bytes, package);
}

}  // namespace

Fetched fetch(std::string_view url, const HttpsOptions& options) {
    Fetched fetched;
    try {
        std::string body;
        get(
            url, options, std::nullopt,
            [&](const Head& head) {
                if (head.status != 200) {
                    throw Refusal(status_text(head));
                }
                // A size announced as too large is refused before any of the body is read. The
                // count in the next callback covers answers that announce none.
                if (head.length && *head.length > options.max_bytes) {
                    throw Refusal(too_large_text(options.max_bytes));
                }
                return true;
            },
            [&](const char* bytes, std::size_t size) {
                if (body.size() + size > options.max_bytes) {
                    throw Refusal(too_large_text(options.max_bytes));
                }
                body.append(bytes, size);
            });
        fetched.ok = true;
        // Moved over only once get has returned, so a failed fetch leaves no half body behind.
        fetched.body = std::move(body);
    } catch (const std::exception& e) {
        fetched.reason = e.what();
    }
    return fetched;
}

fs::path partial_path(const fs::path& target) {
    fs::path partial = target;
    // Appends to the name itself: "a.msi" becomes "a.msi.partial". It stays in the same folder,
    // which lets download finish with a rename.
    partial += ".partial";
    return partial;
}

Downloaded download(const Package& package, const fs::path& target, const HttpsOptions& options) {
    const fs::path partial = partial_path(target);
    const std::string too_large =
        "o pacote passa do tamanho do manifesto (" + std::to_string(package.size) + " bytes)";
    Downloaded result;
    std::error_code ec;
    try {
        // A matching file from an earlier run is taken without any request, and a leftover partial
        // file is cleared away. A file that does not match is deleted before the download begins.
        if (fs::exists(target, ec)) {
            if (file_matches(target, package)) {
                fs::remove(partial, ec);
                result.ok = true;
                return result;
            }
            // remove also answers false when the file is already gone, which is fine; only an
            // error code is a failure.
            if (!fs::remove(target, ec) && ec) {
                throw Refusal("não foi possível apagar " + target.string() + ": " + ec.message());
            }
        }
        // With a package of 200000 bytes, a partial file of 120000 is continued from there, one of
        // 200000 skips the request and goes straight to the final check, and one of 250000 is
        // deleted.
        std::uint64_t have = size_of(partial);
        if (have > package.size) {
            fs::remove(partial);
            have = 0;
        }
        // A 416 to the question for the rest: once more, from the start.
        for (int round = 0; round < 2 && have < package.size; ++round) {
            std::ofstream out;
            bool start_over = false;
            // Called from the head callback once the status is known, so an error answer leaves
            // the partial file as it was.
            const auto open_partial = [&](std::ios::openmode mode) {
                out.open(partial, std::ios::binary | mode);
                if (!out) {
                    throw Refusal("não foi possível gravar o pacote em " + partial.string());
                }
            };
            get(
                package.url, options, have > 0 ? std::optional(have) : std::nullopt,
                [&](const Head& head) {
                    // Returning false skips the body and ends get normally. The next round sends
                    // no range, and a 416 to that is refused like any other status.
                    if (head.status == 416 && have > 0) {
                        start_over = true;
                        return false;
                    }
                    if (head.status == 206 && have > 0) {
                        std::uint64_t first = 0;
                        std::optional<std::uint64_t> total;
                        // The part must begin exactly where the file ends, or appending it would
                        // leave a gap or repeat bytes.
                        if (!parse_content_range(head.content_range, first, total) ||
                            first != have) {
                            throw WrongBytes(std::string(SERVER) +
                                             " respondeu com outra parte do pacote (" +
                                             head.content_range + ")");
                        }
                        if (total && *total > package.size) {
                            throw WrongBytes(too_large);
                        }
                        open_partial(std::ios::app);
                    } else if (head.status == 200) {
                        // The server sent the whole file, even if only the rest was asked for, so
                        // the file is emptied and counting starts from 0.
                        have = 0;
                        open_partial(std::ios::trunc);
                    } else {
                        throw Refusal(status_text(head));
                    }
                    // Comes after `have` has been settled above, so it serves both answers:
                    // continuing at 120000 of 200000, an announced length over 80000 is refused.
                    if (head.length && *head.length > package.size - have) {
                        throw WrongBytes(too_large);
                    }
                    return true;
                },
                [&](const char* bytes, std::size_t size) {
                    // `have` never passes package.size, so the subtraction cannot wrap. The test
                    // precedes the write, which keeps the file within the package's size.
                    if (size > package.size - have) {
                        throw WrongBytes(too_large);
                    }
                    out.write(bytes, static_cast<std::streamsize>(size));
                    if (!out) {
                        throw Refusal("não foi possível gravar o pacote em " + partial.string());
                    }
                    have += size;
                });
            if (start_over) {
                fs::remove(partial);
                have = 0;
                continue;
            }
            // Closing writes out what is still buffered, so a full disk may show only now.
            out.close();
            if (out.fail()) {
                throw Refusal("não foi possível gravar o pacote em " + partial.string());
            }
            break;
        }
        // Reads the whole file again, because the bytes kept from an earlier attempt have not been
        // checked yet.
        if (!file_matches(partial, package)) {
            throw WrongBytes("o pacote baixado não confere com o manifesto (tamanho ou SHA-256)");
        }
        // The rename follows the check, so a downloaded file gets its final name only after it has
        // matched the manifest.
        fs::rename(partial, target, ec);
        if (ec) {
            throw Refusal("não foi possível gravar o pacote em " + target.string() + ": " +
                          ec.message());
        }
        result.ok = true;
        return result;
    } catch (const WrongBytes& e) {
        // This handler must stand before the general one, since WrongBytes is also a
        // std::exception. The stream inside the loop has been destroyed by now, so the file is
        // closed and can be deleted on Windows too.
        fs::remove(partial, ec);
        result.reason = std::string(e.what()) + " e foi apagado";
    } catch (const std::exception& e) {
        // Network and disk failures arrive here and leave the partial file, from which the next
        // call can continue.
        result.reason = e.what();
    }
    // What came stays for the next attempt; an empty file is worth nothing.
    if (size_of(partial) == 0) {
        fs::remove(partial, ec);
    }
    result.partial_kept = fs::exists(partial, ec);
    return result;
}

}  // namespace agent::update
