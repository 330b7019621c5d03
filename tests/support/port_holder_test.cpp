// The wait for a fixed port, against sockets of this test: what holds the port, and what a
// failure says about it.
#include "support/port_holder.h"

#include "support/process.h"
#include "system/loopback.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace agent::test {
namespace {

using namespace std::chrono_literals;

// This process as port_holders names it: "process <pid> (<name>".
std::string this_process() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return "process " + std::to_string(::getpid()) + " (" + name;
}

TEST(PortHolder, AFreePortIsFreeAtOnce) {
    std::uint16_t port = 0;
    {
        const auto probe = system::listen_tcp("127.0.0.1", 0, 1);
        ASSERT_TRUE(probe);
        port = system::local_port(*probe);
    }
    EXPECT_TRUE(wait_port_free(port, 0ms));
    EXPECT_EQ(port_holders(port), "");
}

TEST(PortHolder, APortReleasedDuringTheWaitIsFree) {
    auto listener = system::listen_tcp("127.0.0.1", 0, 1);
    ASSERT_TRUE(listener);
    const std::uint16_t port = system::local_port(*listener);
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        listener->close();
    });
    EXPECT_TRUE(wait_port_free(port, scaled(20s)));
    release.join();
}

// A port that stays taken fails the wait, and the failure names the process holding it (here,
// this one) and how: its listener, or the own end of one of its connections.
TEST(PortHolder, APortThatStaysTakenNamesItsProcess) {
    auto listener = system::listen_tcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(listener);
    auto client = system::connect_tcp("127.0.0.1", system::local_port(*listener), scaled(5s));
    ASSERT_TRUE(client);

    const struct {
        const char* holder;
        std::uint16_t port;
        const char* how;
    } cases[] = {
        {"a listener", system::local_port(*listener), "listening"},
        {"a connection's own end", system::local_port(*client), "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        const auto result = wait_port_free(c.port, 300ms);
        ASSERT_FALSE(result);
        const std::string message = result.message();
        EXPECT_NE(message.find("127.0.0.1:" + std::to_string(c.port) + " is still taken"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(this_process()), std::string::npos) << message;
        EXPECT_NE(message.find(this_process() + ": "), std::string::npos)
            << "no command line: " << message;
        EXPECT_NE(message.find(std::string(", ") + c.how), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace agent::test
