/*
 * Answers HTTPS requests from a table that the test fills, with certificates that the openssl
 * command makes in a temporary folder. One thread runs the io_context: a coroutine accepts
 * connections and starts another for each, which does the handshake, reads a single request,
 * records it, copies the answer for its path and writes the response as raw text. The test's
 * thread changes answers and reads requests and log lines while that goes on, so one mutex guards
 * all three. The authority must be made first, since the server loads its certificate and key from
 * the files.
 */
#include "https_server.h"

#include "support/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <thread>

namespace agent::update {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

// Waits for the command up to a scaled 30 s and throws on anything but exit status 0, so a
// certificate that could not be made stops the setup instead of showing up later as a handshake
// error.
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Process p(argv, {});
    const auto status = p.wait(test::scaled(30s));
    if (status != 0) {
        throw std::runtime_error("openssl failed: " + p.err());
    }
}

// Makes a key and a signing request, then signs the request with the authority's ca.pem and
// ca.key, which must already be in `dir`. `cert` and `key` receive file paths, not contents: for
// "good" they end in good.pem and good.key.
void issue(const test::TempDir& dir, const std::string& name, const std::string& san,
           std::string& cert, std::string& key) {
    const auto p = [&](const std::string& suffix) { return (dir / (name + suffix)).string(); };
    cert = p(".pem");
    key = p(".key");
    test::write_file(p(".ext"), san + "\n");
    // -nodes leaves the key unencrypted, so the server can load it without a passphrase.
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", p(".csr"), "-subj", "/CN=" + name});
    // The alternative names come from the .ext file, since the request itself carries none, and
    // they decide which hosts the certificate is valid for.
    openssl({"x509", "-req", "-in", p(".csr"), "-CA", (dir / "ca.pem").string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-out", cert, "-days", "2", "-extfile",
             p(".ext")});
}

// "bytes=K-": K, or -1.
long long range_start(const std::string& range) {
    // The prefix test comes first and so guarantees a non-empty string for back(). For
    // "bytes=1000-", 11 characters, the part taken is 4 long from position 6: "1000". "bytes=-"
    // leaves an empty part, stoll throws and the result is -1.
    if (range.rfind("bytes=", 0) != 0 || range.back() != '-') {
        return -1;
    }
    try {
        return std::stoll(range.substr(6, range.size() - 7));
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

TestAuthority::TestAuthority() {
    ca = (dir / "ca.pem").string();
    // The authority signs itself and has to exist before the two calls of issue(), which sign with
    // its key.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (dir / "ca.key").string(), "-out", ca, "-days", "2", "-subj",
             "/CN=Quorvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign"});
    issue(dir, "good", "subjectAltName=DNS:localhost,IP:127.0.0.1", good_cert, good_key);
    issue(dir, "other", "subjectAltName=DNS:outro.example", other_cert, other_key);
}

void TestAuthority::trust(ssl_ctx_st* ctx) const {
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
}

class HttpsServer::Impl {
public:
    Impl(const std::string& cert, const std::string& key)
        : tls_(asio::ssl::context::tls_server),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          forever_(io_, asio::steady_timer::time_point::max()) {
        tls_.use_certificate_chain_file(cert);
        tls_.use_private_key_file(key, asio::ssl::context::pem);
        port_ = acceptor_.local_endpoint().port();
        // Queued before the thread starts: run() returns at once when the context has no work.
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Impl() {
        // Stopping makes run() return even with connections still held open, and the join ensures
        // that no coroutine runs while the members are destroyed.
        io_.stop();
        thread_.join();
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(use_awaitable);
            // Each connection gets its own coroutine, so one that stalls does not keep the next
            // from being accepted.
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls_);
        error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(use_awaitable, ec));
        // A client that rejects the certificate ends here: a log line, but no entry in requests_.
        if (ec) {
            note("handshake failed: " + ec.message());
            co_return;
        }
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        co_await http::async_read(stream, buffer, request, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        // Null when the client sent no name, and a std::string must not be built from null, hence
        // the check below.
        const char* server_name =
            SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        SeenRequest seen{std::string(request.target()), std::string(request[http::field::range]),
                         server_name != nullptr ? server_name : ""};
        Answer answer;
        {
            // The lock covers only this block. note() takes the same mutex on this thread later,
            // and the answer is copied so that the test may replace it meanwhile.
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
            const auto it = answers_.find(seen.target);
            answer = it != answers_.end() ? it->second : Answer{"", 404};
        }
        std::string body = answer.body;
        unsigned status = answer.status;
        std::string head;
        // Range matters only for an answer set to 200, and refusing it wins over honouring it.
        if (status == 200 && !seen.range.empty() && answer.refuse_ranges) {
            status = 416;
            head += "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
            body.clear();
        } else if (status == 200 && !seen.range.empty() && answer.ranges) {
            const long long start = range_start(seen.range);
            // With start 1000 and 200000 bytes the header reads "bytes 1000-199999/200000" and
            // 199000 bytes remain. The header is built before the erase because it needs the full
            // size. An unreadable start, or one past the end, falls through to a 200 with the
            // whole body.
            if (start >= 0 && static_cast<std::size_t>(start) < body.size()) {
                status = 206;
                head += "Content-Range: bytes " + std::to_string(start) + "-" +
                        std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                        "\r\n";
                body.erase(0, static_cast<std::size_t>(start));
            }
        }
        if (!answer.location.empty()) {
            head += "Location: " + answer.location + "\r\n";
        }
        if (answer.length) {
            // Counts what is left after the Range cut but before the stall cut, so a stalled body
            // is shorter than announced.
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        head = "HTTP/1.1 " + std::to_string(status) + " " +
               std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n" + head +
               "Connection: close\r\n\r\n";
        // Compared with the body after the Range cut; the default SIZE_MAX never stalls.
        const bool stalls = answer.stall_after < body.size();
        note(seen.target + (seen.range.empty() ? "" : " (" + seen.range + ")") + " -> " +
             std::to_string(status) + (stalls ? " stalled after " : " ") +
             std::to_string(stalls ? answer.stall_after : body.size()) + " bytes");
        if (stalls) {
            body.resize(answer.stall_after);
        }
        // asio::buffer only points at the text, so it stays in a local that lives until the write
        // completes.
        const std::string out = head + body;
        co_await asio::async_write(stream, asio::buffer(out),
                                   asio::redirect_error(use_awaitable, ec));
        if (stalls) {
            // Holds the connection open, silent, until the server goes.
            co_await forever_.async_wait(asio::redirect_error(use_awaitable, ec));
            co_return;
        }
        // Sends TLS's own end-of-data notice, which lets a client tell a complete body without
        // Content-Length from a cut connection.
        co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
    }

    void note(const std::string& line) {
        std::lock_guard lock(mutex_);
        log_ += line + "\n";
    }

    // Guards answers_, requests_ and log_. port_ needs no lock: it is set before the thread starts
    // and not changed after.
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<SeenRequest> requests_;
    std::string log_;
    std::uint16_t port_ = 0;
    // The context outlives the io_context, whose end destroys the connections that use it.
    asio::ssl::context tls_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer forever_;
    std::thread thread_;
};

HttpsServer::HttpsServer(const std::string& cert, const std::string& key)
    : impl_(std::make_unique<Impl>(cert, key)) {
    // The log's function reads through impl_, so impl_ is made before it and, in the destructor,
    // released after it.
    log_ = std::make_unique<test::ServerLog>("the HTTPS server of the update feed", [this] {
        std::lock_guard lock(impl_->mutex_);
        return impl_->log_;
    });
}

HttpsServer::~HttpsServer() {
    log_.reset();
    impl_.reset();
}

void HttpsServer::answer(const std::string& target, Answer answer) {
    std::lock_guard lock(impl_->mutex_);
    impl_->answers_[target] = std::move(answer);
}

std::string HttpsServer::url(const std::string& target, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(impl_->port_) + target;
}

std::vector<SeenRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->requests_;
}

}  // namespace agent::update
