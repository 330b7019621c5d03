// The agent's hidden top-level window on Windows, which Windows and installers talk to: at the
// end of the session (log-off, shutdown, a restart by the Restart Manager) Windows sends it
// WM_QUERYENDSESSION and WM_ENDSESSION; an installer that replaces or removes the program finds
// it by its class (FindWindow) and sends it WM_CLOSE. Both end the agent the orderly way, as the
// tray's "Sair" does.
#pragma once

#include <functional>

namespace agent::ui {

// The window's class: fixed, the installer looks the running agent up by it.
inline constexpr const wchar_t* SESSION_END_WINDOW_CLASS = L"QuorvelPrinterAgentWindow";

// Opens the window on a thread of its own, for the rest of the process. `end_gui_loop` ends the
// GUI loop, after which the entry runs the agent's orderly exit (queue resumed, connection
// closed, lock released) and the process ends. At the end of the session the window's answer to
// WM_ENDSESSION waits for that end (bounded), since Windows ends the process as soon as it has
// answered. Windows only.
void open_session_end_window(std::function<void()> end_gui_loop);

}  // namespace agent::ui
