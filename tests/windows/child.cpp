// What a child process of the tests does, chosen by the first argument after "--child".
#include "base/win32_text.h"
#include "orchestrator/single_instance.h"
#include "system/console.h"
#include "system/interrupt.h"
#include "system/socket_owner_win32.h"
#include "system/startup.h"
#include "system/user_endpoint.h"
#include "win_support.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

// shellapi.h needs the types windows.h declares.
#include <shellapi.h>

namespace agent::wintest {

namespace {

std::vector<std::wstring> wide_args() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args(argv, argv + argc);
    LocalFree(argv);
    return args;
}

// "lock PATH": 0 when this process got the lock of PATH, 3 when another process holds it.
int hold_lock(const std::wstring& path) {
    orchestrator::SingleInstanceLock lock{std::filesystem::path(path)};
    return lock.acquire() ? 0 : 3;
}

// "register": registers start at login as the packaged build; 0 on success.
int register_startup() {
    system::set_packaged_build(true);
    const base::Outcome outcome = system::set_enabled(true);
    std::fputs(outcome.message.c_str(), stdout);
    return outcome.ok ? 0 : 4;
}

// "console": on a console of its own, readies it for the agent's UTF-8 text; 0 when the
// console then takes UTF-8 output. (Wine's console without a display cannot be read back, so
// what the console shows is not compared.)
int console_code_page() {
    if (GetConsoleOutputCP() == 0) {
        return 5;  // no console
    }
    system::use_utf8_console();
    const std::string text = "Agente de Impressão: ação\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return GetConsoleOutputCP() == CP_UTF8 ? 0 : 8;
}

// "utf8-then WAY": readies the console it shares with its parent for UTF-8 output, then ends
// by WAY: "exit-now" (system::exit_now, the second Ctrl+C's and the stuck exit's way out) or
// "return" (main's). 8 when the console did not take UTF-8.
int utf8_then(const std::wstring& way) {
    system::use_utf8_console();
    if (GetConsoleOutputCP() != CP_UTF8) {
        return 8;
    }
    if (way == L"exit-now") {
        system::exit_now(0);
    }
    return 0;
}

// "console-handback WAY": on a console of its own set to code page 850, runs "utf8-then WAY"
// on the same console, as a shell runs the agent; 0 when the console has 850 again afterwards,
// 9 when it was left at another page.
int console_handback(const std::wstring& way) {
    if (GetConsoleOutputCP() == 0) {
        return 5;  // no console
    }
    constexpr UINT shell_page = 850;
    if (!SetConsoleOutputCP(shell_page)) {
        return 6;
    }
    const ChildResult agent = run_child({L"utf8-then", way});
    if (agent.exit_code != 0) {
        return static_cast<int>(agent.exit_code);
    }
    return GetConsoleOutputCP() == shell_page ? 0 : 9;
}

// "ctrl-c": raises Ctrl+C on its own console and reports what the interrupt wait saw as
// 10 + the Interrupt value.
int ctrl_c() {
    system::install_interrupt_handlers();
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        return 6;
    }
    return 10 + static_cast<int>(system::wait_for_interrupt());
}

// "ctrl-c-twice": one Ctrl+C delivered twice at once (as Wine delivers a key typed in a terminal),
// then a real second one a while later. 0 when the wait saw the first and then only the later
// one; 7 when it took the repeat for a second request.
int ctrl_c_twice() {
    system::install_interrupt_handlers();
    system::_handle_console_event(CTRL_C_EVENT);
    if (system::wait_for_interrupt() != system::Interrupt::ctrl_c) {
        return 6;
    }
    system::_handle_console_event(CTRL_C_EVENT);
    std::atomic<bool> second_sent{false};
    std::thread later([&second_sent] {
        Sleep(1500);
        second_sent = true;
        system::_handle_console_event(CTRL_C_EVENT);
    });
    const system::Interrupt seen = system::wait_for_interrupt();
    const bool was_the_later_one = second_sent.load();
    later.join();
    return seen == system::Interrupt::ctrl_c && was_the_later_one ? 0 : 7;
}

// "close-event FILE": a console close handed to the handler while the main thread ends in order
// (500 ms, then it writes FILE); the process ends, as Windows ends it, the moment the handler
// returns. 0 when FILE was written by then.
int close_event(const std::wstring& file) {
    system::install_interrupt_handlers();
    const std::filesystem::path ended(file);
    std::thread closer([&ended] {
        system::_handle_console_event(CTRL_CLOSE_EVENT);
        ExitProcess(std::filesystem::exists(ended) ? 0 : 9);
    });
    if (system::wait_for_interrupt() != system::Interrupt::terminate) {
        ExitProcess(8);
    }
    Sleep(500);
    std::ofstream(ended) << "ended";
    system::orderly_exit_done();
    closer.join();  // ExitProcess ends it first
    return 10;
}

// "process-owner PID": 0 when process PID runs as this user in this session, else 20 + the
// Owner value.
int process_owner(const std::wstring& pid) {
    const system::Owner owner = system::process_owner(static_cast<DWORD>(std::stoul(pid)));
    return owner == system::Owner::self ? 0 : 20 + static_cast<int>(owner);
}

DWORD granted_foreground = 0;

// "send-endpoint NAME LISTENER": sends the activation message to this user's endpoint NAME; 0
// when sent after passing the foreground right to process LISTENER, which listens there.
int send_endpoint(const std::wstring& name, const std::wstring& listener) {
    using namespace std::chrono_literals;
    system::set_foreground_grant([](DWORD pid) -> BOOL {
        granted_foreground = pid;
        return TRUE;
    });
    if (!system::send_to_user_endpoint(base::narrow(name.c_str()), "OPEN_CONFIG", 5s)) {
        return 7;
    }
    return std::to_wstring(granted_foreground) == listener ? 0 : 8;
}

}  // namespace

int run_child_role() {
    const auto args = wide_args();
    const std::wstring role = args.size() > 2 ? args[2] : L"";
    if (role == L"lock" && args.size() > 3) {
        return hold_lock(args[3]);
    }
    if (role == L"register") {
        return register_startup();
    }
    if (role == L"console") {
        return console_code_page();
    }
    if (role == L"utf8-then" && args.size() > 3) {
        return utf8_then(args[3]);
    }
    if (role == L"console-handback" && args.size() > 3) {
        return console_handback(args[3]);
    }
    if (role == L"ctrl-c") {
        return ctrl_c();
    }
    if (role == L"ctrl-c-twice") {
        return ctrl_c_twice();
    }
    if (role == L"close-event" && args.size() > 3) {
        return close_event(args[3]);
    }
    if (role == L"process-owner" && args.size() > 3) {
        return process_owner(args[3]);
    }
    if (role == L"send-endpoint" && args.size() > 4) {
        return send_endpoint(args[3], args[4]);
    }
    return 2;
}

}  // namespace agent::wintest
