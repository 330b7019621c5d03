// A failed test prints the logs of the real servers it ran, and a passing one prints none: the
// tests run this program again on its own planted tests (disabled in a normal run), one that
// passes and one that fails, each with a scheduler and a WebSocket peer of its own, both printing
// to a printer emulator that outlives them (made in SetUpTestSuite).
#include "support/cups_scheduler.h"
#include "support/peer_server.h"
#include "support/printer_emulator.h"
#include "support/process.h"

#include <gtest/gtest.h>

namespace agent::test {
namespace {

using namespace std::chrono_literals;

class Planted : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared = new PrinterEmulator(); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    // A ticket printed through the scheduler to the suite's printer, with the peer running.
    void print_a_ticket() {
        const std::size_t before = shared->received().size();
        cups.add_raw_queue("planted", shared->device_uri());
        cups.submit_with_lp("planted", "\x1b@bilhete plantado\n");
        ASSERT_TRUE(shared->wait_for(before + 1, scaled(30s)));
    }

    static inline PrinterEmulator* shared = nullptr;
    CupsScheduler cups;
    PeerServer peer{"ok"};
};

TEST_F(Planted, DISABLED_Passes) {
    print_a_ticket();
}

TEST_F(Planted, DISABLED_Fails) {
    print_a_ticket();
    ADD_FAILURE() << "planted failure";
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ServerLog, AFailedTestPrintsItsServersLogsAndAPassingOneNone) {
    Process planted({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                     "--gtest_filter=Planted.DISABLED_Passes:Planted.DISABLED_Fails"},
                    {});
    ASSERT_EQ(planted.wait(scaled(120s)), 1) << planted.out() << planted.err();
    const std::string& err = planted.err();
    // Once each: for the failed test only.
    EXPECT_EQ(count(err, "----- the private CUPS scheduler's error log -----"), 1u) << err;
    EXPECT_EQ(count(err, "----- the WebSocket peer's output"), 1u) << err;
    // The suite's printer emulator outlives the test: it prints at the failed test's end.
    EXPECT_EQ(count(err, "----- the printer emulator's received bytes"), 1u) << err;
    // The logs' own contents: the scheduler's job, the peer's start, the ticket's bytes.
    EXPECT_NE(err.find("[Job 1]"), std::string::npos) << err;
    EXPECT_NE(err.find(R"("event":"listening")"), std::string::npos) << err;
    EXPECT_NE(err.find("connection 1: 19 bytes: 1b 40 62 69"), std::string::npos) << err;
}

}  // namespace
}  // namespace agent::test
