// Starts the agent as Windows does at sign-in: Explorer, a program without a console, runs the
// command of the value QuorvelPrinterAgent under the user's Run key with CreateProcess and no
// creation flags, so a console program gets a console window of its own and a GUI program none.
// A GUI program itself (no console to hand on). Exit status: 0 started; 2 no such value; 3 the
// command did not start.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t command[4096];
    DWORD size = sizeof command;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     L"QuorvelPrinterAgent", RRF_RT_REG_SZ, nullptr, command,
                     &size) != ERROR_SUCCESS) {
        return 2;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return 3;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
