#include "channel/protocol.h"

#include "channel/endpoint.h"
#include "channel/websocket_client.h"
#include "recording_connection.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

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

// Runs `work` on a thread with a 1 MB stack, the size of a Windows thread's.
void on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
    pthread_t thread;
    auto* job = new std::function<void()>(work);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      std::unique_ptr<std::function<void()>> run(
                          static_cast<std::function<void()>*>(arg));
                      (*run)();
                      return nullptr;
                  },
                  job),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += R"({"a": )";
    }
    return text + "1" + std::string(depth, '}');
}

// The client's own handling of one message, on a 1 MB stack: what it sends back.
std::vector<std::string> handle_on_small_stack(const std::string& text) {
    auto ws = std::make_shared<test::RecordingConnection>();
    on_small_stack([&] {
        boost::asio::io_context io;
        auto client = std::make_shared<PrinterWebSocketClient>(io.get_executor(), "ws://x/ws",
                                                               "segredo", "Recibo");
        client->set_print_function([](const std::string&, const Message&) {
            return base::Outcome::failure("Impressora não disponível: impressora offline");
        });
        boost::asio::co_spawn(io, client->_handle_message(ws, text), boost::asio::detached);
        io.run();
    });
    return ws->sent;
}

struct NestingCase {
    const char* name;
    std::string text;
};

class ProtocolNesting : public ::testing::TestWithParam<NestingCase> {};

// ~32000 levels fit in 65536 bytes: copying, dumping or encoding them would overflow the stack.
TEST_P(ProtocolNesting, DeepMessagesAreInvalidJsonAndDropped) {
    test::LogCapture logs;
    EXPECT_TRUE(handle_on_small_stack(GetParam().text).empty());
    EXPECT_EQ(logs.count("WARNING websocket_client: Mensagem JSON inválida: "), 1u)
        << logs.joined();
}

INSTANTIATE_TEST_SUITE_P(
    ProtocolDeep, ProtocolNesting,
    ::testing::Values(
        NestingCase{"id", R"({"type": "print", "id": )" + nested(32000) + R"(, "data": {}})"},
        NestingCase{"type", R"({"type": )" + nested(32000) + "}"},
        NestingCase{"data", R"({"type": "print", "data": {"x": )" + nested(32000) + "}}"},
        NestingCase{"objects", R"({"type": )" + nested_objects(10000) + "}"},
        NestingCase{"just_over_the_limit",
                    R"({"type": "print", "id": )" + nested(MAX_NESTING_DEPTH) + "}"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Protocol, NestingUpToTheLimitIsHandled) {
    test::LogCapture logs;
    // The object itself is one level: an id of MAX_NESTING_DEPTH - 1 arrays reaches the limit.
    const std::string id = nested(MAX_NESTING_DEPTH - 1, "7");
    const auto sent =
        handle_on_small_stack(R"({"type": "print", "id": )" + id + R"(, "data": {}})");
    ASSERT_EQ(sent.size(), 1u) << logs.joined();
    EXPECT_EQ(
        sent[0],
        R"({"type": "print_result", "id": )" + id +
            R"(, "status": "error", "message": "Impressora n\u00e3o dispon\u00edvel: impressora offline"})");
    EXPECT_EQ(logs.count("Mensagem JSON inválida"), 0u);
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
