// Whose desktop the installation runs on. An installer started from a technician's elevated
// prompt (another account, in the person's session) that starts the agent again would leave an
// agent of that account on the person's desktop, with that account's settings: the agent is
// started again only when the installing account is the desktop's user, the rule the setup
// program's CHECK_ACCOUNT (installer/printer_agent.nsi) follows too. Header-only, for the MSI
// package's own steps (msi_actions_win32.cpp) and their tests.
#pragma once

#include "base/win32_user.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <optional>
#include <vector>

namespace agent::installer {

// The desktop's shell (Explorer, whose window GetShellWindow gives) and its user: `shell` false
// when there is no shell window (no one's desktop to ask); `user` empty when there is one whose
// user cannot be read.
struct DesktopUser {
    bool shell = false;
    std::optional<std::vector<BYTE>> user;
};

inline DesktopUser desktop_user() {
    DesktopUser desktop;
    const HWND shell = GetShellWindow();
    if (shell == nullptr) {
        return desktop;
    }
    desktop.shell = true;
    DWORD pid = 0;
    GetWindowThreadProcessId(shell, &pid);
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process != nullptr) {
        desktop.user = base::token_user(process);
        CloseHandle(process);
    }
    return desktop;
}

// Whether an agent that this process starts runs as the person at the desk: yes without a shell
// window (nobody's desktop to tell apart), yes when the shell's user is `installing`; no when it
// is another user or cannot be read.
inline bool starts_as_desktop_user(const DesktopUser& desktop,
                                   const std::vector<BYTE>& installing) {
    if (!desktop.shell) {
        return true;
    }
    return desktop.user && !installing.empty() &&
           IsValidSid(const_cast<BYTE*>(installing.data())) &&
           EqualSid(const_cast<BYTE*>(desktop.user->data()),
                    const_cast<BYTE*>(installing.data())) != 0;
}

}  // namespace agent::installer
