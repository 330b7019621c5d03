// What a failing test prints about the real servers it ran: each fixture of a server (the private
// CUPS scheduler, the Node WebSocket peer, the printer emulator) holds a ServerLog, which writes
// that server's own log to standard error when the test has failed. A fixture that lives in one
// test prints from its destructor, before the server and its files are gone; one that outlives
// its tests (made in SetUpTestSuite) prints at the end of each of them that failed.
#pragma once

#include <functional>
#include <string>

namespace agent::test {

class ServerLog {
public:
    // `what` names the server in the heading; `read` returns its log as it is now (read only
    // when a test has failed, while the fixture is alive).
    ServerLog(std::string what, std::function<std::string()> read);
    ~ServerLog();
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Writes the heading and the log's last `MAX_LINES` lines to standard error.
    void print() const;

    static constexpr std::size_t MAX_LINES = 200;

private:
    std::string what_;
    std::function<std::string()> read_;
};

// The last `max_lines` lines of `text`, with a line saying how many came before them.
std::string last_lines(const std::string& text, std::size_t max_lines);

}  // namespace agent::test
