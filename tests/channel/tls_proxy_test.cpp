// wss against a certificate authority made for the test, and the way through an HTTP proxy.
#include "channel/websocket_client.h"
#include "support/log_capture.h"
#include "support/peer_server.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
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
std::vector<std::string> run_client(const std::string& url) {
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

}  // namespace
}  // namespace agent::channel
