/*
 * Launches a child with posix_spawn, its standard output and error tied to pipes, and gathers what
 * it writes into two strings. The pipes are read in pump alone, which wait_for_stdout and wait
 * call in short slices, so a child that writes much is not left blocked on a full pipe while the
 * test waits for it. A descriptor of -1 marks a stream as closed, and an empty status_ means the
 * child has not been reaped; the destructor goes by both to decide what is left to close or kill.
 * Nothing here takes a lock.
 */
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace agent::test {

// A factor below 1 is raised to 1, and atof gives 0 for text that is no number, so the variable
// can only lengthen a time-out: 200 ms becomes 500 ms with 2.5 and stays 200 ms with 0.5.
std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    double factor = 1.0;
    if (const char* s = std::getenv("TEST_TIMEOUT_SCALE")) {
        factor = std::max(1.0, std::atof(s));
    }
    return std::chrono::milliseconds(static_cast<long long>(base.count() * factor));
}

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 bool piped_stdin) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) {
            merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
        }
    }
    for (const auto& [k, v] : env) {
        // EMPTY_ENV_VALUE holds one NUL character, so empty() is false for it and it reaches the
        // second branch instead of erasing the variable.
        if (v.empty()) {
            merged.erase(k);
        } else if (v == EMPTY_ENV_VALUE) {
            merged[k] = "";
        } else {
            merged[k] = v;
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) {
        env_strings.push_back(k + "=" + v);
    }
    // The pointers in envp and args lead into env_strings and argv, which must stay unchanged
    // until posix_spawn returns. That is why env_strings is filled completely first: a later
    // push_back could move its strings.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps the parent's ends out of the child; the copies that dup2 makes on 0, 1 and 2
    // do not carry the flag. A child that inherited the write end of its own input would never see
    // it end.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (piped_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (piped_stdin) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that has gone must not end the test
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // The child starts with default signal dispositions and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all_default;
    sigemptyset(&all_default);
    sigaddset(&all_default, SIGINT);
    sigaddset(&all_default, SIGTERM);
    // An ignored signal stays ignored across exec, so without this the child would inherit the
    // SIG_IGN set above.
    sigaddset(&all_default, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_default);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // args[0] is taken as a path, with no search of PATH, and the error number is returned rather
    // than left in errno. The parent then closes its copies of the write ends, since read reports
    // end of file only when no writer is left.
    const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (piped_stdin) {
        ::close(in_pipe[0]);
        in_fd_ = in_pipe[1];
    }
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (rc != 0) {
        ::close(out_fd_);
        ::close(err_fd_);
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
}

void Process::write_stdin(const std::string& text) {
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from `done`; an error ends it
    // silently. Without piped_stdin in_fd_ is -1 and nothing happens.
    while (in_fd_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

Process::~Process() {
    if (in_fd_ >= 0) {
        ::close(in_fd_);
    }
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled. Otherwise the child is killed and waited for, which leaves no
    // zombie.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

bool Process::pump(std::chrono::milliseconds timeout) {
    // poll skips entries with a negative descriptor, so a closed stream can keep its place and
    // index 0 is still standard output.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n_open = (out_fd_ >= 0 ? 1 : 0) + (err_fd_ >= 0 ? 1 : 0);
    if (n_open == 0) {
        return false;
    }
    const int r = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (r <= 0) {
        return true;
    }
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, not just POLLIN: a hang-up can come alone, and the read that
        // returns 0 is what closes the stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        const ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
        if (got > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
    return true;
}

bool Process::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) {
            return out_.find(needle) != std::string::npos;
        }
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
    return true;
}

void Process::send_signal(int signo) {
    ::kill(pid_, signo);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with code 3 is stored as 3, a death by SIGKILL (9) as -9. Later calls find
            // status_ set and skip this loop.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        if (out_fd_ >= 0 || err_fd_ >= 0) {
            pump(std::chrono::milliseconds(20));
        } else {
            ::usleep(20000);
        }
    }
    // Drain what is left once the child is gone.
    while ((out_fd_ >= 0 || err_fd_ >= 0) && pump(std::chrono::milliseconds(50))) {
        if (std::chrono::steady_clock::now() >= deadline + std::chrono::seconds(1)) {
            break;
        }
    }
    return status_;
}

}  // namespace agent::test
