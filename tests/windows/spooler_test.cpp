// The Windows spooler backend through Wine's printing, which hands jobs to the private CUPS
// scheduler that wine_driver started (CUPS_SERVER). The driver names the queues in the
// environment and checks afterwards that the raw document reached its printer emulator
// unchanged. Wine keeps no queue of its own for a CUPS printer and reports no printer state, so
// job states and printer states are proved by the Linux backend's tests only.
#include "spooler/spooler.h"

#include "raw_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace agent::wintest {
namespace {

using namespace spooler;

class WinSpooler : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv(RAW_PRINTER_ENV);
        if (name == nullptr || std::getenv("CUPS_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the CUPS scheduler that wine_driver starts";
        }
        printer = name;
        spooler = system_spooler();
        ASSERT_TRUE(spooler);
    }
    std::string printer;
    std::shared_ptr<Spooler> spooler;
};

TEST_F(WinSpooler, ListsTheSchedulersQueues) {
    const auto names = spooler->enum_printers();
    ASSERT_TRUE(names) << names.error();
    EXPECT_NE(std::find(names.value().begin(), names.value().end(), printer), names.value().end());
}

TEST_F(WinSpooler, QueueReadsReadyAndItsSnapshotCanBeTaken) {
    auto handle = PrinterHandle::open(*spooler, printer, Access::standard);
    ASSERT_TRUE(handle) << handle.error();
    auto info = spooler->get_printer(handle->id());
    ASSERT_TRUE(info) << info.error();
    constexpr std::uint32_t not_ready = PRINTER_STATUS_PAUSED | PRINTER_STATUS_OFFLINE |
                                        PRINTER_STATUS_ERROR | PRINTER_STATUS_NOT_AVAILABLE;
    EXPECT_EQ(info->status & not_ready, 0u);
    auto jobs = spooler->enum_jobs(handle->id());
    ASSERT_TRUE(jobs) << jobs.error();
    EXPECT_LE(jobs->size(), MAX_JOBS);
    EXPECT_TRUE(handle->close());
}

TEST_F(WinSpooler, UnknownPrinterIsAnErrorWithTheSystemsText) {
    const auto handle = spooler->open_printer("Impressora Que Não Existe", Access::standard);
    ASSERT_FALSE(handle);
    EXPECT_NE(handle.error().find("'OpenPrinter'"), std::string::npos) << handle.error();
}

TEST_F(WinSpooler, RawDocumentIsSubmitted) {
    auto handle = PrinterHandle::open(*spooler, printer, Access::standard);
    ASSERT_TRUE(handle) << handle.error();
    const HandleId h = handle->id();
    const auto job = spooler->start_doc(h, "ESCPOS Print", "RAW");
    ASSERT_TRUE(job) << job.error();
    EXPECT_NE(job.value(), 0u);
    ASSERT_TRUE(spooler->start_page(h));
    const auto written = spooler->write(h, raw_document());
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(spooler->end_page(h));
    const auto ended = spooler->end_doc(h);
    ASSERT_TRUE(ended) << ended.error();
    // wine_driver checks what reached the printer.
}

}  // namespace
}  // namespace agent::wintest
