#include "base/logging.h"
#include "orchestrator/activation_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "system/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace agent::orchestrator {
namespace {

using namespace std::chrono_literals;

class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        port = server.wait_listening(test::scaled(2s));
        ASSERT_NE(port, 0);
    }

    // Connects, sends each chunk (pausing between them) and closes.
    void send_chunks(const std::vector<std::string>& chunks) {
        auto conn = system::connect_tcp(ACTIVATION_HOST, port, test::scaled(1s));
        ASSERT_TRUE(conn);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(100ms);
            }
            // Once the listener has read, it closes; a later chunk may then be refused.
            const bool sent = system::send_all(*conn, chunks[i], test::scaled(1s));
            if (i == 0) {
                ASSERT_TRUE(sent);
            }
        }
        // Like the agent's own sender, connected until the listener has closed: the listener
        // looks this end up to see whose it is.
        system::wait_readable(*conn, test::scaled(3s));
    }

    // Waits until the listener has served every connection so far: one more exact message is
    // the marker, so the count before it is final.
    int settled_calls() {
        const int before = calls.load();
        EXPECT_TRUE(notify_open_config(port));
        const auto deadline = std::chrono::steady_clock::now() + test::scaled(3s);
        while (calls.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return calls.load() - 1;
    }

    std::atomic<int> calls{0};
    ActivationServer server{[this] { ++calls; }, 0};
    std::uint16_t port = 0;
};

struct Message {
    const char* name;
    std::vector<std::string> chunks;
    int opens;
};

// Test names carry the row name; keep the row out of the listing.
void PrintTo(const Message& row, std::ostream* os) {
    *os << row.name;
}

class ActivationMessages : public Activation, public ::testing::WithParamInterface<Message> {};

TEST_P(ActivationMessages, OnlyTheExactElevenBytesOpen) {
    send_chunks(GetParam().chunks);
    EXPECT_EQ(settled_calls(), GetParam().opens);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ActivationMessages,
    ::testing::Values(Message{"exact", {"OPEN_CONFIG"}, 1},
                      Message{"lower_case", {"open_config"}, 0},
                      Message{"trailing_line_end", {"OPEN_CONFIG\n"}, 0},
                      Message{"split_over_two_reads", {"OPEN_", "CONFIG"}, 0},
                      Message{"two_messages_in_one_read", {"OPEN_CONFIGOPEN_CONFIG"}, 0},
                      Message{"second_message_after_first_read", {"OPEN_CONFIG", "OPEN_CONFIG"}, 1},
                      Message{"nothing_sent", {}, 0},
                      Message{"longer_than_a_read", {std::string(200, 'A')}, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Activation, SilentClientDoesNotHoldTheListener) {
    auto silent = system::connect_tcp(ACTIVATION_HOST, port, test::scaled(1s));
    ASSERT_TRUE(silent);
    EXPECT_EQ(settled_calls(), 0);  // the marker got through while `silent` stayed open
}

TEST_F(Activation, NothingIsEverSentBack) {
    auto conn = system::connect_tcp(ACTIVATION_HOST, port, test::scaled(1s));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(system::send_all(*conn, "OPEN_CONFIG", test::scaled(1s)));
    ASSERT_EQ(system::wait_readable(*conn, test::scaled(2s)), system::WaitResult::ready);
    EXPECT_EQ(system::read_once(*conn, 16), "");  // closed without a byte
}

TEST_F(Activation, StopWakesTheListenerAndFreesThePort) {
    server.stop();
    server.stop();
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(2s);
    std::optional<system::Socket> again;
    while (!(again = system::listen_tcp(ACTIVATION_HOST, port, 2)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(again) << "the listener did not close its socket";
}

TEST(Loopback, WakerEndsAnEndlessWaitAndStaysWoken) {
    auto listener = system::listen_tcp(ACTIVATION_HOST, 0, 2);
    ASSERT_TRUE(listener);
    system::Waker waker;
    ASSERT_TRUE(waker.valid());
    // A waiting connection is reported as such, the waker not yet woken.
    auto client =
        system::connect_tcp(ACTIVATION_HOST, system::local_port(*listener), test::scaled(1s));
    ASSERT_TRUE(client);
    EXPECT_EQ(system::wait_readable(*listener, waker, -1ms, 500ms), system::WaitResult::ready);
    ASSERT_TRUE(system::accept_connection(*listener));

    std::atomic<system::WaitResult> result{system::WaitResult::error};
    std::thread waiting([&] { result = system::wait_readable(*listener, waker, -1ms, 500ms); });
    std::this_thread::sleep_for(100ms);
    waker.wake();
    waiting.join();
    EXPECT_EQ(result.load(), system::WaitResult::woken);
    EXPECT_EQ(system::wait_readable(*listener, waker, 1000ms, 500ms), system::WaitResult::woken);
}

// A socket made while this thread's file-system uid is `uid` is that uid's in the kernel's table.
template <typename Make>
auto as_uid(uid_t uid, Make make) {
    ::setfsuid(uid);
    auto made = make();
    ::setfsuid(::geteuid());
    return made;
}

constexpr uid_t NOBODY = 65534;

// A machine shared by several users: a message whose sender is another user opens nothing.
TEST_F(Activation, AnotherUidsMessageOpensNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a socket of another uid needs root";
    }
    auto conn = as_uid(
        NOBODY, [&] { return system::connect_tcp(ACTIVATION_HOST, port, test::scaled(1s)); });
    ASSERT_TRUE(conn);
    ASSERT_TRUE(system::send_all(*conn, ACTIVATION_TOKEN, test::scaled(1s)));
    ASSERT_EQ(system::wait_readable(*conn, test::scaled(2s)), system::WaitResult::ready);
    EXPECT_EQ(settled_calls(), 0);
}

// ... and a second start sends nothing to a listener of another user.
TEST(ActivationSender, SendsNothingToAListenerOfAnotherUid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a socket of another uid needs root";
    }
    auto foreign = as_uid(NOBODY, [] { return system::listen_tcp(ACTIVATION_HOST, 0, 2); });
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(notify_open_config(system::local_port(*foreign)));
    // The sender may have connected to ask; it went without a byte.
    if (system::wait_readable(*foreign, 0ms) == system::WaitResult::ready) {
        auto conn = system::accept_connection(*foreign);
        ASSERT_TRUE(conn);
        ASSERT_EQ(system::wait_readable(*conn, test::scaled(2s)), system::WaitResult::ready);
        EXPECT_EQ(system::read_once(*conn, 64), "");
    }
}

// Lets the agent's debug lines through for a test.
class DebugLines {
public:
    DebugLines() { base::logger(base::AGENT_LOGGER)->set_level(spdlog::level::debug); }
    ~DebugLines() { base::logger(base::AGENT_LOGGER)->set_level(spdlog::level::info); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;
};

// Only this user's messages open; a sender of another user, or one whose user cannot be checked
// (no socket table, its row already gone), is closed unread with a debug line.
TEST(ActivationPeers, OnlyThisUsersMessagesOpen) {
    std::mutex mutex;
    std::deque<system::Owner> answers = {system::Owner::other, system::Owner::self,
                                         system::Owner::unknown, system::Owner::self};
    std::atomic<int> calls{0};
    ActivationServer server([&] { ++calls; }, 0, "activation-test",
                            [&](const system::Socket&) {
                                std::lock_guard lock(mutex);
                                if (answers.empty()) {
                                    return system::Owner::self;  // the wake-up connection of stop()
                                }
                                const system::Owner next = answers.front();
                                answers.pop_front();
                                return next;
                            });
    server.start();
    const auto port = server.wait_listening(test::scaled(2s));
    ASSERT_NE(port, 0);
    DebugLines debug;
    test::LogCapture logs;
    for (int i = 0; i < 4; ++i) {
        // Sent every time: the listener is this user's, whatever it makes of the sender.
        EXPECT_TRUE(notify_open_config(port));
    }
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(3s);
    while (calls.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    server.stop();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(logs.count("DEBUG printer_agent: Pedido de ativação de outro usuário ignorado"), 1u)
        << logs.joined();
    EXPECT_EQ(logs.count("DEBUG printer_agent: Pedido de ativação ignorado: não foi possível "
                         "verificar o usuário"),
              1u)
        << logs.joined();
}

// Silent connections of another user cost the listener nothing: closed at once, they neither
// hold it nor fill its queue, and this user's next start gets in.
TEST(ActivationPeers, SilentConnectionsOfAnotherUserDoNotHoldTheListener) {
    constexpr int SILENT = 3;
    std::atomic<int> checked{0};
    std::atomic<int> calls{0};
    ActivationServer server([&] { ++calls; }, 0, "activation-test",
                            [&](const system::Socket&) {
                                return ++checked <= SILENT ? system::Owner::other
                                                           : system::Owner::self;
                            });
    server.start();
    const auto port = server.wait_listening(test::scaled(2s));
    ASSERT_NE(port, 0);
    std::vector<system::Socket> silent;
    for (int i = 0; i < SILENT; ++i) {
        auto conn = system::connect_tcp(ACTIVATION_HOST, port, test::scaled(1s));
        ASSERT_TRUE(conn);
        silent.push_back(std::move(*conn));
    }
    EXPECT_TRUE(notify_open_config(port));
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(1s);
    while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(calls.load(), 1);
    for (const auto& conn : silent) {  // each closed by the listener, unread
        EXPECT_EQ(system::wait_readable(conn, test::scaled(1s)), system::WaitResult::ready);
    }
}

// A failed accept (a connection reset before it was taken) is passing: the listener goes on.
TEST(ActivationServer, AFailedAcceptDoesNotEndTheListener) {
    std::atomic<int> calls{0};
    std::atomic<int> accepts{0};
    ActivationServer server([&] { ++calls; }, 0);
    server.set_accept([&](const system::Socket& listener) -> std::optional<system::Socket> {
        if (++accepts == 1) {
            system::accept_connection(listener);  // taken and dropped: the failure
            return std::nullopt;
        }
        return system::accept_connection(listener);
    });
    server.start();
    const auto port = server.wait_listening(test::scaled(2s));
    ASSERT_NE(port, 0);
    EXPECT_TRUE(system::connect_tcp(ACTIVATION_HOST, port, test::scaled(1s)));
    EXPECT_TRUE(notify_open_config(port));
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(3s);
    while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_GE(accepts.load(), 2);
}

// The port belongs to someone else: the listener takes this user's own endpoint, says so once,
// and a second start of this user reaches it there, not the port.
TEST(ActivationServer, PortTakenMeansThisUsersOwnEndpoint) {
    test::TempDir runtime;
    test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().c_str());
    const std::string socket_path = (runtime.path() / "activation-test.sock").string();
    const std::filesystem::path key_file = runtime.path() / "activation.key";
    auto taken = system::listen_tcp(ACTIVATION_HOST, 0, 2);
    ASSERT_TRUE(taken);
    const std::uint16_t taken_port = system::local_port(*taken);
    test::LogCapture logs;
    std::atomic<int> calls{0};
    {
        ActivationServer server([&] { ++calls; }, taken_port, "activation-test");
        server.set_endpoint_key_file(key_file);
        server.start();
        EXPECT_EQ(server.wait_listening(test::scaled(2s)), 0);
        EXPECT_EQ(server.user_endpoint(), socket_path);
        // The endpoint's private part is this user's alone, whatever the umask.
        struct stat st {};
        ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(notify_running_instance(taken_port, "activation-test"));
        const auto deadline = std::chrono::steady_clock::now() + test::scaled(3s);
        while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(system::wait_readable(*taken, 0ms), system::WaitResult::timeout)
            << "the message went to the port";
    }
    EXPECT_EQ(logs.count("INFO printer_agent: Porta de ativação 127.0.0.1:" +
                         std::to_string(taken_port) + " indisponível; ativação por " + socket_path),
              1u)
        << logs.joined();
    EXPECT_FALSE(std::filesystem::exists(socket_path)) << "the socket outlived the listener";
}

TEST(ActivationServer, PortTakenAndNoEndpointMeansNoActivationAndNoHang) {
    test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    auto taken = system::listen_tcp(ACTIVATION_HOST, 0, 2);
    ASSERT_TRUE(taken);
    test::LogCapture logs;
    ActivationServer server([] {}, system::local_port(*taken), "activation-test");
    server.start();
    EXPECT_EQ(server.wait_listening(test::scaled(2s)), 0);
    EXPECT_EQ(server.user_endpoint(), "");
    // Said once: a second start will not reach this agent.
    EXPECT_EQ(logs.count("WARNING printer_agent: Porta de ativação 127.0.0.1:" +
                         std::to_string(system::local_port(*taken)) +
                         " indisponível e canal do usuário (indisponível) não criado: uma segunda "
                         "execução não abrirá as configurações"),
              1u)
        << logs.joined();
}

TEST(ActivationServer, NotifyFailsWhenNothingListens) {
    // Port 1 (tcpmux) has no listener here; a freed ephemeral port could be taken by a
    // listener of a test running in parallel.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(notify_open_config(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(2s));
}

TEST(ActivationServer, ListensOnLoopbackOnly) {
    ActivationServer server([] {}, 0);
    server.start();
    const auto port = server.wait_listening(test::scaled(2s));
    ASSERT_NE(port, 0);
    // A listener on every address would keep this one from binding.
    EXPECT_TRUE(system::listen_tcp("127.0.0.2", port, 1).has_value());
}

}  // namespace
}  // namespace agent::orchestrator
