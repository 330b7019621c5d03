// The raw submission against the scripted spooler: one raw document, and a failure after its
// start abandons it and closes the handle.
#include "spooler/raw_submission.h"

#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace agent::spooler {
namespace {

using test::FakeSpooler;
using test::LogCapture;
using test::VirtualClock;

// The clock is declared before the spooler because the spooler's initializer takes it, and members
// are built in declaration order.
class Spooling : public ::testing::Test {
protected:
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>(clock);
    LogCapture logs;

    // Runs after the test body on the failure path too, so a submission that returns false must
    // still have released its handle.
    void TearDown() override { EXPECT_EQ(spooler->open_handles(), 0u) << "a handle was left open"; }
};

TEST_F(Spooling, RawSubmissionIsOneRawDocument) {
    spooler->printer("P");
    // The explicit length keeps the NUL in the middle: built from the bare literal, the string
    // would end after two bytes instead of seven.
    const std::string bytes("\x1b@\x00\xffok\n", 7);
    EXPECT_TRUE(_send_escpos_raw(spooler.get(), "P", bytes));
    EXPECT_EQ(spooler->printer("P").documents, std::vector<std::string>{bytes});
    EXPECT_EQ(spooler->calls(),
              (std::vector<std::string>{"open P default", "start_doc ESCPOS Print RAW",
                                        "start_page", "write 7", "end_page", "end_doc", "close"}));
}

TEST_F(Spooling, RawSubmissionFailureAfterStartAbandonsTheDocument) {
    spooler->printer("P");
    // Fails by name, so open, start_doc and start_page succeed first and a document is already
    // under way.
    spooler->fail_operation("write");
    EXPECT_FALSE(_send_escpos_raw(spooler.get(), "P", "x"));
    const auto calls = spooler->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "end_doc"), 0);
    // The fake logs "abandon" before "close" for an unfinished document, so the close is still the
    // last entry.
    EXPECT_EQ(calls.back(), "close");
    EXPECT_EQ(logs.count("ERROR ticket_formatter: Erro ao enviar ESC/POS: falha simulada em write"),
              1u);
}

}  // namespace
}  // namespace agent::spooler
