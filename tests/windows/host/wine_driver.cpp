// Runs the Windows tests under Wine: a fresh Wine prefix in a temporary folder, quiet logging,
// no display, and a private CUPS scheduler with a raw queue to a printer emulator, which Wine's
// printing reaches through CUPS_SERVER. Afterwards checks what reached the emulator.
#include "support/cups_scheduler.h"
#include "support/printer_emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"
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

TEST(Wine, WindowsTestsPassAndTheRawDocumentReachesThePrinterUnchanged) {
    const std::string exe = windows_tests_exe();
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe << " missing: build the windows preset first";

    CupsScheduler cups;
    PrinterEmulator printer;
    cups.add_raw_queue("Recibo_Wine", printer.device_uri());

    TempDir prefix;
    const std::map<std::string, std::string> env{
        {"WINEPREFIX", prefix.path().string()},
        {"WINEDEBUG", "-all"},
        // No Mono or Gecko installer prompts while the prefix is created; no display at all.
        {"WINEDLLOVERRIDES", "mscoree,mshtml="},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"CUPS_SERVER", cups.server()},
        {wintest::RAW_PRINTER_ENV, "Recibo_Wine"},
    };
    std::vector<std::string> argv{"/usr/bin/wine", exe};
    if (const char* filter = std::getenv("WINDOWS_TESTS_FILTER"); filter != nullptr) {
        argv.push_back(std::string("--gtest_filter=") + filter);
    }
    std::optional<int> status;
    std::string out;
    {
        Process wine(argv, env);
        status = wine.wait(240s);
        out = wine.out() + wine.err();
    }
    // The Wine server of the prefix ends with it, before the prefix is removed.
    Process stop_server({"/usr/bin/wineserver", "-k"}, env);
    stop_server.wait(30s);

    std::cout << out;
    ASSERT_TRUE(status.has_value()) << "the Windows tests did not end within 240 s";
    EXPECT_EQ(*status, 0);
    if (std::getenv("WINDOWS_TESTS_FILTER") == nullptr) {
        ASSERT_TRUE(printer.wait_for(1, 30s)) << cups.error_log();
        EXPECT_EQ(printer.received().front(), wintest::raw_document());
    }
}

}  // namespace
}  // namespace agent::test
