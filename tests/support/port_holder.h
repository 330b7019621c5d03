// A fixed loopback port that a test needs for itself. The activation port is one for the whole
// machine: when another agent holds it (a person's own, a benchmark's), the agent under test
// hands over to that one or falls back to its per-user endpoint, and the test would fail in a
// way that reads like a fault of the agent. So such a test first waits for the port, and when it
// stays taken it fails saying who holds it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace agent::test {

// Who holds 127.0.0.1:`port`, for a message: each process with a socket bound to that port open
// ("process 1234 (printer_agent: /usr/bin/quorvel-printer-agent --background), listening"),
// or, for a socket whose process this user cannot see, its uid; "" when no socket is bound to it.
std::string port_holders(std::uint16_t port);

// Waits up to `timeout` until 127.0.0.1:`port` can be bound as a listener binds it
// (SO_REUSEADDR: a connection winding down in TIME_WAIT does not count). On time-out, fails
// naming who holds the port.
::testing::AssertionResult wait_port_free(std::uint16_t port, std::chrono::milliseconds timeout);

// The agent's activation port (127.0.0.1:52379), waited for up to scaled(30 s).
::testing::AssertionResult wait_activation_port_free();

}  // namespace agent::test
