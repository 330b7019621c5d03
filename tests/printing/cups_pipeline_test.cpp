// The print pipeline in real time against a private CUPS scheduler and the printer emulator.
#include "printing/printer_service.h"
#include "printing/spooler_cups.h"
#include "support/cups_queues.h"
#include "support/log_capture.h"
#include "support/printer_emulator.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace agent::printing {
namespace {

using namespace std::chrono_literals;
using test::scaled;

constexpr const char* TEST_FAILED =
    "A impressora não processou o teste.\nVerifique se está ligada, conectada e com papel.";

class CupsPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        queues = new test::CupsQueues();
        scheduler = &queues->scheduler;
        emulator = &queues->emulator;
        queues->add_unreachable("desligada");
    }
    static void TearDownTestSuite() { delete queues; }
    static inline test::CupsQueues* queues = nullptr;
    static inline test::CupsScheduler* scheduler = nullptr;
    static inline test::PrinterEmulator* emulator = nullptr;

    test::TempDir settings;
    test::ScopedEnv appdata{"APPDATA", settings.path().c_str()};
    PrinterService service{make_cups_spooler(scheduler->server()), std::make_shared<SystemClock>()};
};

TEST_F(CupsPipeline, GoodTicketReachesThePrinter) {
    const std::size_t before = emulator->received().size();
    EXPECT_EQ(service.print_ticket("recibo", test_ticket()),
              Outcome::success("Ticket impresso com sucesso"));
    ASSERT_TRUE(emulator->wait_for(before + 1, scaled(10s)));
    EXPECT_NE(emulator->received().back().find("C\xa2"
                                               "digo: T001"),
              std::string::npos);
    EXPECT_EQ(service.test_print("recibo"),
              Outcome::success("Impressão de teste realizada com sucesso!"));
}

TEST_F(CupsPipeline, DisabledQueueIsNotAvailable) {
    EXPECT_EQ(service.print_ticket("pausada", test_ticket()),
              Outcome::failure("Impressora não disponível: impressora em pausa"));
    EXPECT_EQ(service.test_print("pausada"),
              Outcome::failure("Impressora não disponível: impressora em pausa"));
    EXPECT_TRUE(service._all_job_ids("pausada").empty());
}

TEST_F(CupsPipeline, DeviceThatRefusesConnectionsTimesOutAndLeavesTheQueueEmpty) {
    test::LogCapture logs;
    EXPECT_EQ(
        service.print_ticket("desligada", test_ticket()),
        Outcome::failure("Impressora não processou o job. Verifique se está ligada e conectada."));
    EXPECT_TRUE(service._all_job_ids("desligada").empty());
    EXPECT_EQ(logs.count("falhou (desligada): timeout"), 1u) << logs.joined();
    EXPECT_EQ(service.test_print("desligada"), Outcome::failure(TEST_FAILED));
    EXPECT_TRUE(service._all_job_ids("desligada").empty());
}

}  // namespace
}  // namespace agent::printing
