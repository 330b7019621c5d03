#include "console.h"

#include <cstdlib>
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

}  // namespace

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
