// Xvfb on a free display number, for the tests that need a real X display.
#pragma once

#include "support/process.h"

#include <memory>
#include <string>

namespace agent::test {

class XServer {
public:
    // Starts Xvfb with one screen of `screen` (width x height x depth); throws when no display
    // number could be had.
    explicit XServer(const std::string& screen = "1280x800x24");
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

private:
    std::string display_;
    std::unique_ptr<Process> xvfb_;
};

}  // namespace agent::test
