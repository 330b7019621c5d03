#include "console.h"

#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <windows.h>

namespace agent::system {

namespace {

UINT g_previous_code_page = 0;

// The console is shared with the shell that started the agent: leave it as it was found.
void restore_code_page() {
    if (g_previous_code_page != 0) {
        SetConsoleOutputCP(g_previous_code_page);
    }
}

// Whether the standard stream `which`, once the console is joined, stays as it was handed over:
// a file, a pipe, or a device that is no console (NUL). A console's handle, or none at all, is
// replaced by the joined console.
bool keep_stream(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK:
        case FILE_TYPE_PIPE:
            return true;
        case FILE_TYPE_CHAR: {
            DWORD mode = 0;
            return GetConsoleMode(handle, &mode) == 0;
        }
        default:
            return false;
    }
}

// Points `stream`, and the process's standard handle `which` with it, at the console's `device`.
// A GUI program's C library does not set the standard handle itself.
void reopen_on_console(FILE* stream, const char* device, const char* mode, DWORD which) {
    if (std::freopen(device, mode, stream) == nullptr) {
        return;
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle != INVALID_HANDLE_VALUE) {
        SetStdHandle(which, handle);
    }
}

}  // namespace

void attach_parent_console() {
    if (GetConsoleOutputCP() != 0) {
        return;  // a console of its own already (a console program)
    }
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;  // started by Explorer, the Run key, a service: no console anywhere
    }
    // Judged once joined: a console handle handed over by the parent is only known as one now.
    if (!keep_stream(STD_INPUT_HANDLE)) {
        reopen_on_console(stdin, "CONIN$", "r", STD_INPUT_HANDLE);
    }
    if (!keep_stream(STD_OUTPUT_HANDLE)) {
        reopen_on_console(stdout, "CONOUT$", "w", STD_OUTPUT_HANDLE);
    }
    if (!keep_stream(STD_ERROR_HANDLE)) {
        reopen_on_console(stderr, "CONOUT$", "w", STD_ERROR_HANDLE);
    }
}

void use_utf8_console() {
    if (g_previous_code_page != 0) {
        return;
    }
    const UINT current = GetConsoleOutputCP();  // 0 without a console
    if (current == 0 || current == CP_UTF8) {
        return;
    }
    if (SetConsoleOutputCP(CP_UTF8)) {
        g_previous_code_page = current;
        std::atexit(restore_code_page);
    }
}

void exit_now(int status) {
    restore_code_page();
    std::_Exit(status);
}

}  // namespace agent::system
