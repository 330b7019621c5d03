// xdotool on one X display: how the tests find the windows of a program they started (the built
// agent, the Windows program under Wine) and press its keys and buttons as a person would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace agent::test {

class Xdotool {
public:
    // What runs between two looks for a window: a plain sleep unless given (a test whose own
    // Qt loop must keep turning passes one that turns it).
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // Each run of xdotool is waited for at most `timeout`, scaled as every test time-out.
    explicit Xdotool(std::string display,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     Pause pause = {});

    // Runs xdotool with `args`; its standard output.
    std::string operator()(std::vector<std::string> args) const;

    // The visible windows whose title matches `title` (a regular expression), in xdotool's order.
    std::vector<std::string> windows(const std::string& title) const;
    // Looks every 100 ms until `n` such windows are there or `timeout` has passed; those found
    // last (a zero time-out looks once).
    std::vector<std::string> wait_windows(const std::string& title, std::size_t n,
                                          std::chrono::milliseconds timeout) const;
    // The first such window within `timeout`, or "".
    std::string find_window(const std::string& title, std::chrono::milliseconds timeout) const;

    // The window's place and size on the screen: "X", "Y", "WIDTH", "HEIGHT" (and "WINDOW",
    // "SCREEN"), as `getwindowgeometry --shell` says them.
    std::map<std::string, int> geometry(const std::string& window) const;
    // Moves the pointer to (x, y) on the screen, waits until it is there, and clicks `button`.
    void click(int x, int y, const std::string& button = "1") const;

private:
    std::string display_;
    std::chrono::milliseconds timeout_;
    Pause pause_;
};

}  // namespace agent::test
