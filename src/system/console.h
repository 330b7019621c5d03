// The console as the agent's text reaches it. The agent writes UTF-8; a Windows console shows
// those bytes as text only when its output code page is UTF-8. Implemented once per platform
// (console_posix.cpp, console_win32.cpp).
#pragma once

namespace agent::system {

// Makes the console of the process, when it has one, show UTF-8 output; its earlier output
// code page comes back when the process ends. Call once at start, before anything is written.
void use_utf8_console();

// Ends the process at once with `status` (std::_Exit: no static destructors, no atexit), after
// giving the console back its earlier output code page, as a normal end does.
[[noreturn]] void exit_now(int status);

}  // namespace agent::system
