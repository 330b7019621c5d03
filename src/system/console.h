// The console as the agent's text reaches it. The agent's own text goes to a Windows console as
// UTF-16 (base/console_text.h), whatever its code page; bytes that other code writes (Qt's own
// messages) show right only where the console honours the UTF-8 code page set here. Implemented
// once per platform (console_posix.cpp, console_win32.cpp).
#pragma once

namespace agent::system {

// A program without a console of its own (the Windows program is a GUI program, so that a start
// at sign-in opens no console window) started from a console (cmd, PowerShell, the console
// companion) joins the console of the program that started it: its standard streams that were
// not redirected to a file or a pipe then read and write that console, and its Ctrl+C reaches
// the process. Without such a console, or with every stream redirected, nothing changes. Call
// once at start, before anything is written.
void attach_parent_console();

// Makes the console of the process, when it has one, show UTF-8 output; its earlier output
// code page comes back when the process ends. Call once at start, before anything is written.
void use_utf8_console();

// Ends the process at once with `status` (std::_Exit: no static destructors, no atexit), after
// giving the console back its earlier output code page, as a normal end does.
[[noreturn]] void exit_now(int status);

}  // namespace agent::system
