#include "channel/protocol.h"

#include "channel/endpoint.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace agent::channel {
namespace {

TEST(Protocol, WireEncodingIsOneAsciiLine) {
    EXPECT_EQ(auth_message("tök€n"), R"({"type": "auth", "token": "t\u00f6k\u20acn"})");
    EXPECT_EQ(
        print_result_message(7, "success", "Ticket impresso com sucesso"),
        R"({"type": "print_result", "id": 7, "status": "success", "message": "Ticket impresso com sucesso"})");
    EXPECT_EQ(
        print_result_message("unknown", "error", "Impressão\n😀"),
        R"({"type": "print_result", "id": "unknown", "status": "error", "message": "Impress\u00e3o\n\ud83d\ude00"})");
    Message id = Message::parse(R"({"a": [1, 2.5, null, true], "b": {}})");
    EXPECT_EQ(
        print_result_message(id, "error", "x"),
        R"({"type": "print_result", "id": {"a": [1, 2.5, null, true], "b": {}}, "status": "error", "message": "x"})");
    EXPECT_EQ(PONG_MESSAGE, R"({"type": "pong"})");
}

TEST(Protocol, ParsingGivesObjectsOnly) {
    test::LogCapture logs;
    EXPECT_TRUE(_parse_message(R"({"type": "ping"})").has_value());
    EXPECT_FALSE(_parse_message("[1, 2]").has_value());
    EXPECT_FALSE(_parse_message("not json").has_value());
    EXPECT_FALSE(_parse_message("{\"type\": \"\xff\"}").has_value());  // not UTF-8
    EXPECT_EQ(logs.count("WARNING websocket_client: Mensagem não é um dicionário JSON"), 1u);
    EXPECT_EQ(logs.count("WARNING websocket_client: Mensagem JSON inválida: "), 2u);
    EXPECT_EQ(type_text(Message::parse(R"({"type": ["x"]})")), R"(["x"])");
    EXPECT_EQ(type_text(Message::object()), "None");
    EXPECT_FALSE(is_valid_server_type(Message::parse(R"(["ping"])")));
    EXPECT_TRUE(is_valid_server_type("print"));
}

TEST(Endpoint, UrlsAndProxies) {
    const Endpoint e = parse_ws_url("wss://app.quorvel.com.br/ws/printer?x=1#frag");
    EXPECT_TRUE(e.tls);
    EXPECT_EQ(e.host, "app.quorvel.com.br");
    EXPECT_EQ(e.port, "443");
    EXPECT_EQ(e.target, "/ws/printer?x=1");
    EXPECT_EQ(e.host_header(), "app.quorvel.com.br");
    const Endpoint local = parse_ws_url("ws://[::1]:8000");
    EXPECT_EQ(local.host, "::1");
    EXPECT_EQ(local.target, "/");
    EXPECT_EQ(local.host_header(), "[::1]:8000");
    for (const char* bad : {"http://x/ws", "ws://", "ws://host:99999/", "localhost:8000"}) {
        EXPECT_THROW(parse_ws_url(bad), UrlError) << bad;
    }

    test::ScopedEnv https_proxy("https_proxy", "http://user:pw@proxy.local:3128");
    test::ScopedEnv http_proxy("http_proxy", nullptr);
    test::ScopedEnv upper_http("HTTP_PROXY", nullptr);
    test::ScopedEnv no_proxy("no_proxy", "localhost, .interno.example ,10.0.0.5:8000");
    const auto proxy = proxy_for(e);
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->host, "proxy.local");
    EXPECT_EQ(proxy->port, "3128");
    EXPECT_EQ(proxy->authorization, "Basic dXNlcjpwdw==");
    EXPECT_FALSE(proxy_for(parse_ws_url("ws://app.quorvel.com.br/ws/printer")).has_value());
    EXPECT_FALSE(proxy_for(parse_ws_url("wss://a.interno.example/ws")).has_value());
    EXPECT_FALSE(proxy_for(parse_ws_url("wss://10.0.0.5/ws")).has_value());
    EXPECT_FALSE(proxy_for(parse_ws_url("wss://localhost/ws")).has_value());
    EXPECT_TRUE(proxy_for(parse_ws_url("wss://notinterno.example/ws")).has_value());
    test::ScopedEnv encoded("https_proxy", "http://ana%40corp:p%3As@proxy.local:3128");
    EXPECT_EQ(proxy_for(e)->authorization, "Basic " + std::string("YW5hQGNvcnA6cDpz"));
}

}  // namespace
}  // namespace agent::channel
