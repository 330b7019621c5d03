// A small Windows program the tests run under Wine beside the agent:
//   agent_window protect TOKEN   prints TOKEN protected for this user as the settings file keeps
//                                it (DPAPI, Base64), so a test can write a ready settings file;
//   agent_window close           sends WM_CLOSE to the running agent's window, as an installer;
//   agent_window end-session     sends WM_QUERYENDSESSION and WM_ENDSESSION to it, as Windows
//                                does at log-off;
//   agent_window hold FILE       keeps FILE open (others may only read it) until it is ended, as
//                                a program running from it in another session does;
//   agent_window acl PATH        prints PATH's access list as SDDL ("D:..."), as the system
//                                reads it back.
// Exit status: 0 when done; 2 when no agent window appeared within 30 s; 3 when the agent
// refused the end of the session; 4 when it answered the end of the session before its
// process ended; 1 on bad use.
#include "config/base64.h"
#include "config/token_protection.h"
#include "ui/session_end.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <windows.h>

// shellapi.h needs the types windows.h declares.
#include <shellapi.h>
// aclapi.h and sddl.h need them too.
#include <aclapi.h>
#include <sddl.h>

namespace {

HWND find_agent_window() {
    for (int i = 0; i < 300; ++i) {
        if (const HWND window = FindWindowW(agent::ui::SESSION_END_WINDOW_CLASS, nullptr)) {
            return window;
        }
        Sleep(100);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "protect") == 0) {
        std::printf(
            "%s\n",
            agent::config::base64_encode(agent::config::protect_token(argv[2], {})).c_str());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
        int count = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
        const HANDLE file = CreateFileW(wide[2], GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        LocalFree(wide);
        if (file == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot open the file (error %lu)\n", GetLastError());
            return 1;
        }
        std::printf("holding\n");
        std::fflush(stdout);
        Sleep(INFINITE);
    }
    if (argc == 3 && std::strcmp(argv[1], "acl") == 0) {
        int count = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD error =
            GetNamedSecurityInfoW(wide[2], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &descriptor);
        LocalFree(wide);
        wchar_t* text = nullptr;
        if (error != ERROR_SUCCESS ||
            !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
            std::fprintf(stderr, "cannot read the access list (error %lu)\n",
                         error != ERROR_SUCCESS ? error : GetLastError());
            return 1;
        }
        std::printf("%ls\n", text);
        LocalFree(text);
        LocalFree(descriptor);
        return 0;
    }
    const bool close = argc == 2 && std::strcmp(argv[1], "close") == 0;
    const bool end_session = argc == 2 && std::strcmp(argv[1], "end-session") == 0;
    if (!close && !end_session) {
        std::fprintf(stderr, "usage: agent_window protect TOKEN | close | end-session\n");
        return 1;
    }
    const HWND window = find_agent_window();
    if (window == nullptr) {
        std::fprintf(stderr, "no agent window\n");
        return 2;
    }
    if (close) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    }
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000,
                        &answer);
    if (answer == FALSE) {
        std::fprintf(stderr, "the agent refused the end of the session\n");
        return 3;
    }
    // Windows ends the process once the agent answers WM_ENDSESSION: the agent's orderly exit
    // must be over by then, so its process ends before it answers and the call returns without
    // an answer. An answer from a live agent means Windows would cut its exit short.
    if (SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000,
                            &answer) != 0) {
        std::fprintf(stderr, "the agent answered the end of the session before it ended\n");
        return 4;
    }
    return 0;
}
