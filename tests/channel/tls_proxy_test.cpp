// wss against a certificate authority made for the test, and the way through an HTTP proxy.
#include "channel/network_walk.h"
#include "channel/websocket_client.h"
#include "support/log_capture.h"
#include "support/peer_server.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace agent::channel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::scaled;

void openssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Process p(argv, {});
    ASSERT_EQ(p.wait(scaled(30s)), 0) << p.err();
    (void)dir;
}

// A test authority and two server certificates: one for localhost and 127.0.0.1, one for
// another name only.
struct Certificates {
    test::TempDir dir;
    std::string ca, good_cert, good_key, other_cert, other_key;

    Certificates() {
        const auto p = [&](const char* name) { return (dir / name).string(); };
        ca = p("ca.pem");
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        auto req = std::vector<std::string>{"req", "-x509"};
        req.insert(req.end(), ec.begin(), ec.end());
        req.insert(req.end(),
                   {"-keyout", p("ca.key"), "-out", ca, "-days", "2", "-subj",
                    "/CN=Quorvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign"});
        openssl(req, dir.path());
        issue("good", "subjectAltName=DNS:localhost,IP:127.0.0.1", good_cert, good_key);
        issue("other", "subjectAltName=DNS:outro.example", other_cert, other_key);
    }

    void issue(const std::string& name, const std::string& san, std::string& cert,
               std::string& key) {
        const auto p = [&](const std::string& suffix) { return (dir / (name + suffix)).string(); };
        cert = p(".pem");
        key = p(".key");
        test::write_file(p(".ext"), san + "\n");
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", p(".csr"), "-subj", "/CN=" + name},
                dir.path());
        openssl({"x509", "-req", "-in", p(".csr"), "-CA", ca, "-CAkey", (dir / "ca.key").string(),
                 "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", p(".ext")},
                dir.path());
    }
};

// Runs a client until it connects, fails once, or `timeout` passes; the events it reported.
std::vector<std::string> run_client(const std::string& url, const ClientOptions& options = {}) {
    asio::io_context io;
    asio::thread_pool pool{1};
    std::mutex mutex;
    std::vector<std::string> events;
    const auto record = [&](std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    };
    std::shared_ptr<PrinterWebSocketClient> client;
    client = std::make_shared<PrinterWebSocketClient>(
        pool.get_executor(), url, "segredo", "Recibo",
        [&] {
            record("connected");
            asio::co_spawn(io, client->stop(), asio::detached);
        },
        [&] { record("disconnected"); });
    client->set_options(options);
    client->set_backoff_wait([&](std::chrono::seconds) -> asio::awaitable<void> {
        record("backoff");
        co_await client->stop();
    });
    std::atomic<bool> finished{false};
    asio::co_spawn(io, client->start(), [&](std::exception_ptr) { finished = true; });
    std::thread loop([&] { io.run(); });
    const auto deadline = std::chrono::steady_clock::now() + scaled(15s);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    io.stop();
    loop.join();
    pool.join();
    client.reset();
    std::lock_guard lock(mutex);
    return events;
}

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs = new Certificates(); }
    static void TearDownTestSuite() { delete certs; }
    static inline Certificates* certs = nullptr;
};

TEST_F(Tls, TrustedCertificateConnects) {
    test::PeerServer peer("ok", {"--tls", certs->good_cert, certs->good_key});
    test::ScopedEnv trust("SSL_CERT_FILE", certs->ca.c_str());
    EXPECT_EQ(run_client(peer.url("wss", "localhost")), std::vector<std::string>{"connected"});
    EXPECT_EQ(run_client(peer.url("wss", "127.0.0.1")), std::vector<std::string>{"connected"});
    EXPECT_EQ(peer.messages().at(0), R"({"type": "auth", "token": "segredo"})");
    // The host name goes in the handshake (SNI), so a server behind a shared address presents
    // the right certificate; an address literal is never sent as a name.
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return e["event"] == "connection" && e["n"] == 1 && e["servername"] == "localhost";
        },
        scaled(5s)));
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return e["event"] == "connection" && e["n"] == 2 && e["servername"] == "";
        },
        scaled(5s)));
}

TEST_F(Tls, UntrustedOrWrongNameIsALostConnection) {
    test::PeerServer good("ok", {"--tls", certs->good_cert, certs->good_key});
    test::PeerServer other("ok", {"--tls", certs->other_cert, certs->other_key});
    {
        test::ScopedEnv untrusted("SSL_CERT_FILE", (certs->dir / "none.pem").c_str());
        test::LogCapture logs;
        EXPECT_EQ(run_client(good.url("wss", "localhost")),
                  (std::vector<std::string>{"disconnected", "backoff"}));
        EXPECT_EQ(logs.count("WARNING websocket_client: Conexão perdida: "), 1u) << logs.joined();
    }
    test::ScopedEnv trust("SSL_CERT_FILE", certs->ca.c_str());
    test::LogCapture logs;
    EXPECT_EQ(run_client(other.url("wss", "localhost")),
              (std::vector<std::string>{"disconnected", "backoff"}));
    EXPECT_EQ(logs.count("WARNING websocket_client: Conexão perdida: "), 1u) << logs.joined();
    EXPECT_TRUE(good.messages().empty());
    EXPECT_TRUE(other.messages().empty());
}

// Each step of the opening has what is left of the open time-out, and a failure names its step.
// The listener accepts nothing: TCP connects (the system queues the connection) and nothing
// ever answers.
TEST_F(Tls, EachStepOfTheOpeningIsBoundedAndNamed) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string silent_port = std::to_string(silent.local_endpoint().port());
    test::PeerServer good("ok", {"--tls", certs->good_cert, certs->good_key});
    const std::string untrusted = (certs->dir / "none.pem").string();
    ClientOptions quick;
    quick.open_timeout = 500ms;
    ClientOptions deaf_resolver = quick;
    // Like getaddrinfo with a DNS server that never answers: nothing can cut it short.
    deaf_resolver.resolve = [](const std::string&, const std::string&) {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return asio::ip::tcp::resolver::results_type{};
    };
    struct Case {
        const char* what;
        std::string url;
        const ClientOptions& options;
        const char* roots;
        const char* said;
    };
    const Case cases[] = {
        {"a resolver that never answers", "ws://servidor.invalid:1/ws/printer", deaf_resolver,
         certs->ca.c_str(), "abertura da conexão (resolução de nome): "},
        {"nothing listens", "ws://127.0.0.1:1/ws/printer", quick, certs->ca.c_str(),
         "abertura da conexão (TCP): Connection refused"},
        {"a server that never answers the TLS handshake",
         "wss://127.0.0.1:" + silent_port + "/ws/printer", quick, certs->ca.c_str(),
         "abertura da conexão (TLS): "},
        {"a certificate of an authority not among the roots", good.url("wss", "localhost"), quick,
         untrusted.c_str(), "abertura da conexão (TLS): "},
        {"a server that never answers the upgrade", "ws://127.0.0.1:" + silent_port + "/ws/printer",
         quick, certs->ca.c_str(), "abertura da conexão (WebSocket): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnv roots("SSL_CERT_FILE", c.roots);
        test::LogCapture logs;
        EXPECT_EQ(run_client(c.url, c.options),
                  (std::vector<std::string>{"disconnected", "backoff"}));
        EXPECT_EQ(logs.count(std::string("WARNING websocket_client: Conexão perdida: ") + c.said),
                  1u)
            << logs.joined();
    }
}

// A stop while the name's resolution hangs (a DNS server that never answers, which nothing can
// cut short): the client ends at once, not at the open time-out nor when the resolver returns.
TEST(Opening, AStopDuringAResolutionThatNeverReturnsEndsTheClient) {
    asio::io_context io;
    asio::thread_pool pool{1};
    ClientOptions options;
    options.open_timeout = std::chrono::hours(1);
    // Shared with the resolver's thread, which outlives the test.
    const auto resolving = std::make_shared<std::atomic<bool>>(false);
    options.resolve = [resolving](const std::string&, const std::string&) {
        *resolving = true;
        std::this_thread::sleep_for(std::chrono::hours(1));
        return asio::ip::tcp::resolver::results_type{};
    };
    auto client = std::make_shared<PrinterWebSocketClient>(
        pool.get_executor(), "ws://servidor.invalid:1/ws/printer", "segredo", "Recibo", [] {},
        [] {});
    client->set_options(options);
    client->set_backoff_wait(
        [&](std::chrono::seconds) -> asio::awaitable<void> { co_await client->stop(); });
    std::atomic<bool> finished{false};
    asio::co_spawn(io, client->start(), [&](std::exception_ptr) { finished = true; });
    std::thread loop([&] { io.run(); });
    const auto deadline = std::chrono::steady_clock::now() + scaled(15s);
    while (!*resolving && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(*resolving);
    asio::co_spawn(io, client->stop(), asio::detached);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(finished) << "the stop waited for the resolver";
    io.stop();
    loop.join();
    pool.join();
}

class Proxy : public ::testing::Test {
protected:
    Proxy() {
        proxy = test::start_node("proxy.js", {}, true);
        const auto deadline = std::chrono::steady_clock::now() + scaled(15s);
        while (proxy->out().find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            proxy->poll_output(20ms);
        }
        const auto first = nlohmann::json::parse(proxy->out().substr(0, proxy->out().find('\n')));
        proxy_url = "http://proxy-user:s3nha@127.0.0.1:" + std::to_string(first["port"].get<int>());
    }
    std::vector<nlohmann::json> proxy_events() {
        proxy->poll_output(100ms);
        std::vector<nlohmann::json> out;
        std::size_t pos = 0;
        std::size_t end;
        while ((end = proxy->out().find('\n', pos)) != std::string::npos) {
            out.push_back(nlohmann::json::parse(proxy->out().substr(pos, end - pos)));
            pos = end + 1;
        }
        return out;
    }
    std::unique_ptr<test::Process> proxy;
    std::string proxy_url;
};

TEST_F(Proxy, WsGoesThroughHttpProxyUnlessNoProxyNamesTheHost) {
    test::PeerServer peer("ok");
    test::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
    test::ScopedEnv upper("HTTP_PROXY", nullptr);
    {
        test::ScopedEnv no_proxy("no_proxy", nullptr);
        test::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
        EXPECT_EQ(run_client(peer.url()), std::vector<std::string>{"connected"});
    }
    auto events = proxy_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["event"], "connect");
    EXPECT_EQ(events[1]["target"], "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(events[1]["authorization"], "Basic cHJveHktdXNlcjpzM25oYQ==");
    EXPECT_EQ(peer.messages().at(0), R"({"type": "auth", "token": "segredo"})");

    test::ScopedEnv no_proxy("no_proxy", "example.com,127.0.0.1");
    EXPECT_EQ(run_client(peer.url()), std::vector<std::string>{"connected"});
    EXPECT_EQ(proxy_events().size(), 2u) << "no_proxy was not honoured";
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(Proxy, WssTunnelsThroughHttpsProxy) {
    Certificates certs;
    test::PeerServer peer("ok", {"--tls", certs.good_cert, certs.good_key});
    test::ScopedEnv trust("SSL_CERT_FILE", certs.ca.c_str());
    test::ScopedEnv https_proxy("https_proxy", proxy_url.c_str());
    test::ScopedEnv upper("HTTPS_PROXY", nullptr);
    test::ScopedEnv no_proxy("no_proxy", nullptr);
    test::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    EXPECT_EQ(run_client(peer.url("wss", "localhost")), std::vector<std::string>{"connected"});
    const auto events = proxy_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["target"], "localhost:" + std::to_string(peer.port()));
}

// The diagnosis's walk and the connection take one road: for every proxy rule and TLS check where
// two separate pieces of code could decide differently, the walk passes exactly when the
// connection connects, and both go through the proxy or neither does.
TEST_F(Proxy, WalkAndConnectionChooseTheSameRoad) {
    Certificates certs;
    test::PeerServer plain("ok");
    test::PeerServer good("ok", {"--tls", certs.good_cert, certs.good_key});
    test::PeerServer other("ok", {"--tls", certs.other_cert, certs.other_key});
    const std::string untrusted = (certs.dir / "none.pem").string();
    struct Case {
        const char* what;
        test::PeerServer& server;
        const char* scheme;
        const char* host;
        bool proxy;            // http_proxy and https_proxy name the test proxy
        const char* no_proxy;  // or nullptr
        bool trusted;          // the test authority is among the roots
        bool connects;
        int tunnels;  // CONNECT requests each of the two sends
    };
    const Case cases[] = {
        {"ws through the proxy, with its user", plain, "ws", "127.0.0.1", true, nullptr, true, true,
         1},
        {"ws, no_proxy names the address", plain, "ws", "127.0.0.1", true, "example.com,127.0.0.1",
         true, true, 0},
        {"ws, no_proxy names another domain", plain, "ws", "localhost", true, ".example.com", true,
         true, 1},
        {"wss through the proxy, by name", good, "wss", "localhost", true, nullptr, true, true, 1},
        {"wss, no_proxy is *", good, "wss", "localhost", true, "*", true, true, 0},
        {"wss to an address (no SNI, address in the certificate)", good, "wss", "127.0.0.1", false,
         nullptr, true, true, 0},
        {"wss, certificate for another name", other, "wss", "localhost", false, nullptr, true,
         false, 0},
        {"wss, certificate for another name, by address", other, "wss", "127.0.0.1", false, nullptr,
         true, false, 0},
        {"wss through the proxy, certificate for another name", other, "wss", "localhost", true,
         nullptr, true, false, 1},
        {"wss, authority not among the roots", good, "wss", "localhost", false, nullptr, false,
         false, 0},
    };
    const auto tunnels = [this] {
        int n = 0;
        for (const auto& e : proxy_events()) {
            n += e.value("event", "") == "connect" ? 1 : 0;
        }
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* proxy_value = c.proxy ? proxy_url.c_str() : nullptr;
        test::ScopedEnv http_proxy("http_proxy", proxy_value);
        test::ScopedEnv https_proxy("https_proxy", proxy_value);
        test::ScopedEnv http_upper("HTTP_PROXY", nullptr);
        test::ScopedEnv https_upper("HTTPS_PROXY", nullptr);
        test::ScopedEnv no_proxy("no_proxy", c.no_proxy);
        test::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
        test::ScopedEnv roots("SSL_CERT_FILE", c.trusted ? certs.ca.c_str() : untrusted.c_str());
        const std::string url = c.server.url(c.scheme, c.host);

        const int before = tunnels();
        const bool connected = run_client(url) == std::vector<std::string>{"connected"};
        const int connection_tunnels = tunnels() - before;

        const std::vector<WalkStep> steps = walk_to_server(url, "segredo", ClientOptions{});
        const int walk_tunnels = tunnels() - before - connection_tunnels;
        ASSERT_FALSE(steps.empty());
        const bool walked = steps.back().id == "net.auth" && steps.back().ok;
        std::string said;
        for (const WalkStep& step : steps) {
            said += step.id + (step.ok ? " ok: " : " FAILED: ") + step.reason + "\n";
        }

        EXPECT_EQ(connected, c.connects);
        EXPECT_EQ(walked, connected) << said;
        EXPECT_EQ(connection_tunnels, c.tunnels);
        EXPECT_EQ(walk_tunnels, connection_tunnels) << said;
    }
}

}  // namespace
}  // namespace agent::channel
