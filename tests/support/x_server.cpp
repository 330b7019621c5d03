/*
 * Tries the display numbers 90 to 399 in turn, starting Xvfb on each that has no lock file, and
 * keeps the first server that proves to be its own. One that does not is killed by its Process
 * destructor before the next number is tried.
 */
#include "support/x_server.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <stdexcept>
#include <vector>

namespace agent::test {

using namespace std::chrono_literals;

XServer::XServer(const std::string& screen) {
    for (int n = 90; n < 400; ++n) {
        const std::string lock_file = "/tmp/.X" + std::to_string(n) + "-lock";
        if (std::filesystem::exists(lock_file)) {
            continue;
        }
        const std::string display = ":" + std::to_string(n);
        auto x =
            std::make_unique<Process>(std::vector<std::string>{"/usr/bin/Xvfb", display, "-screen",
                                                               "0", screen, "-nolisten", "tcp"},
                                      std::map<std::string, std::string>{});
        const auto socket = "/tmp/.X11-unix/X" + std::to_string(n);
        // Another test program may start an Xvfb on the same number at the same moment: the
        // display is ours only once the lock file names our server.
        const auto ours = [&] {
            std::ifstream lock(lock_file);
            long pid = 0;
            return std::filesystem::exists(socket) && (lock >> pid) && pid == x->pid();
        };
        const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
        // wait(50ms) is both the pause between checks and the test for an early exit; it holds a
        // value once the server has ended, even with status 0.
        while (!ours() && std::chrono::steady_clock::now() < deadline && !x->wait(50ms)) {
        }
        if (ours() && !x->wait(0ms)) {
            display_ = display;
            xvfb_ = std::move(x);
            return;
        }
    }
    throw std::runtime_error("Xvfb could not be started");
}

XServer::~XServer() {
    // SIGTERM lets the server remove its lock file and socket. If it has not ended after five
    // seconds, the Process destructor kills it.
    xvfb_->send_signal(SIGTERM);
    xvfb_->wait(5s);
}

}  // namespace agent::test
