// The MSI package's own steps (installer/printer_agent.wxs), a DLL carried in the package's
// Binary table and never installed:
//
//   EndRunningAgents   immediate, before the files are checked: ends this session's running
//                      agents the way Windows ends programs (WM_CLOSE to the agent's hidden window,
//                      class QuorvelPrinterAgentWindow), as the setup program does; sets
//                      QUORVEL_WAS_RUNNING when one was ended, so that the new one starts again.
//   PrepareProvision   immediate: hands the machine's settings given as properties to the
//                      deferred Provision, through its CustomActionData (both hidden from the log).
//   Provision          deferred, as the system: runs the installed printer_agent.exe --provision
//                      with the values in QUORVEL_PROVISION_* variables of its environment (never
//                      on a command line), which checks and writes them; a failure rolls the
//                      installation back.
//   RemoveEmptyFolders deferred, as the system, at removal: the program folder and its parent
//                      "Quorvel", each only when nothing is left in it.
//   StartAgentAgain    immediate, after the installation, as the account that installs: starts
//                      the new agent in the background when an older one was ended, but only
//                      when that account is the desktop's user (desktop_user_win32.h); otherwise
//                      a line in msiexec's log, and the person's agent starts at their next
//                      sign-in (or from the Start menu).
//   ForgetRunValue     immediate, at removal (not an upgrade's): the installing person's start at
//                      sign-in, as the setup program's uninstaller removes it.
//
// And one step of the setup program's (installer/printer_agent.nsi), which calls it through its
// System plugin from a copy in its temporary folder:
//
//   PrepareFolderParents  checks the parents of the chosen folder and makes the missing ones
//                      (folder_parents_win32.h).
#include "desktop_user_win32.h"
#include "folder_parents_win32.h"

#include <algorithm>
#include <string>
#include <vector>

// clang-format off
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
// clang-format on

namespace {

constexpr const wchar_t* AGENT_WINDOW_CLASS = L"QuorvelPrinterAgentWindow";
// How long an agent has to end after WM_CLOSE (its own exit is bounded well within it).
constexpr DWORD AGENT_END_WAIT_MS = 30000;
constexpr DWORD PROVISION_WAIT_MS = 120000;
// The machine's settings the package takes, in the order they are handed on.
// TOKEN_FILE is the path of a file holding the token (the agent reads and checks it).
constexpr const wchar_t* PARAMETERS[] = {L"ENVIRONMENT",   L"SERVER_URL",         L"PRINTER_NAME",
                                         L"RECEIPT_MODEL", L"START_WITH_WINDOWS", L"AUTO_CONNECT",
                                         L"TOKEN",         L"TOKEN_FILE"};

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    DWORD size = 0;
    wchar_t empty[1] = {L'\0'};
    if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) {
        return {};
    }
    std::wstring value(size + 1, L'\0');
    size = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    value.resize(size);
    return value;
}

// A line in msiexec's log (/l*v).
void log(MSIHANDLE install, const std::wstring& text) {
    const MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, (L"Quorvel: " + text).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

// An error the person sees (and, without a user interface, the log gets); the step then fails.
UINT fail(MSIHANDLE install, const std::wstring& text) {
    const MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, text.c_str());
    MsiProcessMessage(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK), record);
    MsiCloseHandle(record);
    return ERROR_INSTALL_FAILURE;
}

// What a child writes to `pipe` until it ends (or `wait_ms` passes), at most 16 KiB of it: read
// as it comes, so that a child with much to say never blocks on a full pipe.
std::string read_bounded(HANDLE pipe, HANDLE child, DWORD wait_ms) {
    constexpr std::size_t LIMIT = 16 * 1024;
    std::string text;
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            break;  // the child's end is closed and everything was read
        }
        if (available > 0) {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(pipe, chunk, available < sizeof chunk ? available : sizeof chunk, &got,
                          nullptr) ||
                got == 0) {
                break;
            }
            if (text.size() < LIMIT) {
                text.append(chunk, std::min<std::size_t>(got, LIMIT - text.size()));
            }
            continue;
        }
        if (GetTickCount64() >= deadline) {
            break;
        }
        // Ended: one more look drains what it wrote last.
        if (WaitForSingleObject(child, 50) == WAIT_OBJECT_0) {
            DWORD last = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &last, nullptr) || last == 0) {
                break;
            }
        }
    }
    return text;
}

std::wstring from_utf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            size);
    }
    return wide;
}

// Without the blanks and line ends around it, and the full stop that the failure adds again.
std::wstring trimmed(std::wstring text) {
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    std::size_t start = 0;
    while (start < text.size() && (text[start] == L' ' || text[start] == L'\n')) {
        ++start;
    }
    return text.substr(start);
}

// CustomActionData: each value as its length, a colon and the value itself, so that any
// character (a ";" in a token, say) passes unchanged.
std::wstring encode(const std::vector<std::wstring>& values) {
    std::wstring data;
    for (const std::wstring& value : values) {
        data += std::to_wstring(value.size()) + L":" + value;
    }
    return data;
}

bool decode(const std::wstring& data, std::vector<std::wstring>& values) {
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t colon = data.find(L':', at);
        if (colon == std::wstring::npos || colon == at) {
            return false;
        }
        std::size_t length = 0;
        for (std::size_t i = at; i < colon; ++i) {
            if (data[i] < L'0' || data[i] > L'9' || length > data.size()) {
                return false;
            }
            length = length * 10 + static_cast<std::size_t>(data[i] - L'0');
        }
        if (length > data.size() - colon - 1) {
            return false;
        }
        values.push_back(data.substr(colon + 1, length));
        at = colon + 1 + length;
    }
    return true;
}

// This process's environment with `extra` (NAME=value) added: a block for CreateProcessW.
std::vector<wchar_t> environment_with(const std::vector<std::wstring>& extra) {
    std::vector<wchar_t> block;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring text(entry);
            if (_wcsnicmp(entry, L"QUORVEL_PROVISION_", 18) != 0) {
                block.insert(block.end(), text.begin(), text.end());
                block.push_back(L'\0');
            }
        }
        FreeEnvironmentStringsW(current);
    }
    for (const std::wstring& text : extra) {
        block.insert(block.end(), text.begin(), text.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

}  // namespace

extern "C" {

__declspec(dllexport) UINT __stdcall EndRunningAgents(MSIHANDLE install) {
    for (;;) {
        const HWND window = FindWindowW(AGENT_WINDOW_CLASS, nullptr);
        if (window == nullptr) {
            return ERROR_SUCCESS;
        }
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
        bool ended = false;
        if (process != nullptr) {
            ended = WaitForSingleObject(process, AGENT_END_WAIT_MS) == WAIT_OBJECT_0;
            CloseHandle(process);
        } else {
            // Without a handle: the window goes with the process.
            for (DWORD waited = 0; waited < AGENT_END_WAIT_MS && !ended; waited += 100) {
                ended = !IsWindow(window);
                if (!ended) {
                    Sleep(100);
                }
            }
        }
        if (!ended) {
            return fail(install,
                        L"O Agente de Impressão em execução não foi encerrado. Nada foi "
                        L"alterado; feche o agente e tente novamente.");
        }
        log(install, L"agente em execução encerrado");
        MsiSetPropertyW(install, L"QUORVEL_WAS_RUNNING", L"1");
    }
}

__declspec(dllexport) UINT __stdcall PrepareProvision(MSIHANDLE install) {
    std::vector<std::wstring> values;
    bool any = false;
    for (const wchar_t* name : PARAMETERS) {
        values.push_back(property(install, name));
        any = any || !values.back().empty();
    }
    if (!any) {
        // An upgrade or a repair without parameters keeps what was provisioned.
        return ERROR_SUCCESS;
    }
    values.push_back(property(install, L"InstallFolder"));
    MsiSetPropertyW(install, L"Provision", encode(values).c_str());
    return ERROR_SUCCESS;
}

__declspec(dllexport) UINT __stdcall Provision(MSIHANDLE install) {
    std::vector<std::wstring> values;
    if (!decode(property(install, L"CustomActionData"), values) ||
        values.size() != std::size(PARAMETERS) + 1) {
        return fail(install,
                    L"As configurações da máquina não puderam ser lidas. Nada foi "
                    L"alterado.");
    }
    std::vector<std::wstring> variables;
    for (std::size_t i = 0; i < std::size(PARAMETERS); ++i) {
        if (!values[i].empty()) {
            variables.push_back(std::wstring(L"QUORVEL_PROVISION_") + PARAMETERS[i] + L"=" +
                                values[i]);
        }
    }
    std::wstring folder = values.back();
    if (!folder.empty() && folder.back() != L'\\') {
        folder += L'\\';
    }
    const std::wstring exe = folder + L"printer_agent.exe";
    std::wstring command = L"\"" + exe + L"\" --provision";
    std::vector<wchar_t> environment = environment_with(variables);
    // The agent's reason for a refusal (its standard error, UTF-8) is read through a pipe and
    // shown with the failure: without it IT would see a number only.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return fail(install, L"As configurações da máquina não puderam ser gravadas (erro " +
                                 std::to_wstring(GetLastError()) + L"). Nada foi alterado.");
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                        environment.data(), folder.c_str(), &startup, &process);
    const DWORD start_error = GetLastError();
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return fail(install,
                    L"As configurações da máquina não puderam ser gravadas (o agente "
                    L"instalado não pôde ser iniciado, erro " +
                        std::to_wstring(start_error) + L"). Nada foi alterado.");
    }
    CloseHandle(process.hThread);
    const std::string said = read_bounded(read_end, process.hProcess, PROVISION_WAIT_MS);
    CloseHandle(read_end);
    DWORD status = 1;
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, AGENT_END_WAIT_MS);
    } else {
        GetExitCodeProcess(process.hProcess, &status);
    }
    CloseHandle(process.hProcess);
    if (status != 0) {
        const std::wstring reason = trimmed(from_utf8(said));
        return fail(install, L"As configurações da máquina não puderam ser gravadas" +
                                 (reason.empty() ? L" (erro " + std::to_wstring(status) + L")"
                                                 : L": " + reason) +
                                 L". Nada foi alterado.");
    }
    log(install, L"configurações da máquina gravadas");
    return ERROR_SUCCESS;
}

__declspec(dllexport) UINT __stdcall RemoveEmptyFolders(MSIHANDLE install) {
    std::wstring folder = property(install, L"CustomActionData");
    while (!folder.empty() && folder.back() == L'\\') {
        folder.pop_back();
    }
    if (folder.empty()) {
        return ERROR_SUCCESS;
    }
    // RemoveDirectoryW removes only an empty folder: anything left there stays.
    RemoveDirectoryW(folder.c_str());
    const std::size_t slash = folder.find_last_of(L'\\');
    if (slash != std::wstring::npos && _wcsicmp(folder.c_str() + slash + 1, L"Quorvel") != 0) {
        const std::wstring parent = folder.substr(0, slash);
        const std::size_t name = parent.find_last_of(L'\\');
        if (name != std::wstring::npos && _wcsicmp(parent.c_str() + name + 1, L"Quorvel") == 0) {
            RemoveDirectoryW(parent.c_str());
        }
    }
    return ERROR_SUCCESS;
}

__declspec(dllexport) UINT __stdcall StartAgentAgain(MSIHANDLE install) {
    const std::optional<std::vector<BYTE>> installing =
        agent::base::token_user(GetCurrentProcess());
    if (!agent::installer::starts_as_desktop_user(agent::installer::desktop_user(),
                                                  installing.value_or(std::vector<BYTE>{}))) {
        log(install,
            L"o agente não foi iniciado de novo: a instalação foi feita com outra conta, não a "
            L"de quem usa esta área de trabalho; o agente dessa pessoa inicia no próximo logon "
            L"dela (ou pelo menu Iniciar)");
        return ERROR_SUCCESS;
    }
    std::wstring folder = property(install, L"InstallFolder");
    if (!folder.empty() && folder.back() != L'\\') {
        folder += L'\\';
    }
    const std::wstring exe = folder + L"printer_agent.exe";
    std::wstring command = L"\"" + exe + L"\" --background";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process)) {
        // Installed all the same: the agent starts at the next sign-in.
        log(install, L"o agente não pôde ser iniciado de novo (erro " +
                         std::to_wstring(GetLastError()) + L")");
        return ERROR_SUCCESS;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ERROR_SUCCESS;
}

__declspec(dllexport) UINT __stdcall ForgetRunValue(MSIHANDLE) {
    HKEY user = nullptr;
    if (RegOpenCurrentUser(KEY_SET_VALUE, &user) != ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    HKEY run = nullptr;
    if (RegOpenKeyExW(user, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_SET_VALUE,
                      &run) == ERROR_SUCCESS) {
        RegDeleteValueW(run, L"QuorvelPrinterAgent");
        RegCloseKey(run);
    }
    RegCloseKey(user);
    return ERROR_SUCCESS;
}

// 0 when the parents of `folder` are safe and those missing were made; MOVABLE_PARENT with the
// parent another account could move in `parent` (`size` characters, its end included); else the
// system's error number.
__declspec(dllexport) DWORD
    __stdcall PrepareFolderParents(const wchar_t* folder, wchar_t* parent, DWORD size) {
    if (folder == nullptr || parent == nullptr || size == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    parent[0] = L'\0';
    std::optional<std::vector<BYTE>> self = agent::base::token_user(GetCurrentProcess());
    std::wstring movable;
    const DWORD result = agent::installer::prepare_parents(
        folder, self ? static_cast<PSID>(self->data()) : nullptr, movable);
    if (result == agent::installer::MOVABLE_PARENT) {
        lstrcpynW(parent, movable.c_str(), static_cast<int>(size));
    }
    return result;
}

}  // extern "C"
