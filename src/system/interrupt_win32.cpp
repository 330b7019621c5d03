#include "interrupt.h"

#include <atomic>
#include <windows.h>

namespace agent::system {

namespace {

HANDLE g_event = nullptr;
std::atomic<DWORD> g_kind{CTRL_C_EVENT};
std::atomic<bool> g_cancelled{false};

BOOL WINAPI on_console_event(DWORD kind) {
    g_kind.store(kind);
    SetEvent(g_event);
    return TRUE;  // handled: the main thread ends the agent in order
}

}  // namespace

void install_interrupt_handlers() {
    if (g_event != nullptr) {
        return;
    }
    g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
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

}  // namespace agent::system
