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

// Says that the orderly exit has run. Windows ends the process as soon as the handler of a
// console close, logoff or shutdown returns, so that handler waits for this (at most 4.5 s of
// the 5 s Windows grants) after it has passed the event on as `terminate`.
void orderly_exit_done();

// For tests: the console event `kind` handled as Windows would hand it over; returns when the
// handler does.
void _handle_console_event(unsigned long kind);

}  // namespace agent::system
