// A purge of a queue while the scheduler behind Wine's printing is stopped (SIGSTOP), run by
// wine_program_tests, which starts the private CUPS scheduler and stops and continues it when
// this test asks: through files in a folder of the host named in the environment ("stop", then
// "stopped" written back; "continue", then "continued").
//
// Wine's printing lists no job of a CUPS queue (not even a document being written through it),
// refuses SetPrinter's pause, purge and resume (ERROR_INVALID_LEVEL) without a word to the
// scheduler, and shows no printer as paused: the purge finds an empty queue and pauses nothing.
// What can be shown is the agent's side around it: with a document under way and the scheduler
// stopped, the purge ends, ending and closing that document's handle end too (within the
// spooler calls' bound: they wait behind the hung call and run when the scheduler answers
// again), no call is left hanging, the marker names no printer, and both documents reach the
// printer once the scheduler answers. The host checks that the queue ends neither stopped nor
// holding a job.
#include "base/clock.h"
#include "printing/paused_marker.h"
#include "printing/printer_service.h"
#include "raw_document.h"
#include "spooler/bounded_spooler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <windows.h>

namespace agent::wintest {
namespace {

using namespace printing;
using namespace spooler;
using namespace std::chrono_literals;

// The document under way during the stop; wine_program_tests expects it at the printer too.
constexpr std::string_view UNDER_WAY = "\x1b@ticket escrito durante a parada\n";

// The host folder as Wine shows it: the whole host file system is drive Z:.
std::filesystem::path host_folder(const char* unix_path) {
    std::string path = std::string("Z:") + unix_path;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

// Writes `request` into the handshake folder and waits for the host's `answer`.
bool ask_host(const std::filesystem::path& folder, const char* request, const char* answer) {
    std::ofstream(folder / request) << "1";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(folder / answer)) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(PurgeWithTheSchedulerStopped, EndsClosesEveryHandleAndTheNextDocumentPrints) {
    const char* printer = std::getenv(STOPPED_PURGE_PRINTER_ENV);
    const char* handshake = std::getenv(STOPPED_PURGE_HANDSHAKE_ENV);
    if (printer == nullptr || handshake == nullptr) {
        GTEST_SKIP() << "needs the scheduler that wine_program_tests starts and stops";
    }
    const std::filesystem::path folder = host_folder(handshake);
    const std::filesystem::path marker = folder / PAUSED_MARKER_FILE_NAME;
    const std::shared_ptr<Spooler> spooler = system_spooler();
    ASSERT_TRUE(spooler);
    PrinterService service(spooler, std::make_shared<base::SystemClock>(), {}, {}, marker);

    // A document under way when the scheduler stops.
    auto writer = PrinterHandle::open(*spooler, printer, Access::standard);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(spooler->start_doc(writer->id(), "ESCPOS Print", "RAW"));
    ASSERT_TRUE(spooler->write(writer->id(), UNDER_WAY));

    ASSERT_TRUE(ask_host(folder, "stop", "stopped"));
    EXPECT_FALSE(service.purge_print_queue(printer)) << "Wine lists no job to purge";
    (void)spooler->end_doc(writer->id());  // may give up on a scheduler that does not answer
    (void)writer->close();
    EXPECT_TRUE(PausedMarker(marker).names().empty()) << "a purge left its printer named";
    ASSERT_TRUE(ask_host(folder, "continue", "continued"));

    {
        auto handle = PrinterHandle::open(*spooler, printer, Access::standard);
        ASSERT_TRUE(handle) << handle.error();
        const HandleId h = handle->id();
        ASSERT_TRUE(spooler->start_doc(h, "ESCPOS Print", "RAW"));
        ASSERT_TRUE(spooler->start_page(h));
        ASSERT_TRUE(spooler->write(h, raw_document()));
        ASSERT_TRUE(spooler->end_page(h));
        const auto ended = spooler->end_doc(h);
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_TRUE(handle->close());
    }
    // Every call the bound gave up on has ended: none holds a handle or a worker.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<BoundedState> state = bounded_state(*spooler);
    while (state && state->abandoned != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        state = bounded_state(*spooler);
    }
    ASSERT_TRUE(state);
    EXPECT_EQ(state->abandoned, 0u);
    EXPECT_TRUE(service._all_job_ids(printer).empty());
}

}  // namespace
}  // namespace agent::wintest
