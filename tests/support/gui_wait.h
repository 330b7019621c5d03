// Waiting in a test that runs a Qt GUI loop: the loop keeps turning while the test waits, so the
// windows, timers and queued calls it waits for go on. Header only: the support library itself
// links no Qt.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace agent::test {

// Turns the GUI loop until `done` or the time-out; whether `done` came true. With a `done` that
// never does, a pause that keeps the loop turning.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace agent::test
