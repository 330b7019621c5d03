// printer_agent-cli.exe: the agent's console companion on Windows. printer_agent.exe is a GUI
// program (a start at sign-in opens no console window), and cmd and PowerShell neither wait for
// a GUI program nor take its exit status. This console program starts printer_agent.exe from
// its own folder with the same arguments, in the same console and with the same standard
// handles (a redirected `--diagnose > report.txt` included), waits for it and ends with its exit
// status: `printer_agent-cli --diagnose` prints its report where it was typed and sets
// %ERRORLEVEL% ($LASTEXITCODE in PowerShell); without arguments it runs the agent in the console
// until Ctrl+C, as printer_agent.exe itself did when it was a console program.
#include <string>
#include <windows.h>

namespace {

HANDLE g_agent = nullptr;

// The console's events reach both programs. The agent handles them (Ctrl+C ends it in order);
// this program stays to report its status, and, when the console is being closed, waits for
// its orderly exit, since the system ends the console's programs once their handlers return.
BOOL WINAPI on_console_event(DWORD kind) {
    if ((kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) &&
        g_agent != nullptr) {
        WaitForSingleObject(g_agent, 5000);
    }
    return TRUE;
}

// The command line after the program's own name, as typed (its quoting kept).
std::wstring arguments() {
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') {
            ++line;
        }
        if (*line == L'"') {
            ++line;
        }
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') {
            ++line;
        }
    }
    while (*line == L' ' || *line == L'\t') {
        ++line;
    }
    return line;
}

std::wstring agent_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + L"printer_agent.exe";
}

// A standard handle that the agent inherits as it is; none stays none.
HANDLE inherited(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    return handle;
}

void say(const char* text) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    WriteFile(err, text, static_cast<DWORD>(std::char_traits<char>::length(text)), &written,
              nullptr);
}

}  // namespace

int main() {
    const std::wstring exe = agent_path();
    std::wstring command = L"\"" + exe + L"\"";
    if (const std::wstring args = arguments(); !args.empty()) {
        command += L" " + args;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inherited(STD_INPUT_HANDLE);
    startup.hStdOutput = inherited(STD_OUTPUT_HANDLE);
    startup.hStdError = inherited(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        say("printer_agent-cli: printer_agent.exe não pôde ser iniciado (ele fica na mesma "
            "pasta)\n");
        return 2;
    }
    CloseHandle(process.hThread);
    g_agent = process.hProcess;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
