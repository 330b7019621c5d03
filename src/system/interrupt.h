// Ctrl+C (and on POSIX SIGTERM) turned into something the main thread can wait for, instead of
// an asynchronous handler. Implemented once per platform (interrupt_posix.cpp,
// interrupt_win32.cpp).
#pragma once

namespace agent::system {

enum class Interrupt { ctrl_c, terminate, cancelled };

// Routes the signals; call once on the main thread before other threads start.
void install_interrupt_handlers();

// Blocks until an interrupt arrives, or until cancel_interrupt_wait.
Interrupt wait_for_interrupt();

// Ends a wait_for_interrupt without an interrupt (the agent ended by itself).
void cancel_interrupt_wait();

}  // namespace agent::system
