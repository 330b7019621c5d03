#include "interrupt.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace agent::system {

namespace {

// Self-pipe: the handler writes the signal number, the main thread reads it.
int g_pipe[2] = {-1, -1};

extern "C" void on_signal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void install_interrupt_handlers() {
    if (g_pipe[0] >= 0) {
        return;
    }
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
        return;
    }
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Writes to a closed socket must fail with EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
}

Interrupt wait_for_interrupt() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n == 1) {
            if (byte == 0) {
                return Interrupt::cancelled;
            }
            return byte == SIGINT ? Interrupt::ctrl_c : Interrupt::terminate;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // No pipe: nothing can arrive; end as if asked to.
        return Interrupt::terminate;
    }
}

void cancel_interrupt_wait() {
    if (g_pipe[1] >= 0) {
        const unsigned char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    }
}

// Signals wait for nothing: the main thread ends the agent after the handler has returned.
void orderly_exit_done() {}

void _handle_console_event(unsigned long /*kind*/) {}

}  // namespace agent::system
