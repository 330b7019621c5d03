// The loopback listener with its waker, and the activation listener built on it.
#include "system/loopback.h"

#include "orchestrator/activation_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace agent::wintest {
namespace {

using namespace std::chrono_literals;

TEST(WinLoopback, BytesTravelBothWaysAndPeerCloseReadsEmpty) {
    auto listener = system::listen_tcp("127.0.0.1", 0, 2);
    ASSERT_TRUE(listener);
    const std::uint16_t port = system::local_port(*listener);
    ASSERT_NE(port, 0);
    auto client = system::connect_tcp("127.0.0.1", port, 2s);
    ASSERT_TRUE(client);
    ASSERT_EQ(system::wait_readable(*listener, 5s), system::WaitResult::ready);
    auto server = system::accept_connection(*listener);
    ASSERT_TRUE(server);
    EXPECT_TRUE(system::send_all(*client, "OPEN_CONFIG", 2s));
    ASSERT_EQ(system::wait_readable(*server, 5s), system::WaitResult::ready);
    EXPECT_EQ(system::read_once(*server, 64), "OPEN_CONFIG");
    client->close();
    ASSERT_EQ(system::wait_readable(*server, 5s), system::WaitResult::ready);
    EXPECT_EQ(system::read_once(*server, 64), "");
}

TEST(WinLoopback, ListenerHoldsItsPortExclusively) {
    auto first = system::listen_tcp("127.0.0.1", 0, 2);
    ASSERT_TRUE(first);
    EXPECT_FALSE(system::listen_tcp("127.0.0.1", system::local_port(*first), 2));
}

TEST(WinLoopback, RefusedConnectionAndBadAddressGiveNothing) {
    std::uint16_t port = 0;
    {
        auto l = system::listen_tcp("127.0.0.1", 0, 1);
        ASSERT_TRUE(l);
        port = system::local_port(*l);
    }
    EXPECT_FALSE(system::connect_tcp("127.0.0.1", port, 2s));
    EXPECT_FALSE(system::connect_tcp("não é endereço", port, 2s));
    EXPECT_FALSE(system::listen_tcp("999.1.1.1", 0, 1));
}

TEST(WinLoopback, WaitWithoutEndIsEndedByTheWaker) {
    auto listener = system::listen_tcp("127.0.0.1", 0, 2);
    ASSERT_TRUE(listener);
    system::Waker waker;
    ASSERT_TRUE(waker.valid());
    EXPECT_EQ(system::wait_readable(*listener, waker, 0ms, 10s), system::WaitResult::timeout);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waker.wake();
        waker.wake();
    });
    // A negative time-out waits without end: only the waker can end it.
    EXPECT_EQ(system::wait_readable(*listener, waker, -1ms, 30s), system::WaitResult::woken);
    t.join();
    EXPECT_EQ(system::wait_readable(*listener, waker, -1ms, 30s), system::WaitResult::woken)
        << "stays woken";
}

TEST(WinActivation, ExactMessageActivatesOncePerConnectionAndOthersDoNot) {
    std::atomic<int> activations{0};
    // Every sender counts as this user's here: Wine's TCP table names no owning process, so the
    // real check would refuse them all (owner_test.cpp tests the check itself).
    orchestrator::ActivationServer server(
        [&] { ++activations; }, 0, "quorvel-test-unused",
        [](const system::Socket&) { return system::Owner::self; });
    server.start();
    const std::uint16_t port = server.wait_listening(10s);
    ASSERT_NE(port, 0);

    // One connection at a time, each served and closed before the next: the listener's backlog
    // is small, and a loaded machine must not turn a full backlog into a refused activation.
    // The listener hands an activation over before it closes.
    for (const char* message :
         {"open_config", "OPEN_CONFIG\n", "OPEN", "", "OPEN_CONFIG", "OPEN_CONFIG"}) {
        auto s = system::connect_tcp("127.0.0.1", port, 2s);
        ASSERT_TRUE(s);
        system::send_all(*s, message, 2s);
        ASSERT_EQ(system::wait_readable(*s, 10s), system::WaitResult::ready) << "served and closed";
    }
    EXPECT_EQ(activations.load(), 2);
    server.stop();
}

TEST(WinActivation, SenderWithNobodyListeningGivesUp) {
    std::uint16_t port = 0;
    {
        auto l = system::listen_tcp("127.0.0.1", 0, 1);
        ASSERT_TRUE(l);
        port = system::local_port(*l);
    }
    EXPECT_FALSE(orchestrator::notify_open_config(port));
}

}  // namespace
}  // namespace agent::wintest
