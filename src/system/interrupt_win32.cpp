#include "interrupt.h"

#include <atomic>
#include <windows.h>

namespace agent::system {

namespace {

HANDLE g_event = nullptr;
// Set once the orderly exit has run; manual reset, so that every later event sees it too.
HANDLE g_exit_done = nullptr;
std::atomic<DWORD> g_kind{CTRL_C_EVENT};
std::atomic<bool> g_cancelled{false};

constexpr DWORD EXIT_WAIT_MS = 4500;

// One Ctrl+C typed in a terminal can reach the process twice: under Wine the terminal's SIGINT
// becomes a console event in every process of the console, and the console passes the key on as
// well. A second Ctrl+C this soon after the first is that same key press: taking it as a second
// request would end the agent at once instead of in order.
constexpr ULONGLONG REPEAT_WINDOW_MS = 1000;
std::atomic<ULONGLONG> g_last_ctrl_c{0};

BOOL WINAPI on_console_event(DWORD kind) {
    if (kind == CTRL_C_EVENT) {
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG last = g_last_ctrl_c.exchange(now);
        if (last != 0 && now - last < REPEAT_WINDOW_MS) {
            return TRUE;
        }
    }
    g_kind.store(kind);
    SetEvent(g_event);
    // The main thread ends the agent in order. For these events the process is ended as soon as
    // this returns: wait for that exit first.
    if ((kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) &&
        g_exit_done != nullptr) {
        WaitForSingleObject(g_exit_done, EXIT_WAIT_MS);
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handlers() {
    if (g_event != nullptr) {
        return;
    }
    g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_exit_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

Interrupt wait_for_interrupt() {
    if (g_event == nullptr || WaitForSingleObject(g_event, INFINITE) != WAIT_OBJECT_0) {
        return Interrupt::terminate;
    }
    if (g_cancelled.load()) {
        return Interrupt::cancelled;
    }
    return g_kind.load() == CTRL_C_EVENT ? Interrupt::ctrl_c : Interrupt::terminate;
}

void cancel_interrupt_wait() {
    g_cancelled = true;
    if (g_event != nullptr) {
        SetEvent(g_event);
    }
}

void orderly_exit_done() {
    if (g_exit_done != nullptr) {
        SetEvent(g_exit_done);
    }
}

void _handle_console_event(unsigned long kind) {
    on_console_event(static_cast<DWORD>(kind));
}

}  // namespace agent::system
