// Runs a program as a child process with its own environment and captures its output, for tests
// of the built binaries.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace agent::test {

// An environment value that sets the variable to the empty text (an empty value removes it).
inline const std::string EMPTY_ENV_VALUE(1, '\0');

class Process {
public:
    // Starts `argv[0]` with `argv`; `env` is laid over the test's own environment (an empty
    // value removes the variable). With `piped_stdin` the child reads what write_stdin sends.
    Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            bool piped_stdin = false);

    void write_stdin(const std::string& text);
    // Reads what is there within `timeout` (at most); false once both streams are closed.
    bool poll_output(std::chrono::milliseconds timeout) { return pump(timeout); }
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Reads output until standard output contains `needle`; false on time-out or exit.
    bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout);

    void send_signal(int signo);

    // Waits for the exit, reading output meanwhile. The exit status, or -signal when killed by
    // one; nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what is available within `timeout`; false when both streams are closed.
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// A time-out scaled by TEST_TIMEOUT_SCALE (sanitizer builds run slower).
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

}  // namespace agent::test
