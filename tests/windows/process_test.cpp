// The process-wide services: single-instance lock between two processes, the program path,
// Ctrl+C and the console.
#include "base/win32_text.h"
#include "orchestrator/single_instance.h"
#include "system/interrupt.h"
#include "system/program_path.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace agent::wintest {
namespace {

TEST(WinProcess, ProgramPathIsThisExecutable) {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    const std::filesystem::path exe = system::executable_path();
    EXPECT_EQ(exe.wstring(), std::wstring(buf, n));
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(exe));
}

TEST(WinSingleInstance, SecondProcessSeesTheLockHeldUntilReleased) {
    TempFolder dir(L"Usuário João\\Quorvel");
    const auto lock_path = dir.path() / L"printer_agent.lock";
    orchestrator::SingleInstanceLock lock(lock_path);
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(read_bytes(lock_path), std::to_string(GetCurrentProcessId()));

    EXPECT_EQ(run_child({L"lock", lock_path.wstring()}).exit_code, 3u) << "held by this process";

    lock.release();
    lock.release();  // a second release does nothing
    EXPECT_EQ(run_child({L"lock", lock_path.wstring()}).exit_code, 0u) << "free again";
    // The child held it and ended: the system dropped its lock, and the file kept its ID only.
    const std::string content = read_bytes(lock_path);
    EXPECT_FALSE(content.empty());
    EXPECT_EQ(content.find_first_not_of("0123456789"), std::string::npos) << content;
    EXPECT_TRUE(lock.acquire());
}

TEST(WinSingleInstance, LeftoverLockFileWithLongerContentIsTakenOver) {
    TempFolder dir;
    const auto lock_path = dir.path() / L"printer_agent.lock";
    std::ofstream(lock_path, std::ios::binary) << "123456789012345678";
    orchestrator::SingleInstanceLock lock(lock_path);
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(read_bytes(lock_path), std::to_string(GetCurrentProcessId()));
}

TEST(WinInterrupt, CtrlCOnTheConsoleReachesTheWait) {
    // 10 + Interrupt::ctrl_c
    EXPECT_EQ(run_child({L"ctrl-c"}, /*new_console=*/true).exit_code, 10u);
}

// Under Wine one key press typed in a terminal arrives twice; only a later Ctrl+C is a second
// request (which ends the agent at once).
TEST(WinInterrupt, OneKeyPressDeliveredTwiceIsOneRequest) {
    EXPECT_EQ(run_child({L"ctrl-c-twice"}).exit_code, 0u);
}

TEST(WinInterrupt, CancelEndsTheWaitWithoutAnInterrupt) {
    system::install_interrupt_handlers();
    std::thread canceller([] {
        Sleep(50);
        system::cancel_interrupt_wait();
    });
    EXPECT_EQ(system::wait_for_interrupt(), system::Interrupt::cancelled);
    canceller.join();
}

// A console being closed: Windows ends the process once the handler returns, so the handler
// returns only after the orderly exit has run.
TEST(WinInterrupt, ACloseOfTheConsoleWaitsForTheOrderlyExit) {
    TempFolder folder{L"close-event"};
    EXPECT_EQ(run_child({L"close-event", (folder.path() / L"ended").wstring()}).exit_code, 0u);
}

// Wine without a display gives a new console no code page at all: the console tests then skip,
// unless the driver that runs them on a display says a console must be there.
void skip_without_console(DWORD code) {
    if (code == 5 && std::getenv("WINDOWS_TESTS_NEED_CONSOLE") == nullptr) {
        GTEST_SKIP() << "this Wine gave the child no console";
    }
}

TEST(WinConsole, TakesTheAgentsUtf8Text) {
    const DWORD code = run_child({L"console"}, /*new_console=*/true).exit_code;
    skip_without_console(code);
    EXPECT_EQ(code, 0u);
}

// The console belongs to the shell that started the agent: however the agent ends, the shell
// gets its own code page back.
TEST(WinConsole, TheShellGetsItsCodePageBackOnEveryWayOut) {
    for (const wchar_t* way : {L"return", L"exit-now"}) {
        const DWORD code = run_child({L"console-handback", way}, /*new_console=*/true).exit_code;
        skip_without_console(code);
        EXPECT_EQ(code, 0u) << base::narrow(way) << " (9: left at UTF-8)";
    }
}

}  // namespace
}  // namespace agent::wintest
