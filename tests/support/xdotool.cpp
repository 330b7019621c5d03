/*
 * Runs xdotool as a new process for each command and parses what it prints. The commands go
 * through operator(), which returns standard output alone and drops the exit status, so a search
 * that fails looks the same as one that finds no window.
 */
#include "support/xdotool.h"

#include "support/process.h"

#include <sstream>
#include <thread>
#include <utility>

namespace agent::test {

using namespace std::chrono_literals;

// The limit for one command is scaled here; the time-outs passed to wait_windows and find_window
// are used as given.
Xdotool::Xdotool(std::string display, std::chrono::milliseconds timeout, Pause pause)
    : display_(std::move(display)), timeout_(scaled(timeout)), pause_(std::move(pause)) {
    if (!pause_) {
        pause_ = [](std::chrono::milliseconds t) { std::this_thread::sleep_for(t); };
    }
}

std::string Xdotool::operator()(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/xdotool");
    Process p(args, {{"DISPLAY", display_}});
    // After a time-out the output so far is returned, and the Process destructor kills the
    // command.
    p.wait(timeout_);
    return p.out();
}

std::vector<std::string> Xdotool::windows(const std::string& title) const {
    std::istringstream lines((*this)({"search", "--onlyvisible", "--name", title}));
    std::vector<std::string> ids;
    for (std::string id; std::getline(lines, id);) {
        if (!id.empty()) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> Xdotool::wait_windows(const std::string& title, std::size_t n,
                                               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first search comes before the deadline is looked at, so even a zero time-out searches
    // once. The result may hold fewer than `n` windows, or more.
    std::vector<std::string> found = windows(title);
    while (found.size() < n && std::chrono::steady_clock::now() < deadline) {
        pause_(100ms);
        found = windows(title);
    }
    return found;
}

std::string Xdotool::find_window(const std::string& title,
                                 std::chrono::milliseconds timeout) const {
    const std::vector<std::string> found = wait_windows(title, 1, timeout);
    return found.empty() ? std::string() : found.front();
}

std::map<std::string, int> Xdotool::geometry(const std::string& window) const {
    std::istringstream lines((*this)({"getwindowgeometry", "--shell", window}));
    std::map<std::string, int> g;
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            // A line "WIDTH=800" gives g["WIDTH"] = 800; stoi throws if the value does not start
            // with a number.
            g[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        }
    }
    return g;
}

// --sync makes the first command wait until the pointer has moved, so that the click, sent by a
// second process, lands at the new place.
void Xdotool::click(int x, int y, const std::string& button) const {
    (*this)({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    (*this)({"click", button});
}

}  // namespace agent::test
