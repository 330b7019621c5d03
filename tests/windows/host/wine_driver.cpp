// Runs the Windows tests under Wine: a fresh Wine prefix in a temporary folder, quiet logging,
// no display (but for the console tests, which need one), and a private CUPS scheduler with a raw
// queue to a printer emulator, which Wine's printing reaches through CUPS_SERVER. Afterwards checks
// what reached the emulator.
#include "support/cups_scheduler.h"
#include "support/printer_emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "windows/raw_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace agent::test {
namespace {

using namespace std::chrono_literals;

std::string windows_tests_exe() {
    const char* env = std::getenv("WINDOWS_TESTS_EXE");
    return env != nullptr && *env != '\0' ? env : WINDOWS_TESTS_EXE;
}

struct WineRun {
    std::optional<int> status;
    std::string out;
};

// Runs windows_tests.exe with `filter` in a fresh prefix; `display` empty for none.
WineRun run_windows_tests(const std::string& filter, const std::string& display,
                          std::map<std::string, std::string> env) {
    TempDir prefix;
    env.insert({
        {"WINEPREFIX", prefix.path().string()},
        {"WINEDEBUG", "-all"},
        // No Mono or Gecko installer prompts while the prefix is created.
        {"WINEDLLOVERRIDES", "mscoree,mshtml="},
        {"DISPLAY", display},
        {"WAYLAND_DISPLAY", ""},
    });
    std::vector<std::string> argv{"/usr/bin/wine", windows_tests_exe()};
    if (!filter.empty()) {
        argv.push_back("--gtest_filter=" + filter);
    }
    WineRun run;
    {
        Process wine(argv, env);
        run.status = wine.wait(240s);
        run.out = wine.out() + wine.err();
    }
    // The Wine server of the prefix ends with it, before the prefix is removed.
    Process stop_server({"/usr/bin/wineserver", "-k"}, env);
    stop_server.wait(30s);
    return run;
}

const char* filter_env() {
    return std::getenv("WINDOWS_TESTS_FILTER");
}

TEST(Wine, WindowsTestsPassAndTheRawDocumentReachesThePrinterUnchanged) {
    ASSERT_TRUE(std::filesystem::exists(windows_tests_exe()))
        << windows_tests_exe() << " missing: build the windows preset first";

    CupsScheduler cups;
    PrinterEmulator printer;
    cups.add_raw_queue("Recibo_Wine", printer.device_uri());

    // Without a display; the console tests run on one, below.
    const std::string filter = filter_env() != nullptr ? filter_env() : "-WinConsole.*";
    const WineRun run = run_windows_tests(filter, "",
                                          {
                                              {"CUPS_SERVER", cups.server()},
                                              {wintest::RAW_PRINTER_ENV, "Recibo_Wine"},
                                          });
    std::cout << run.out;
    ASSERT_TRUE(run.status.has_value()) << "the Windows tests did not end within 240 s";
    EXPECT_EQ(*run.status, 0);
    if (filter_env() == nullptr) {
        ASSERT_TRUE(printer.wait_for(1, 30s)) << cups.error_log();
        EXPECT_EQ(printer.received().front(), wintest::raw_document());
    }
}

// Wine gives a new console a code page only when it can open the console's window, so the
// console tests run on an X display, where a missing console is a failure, not a skip.
TEST(Wine, ConsoleTestsPassOnADisplay) {
    if (filter_env() != nullptr) {
        GTEST_SKIP() << "WINDOWS_TESTS_FILTER chose the tests";
    }
    XServer x;
    const WineRun run =
        run_windows_tests("WinConsole.*", x.display(), {{"WINDOWS_TESTS_NEED_CONSOLE", "1"}});
    std::cout << run.out;
    ASSERT_TRUE(run.status.has_value()) << "the console tests did not end within 240 s";
    EXPECT_EQ(*run.status, 0);
}

}  // namespace
}  // namespace agent::test
