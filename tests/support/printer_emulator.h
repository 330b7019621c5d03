// A TCP receipt printer on the loopback interface, as a raw (port 9100 style) device: it accepts
// connections and records every byte each one delivers. A failed test prints a summary of them.
#pragma once

#include "server_log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::test {

class PrinterEmulator {
public:
    PrinterEmulator();
    ~PrinterEmulator();
    PrinterEmulator(const PrinterEmulator&) = delete;
    PrinterEmulator& operator=(const PrinterEmulator&) = delete;

    std::uint16_t port() const { return port_; }
    std::string device_uri() const;

    // The byte streams of the connections that have ended, oldest first.
    std::vector<std::string> received() const;
    // Waits until `count` connections have ended; false on time-out.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void serve();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> received_;
    std::thread thread_;
    // Printed when a test fails: a summary of what each connection delivered.
    std::unique_ptr<ServerLog> log_;
};

// A loopback port on which nothing listens: connections to it are refused.
std::uint16_t refused_port();

}  // namespace agent::test
