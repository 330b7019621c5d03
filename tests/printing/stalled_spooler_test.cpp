// A spooler that stops answering in the middle of a print or a purge, behind the calls' bound
// that the Windows backend uses (bounded_spooler.h), and the marker that carries a paused
// printer across processes. Whatever call hangs, once the spooler answers again the printer is
// running, every handle is closed and the next print succeeds.
#include "support/stalled_spooler.h"

#include "printing/paused_marker.h"
#include "printing/printer_service.h"
#include "spooler/bounded_spooler.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace agent::printing {

using namespace escpos;
using namespace spooler;
namespace {

using namespace std::chrono_literals;
using test::FakeJob;
using test::FakeSpooler;
using test::job;
using test::LogCapture;
using test::StalledSpooler;
using test::TempDir;
using test::VirtualClock;

constexpr const char* PRINTER = "Recepção";

struct Rig {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeSpooler> fake = std::make_shared<FakeSpooler>(clock);
    std::shared_ptr<StalledSpooler> stalled = std::make_shared<StalledSpooler>(fake);
    TempDir settings;
    std::filesystem::path marker = settings / PAUSED_MARKER_FILE_NAME;
    std::shared_ptr<Spooler> bounded =
        make_bounded_spooler(stalled, 100ms, 6, [](const char* function) {
            return SpoolerError{std::string(function) + ": sem resposta"};
        });

    Rig() {
        auto& printer = fake->printer(PRINTER);
        // Two tickets left over from earlier jobs: every print begins with a purge.
        printer.jobs = {job(7, JOB_STATUS_ERROR), job(8, 0)};
        printer.submitted_job = job(0, JOB_STATUS_PRINTING, 1.0);
    }

    PrinterService service() const { return service_over(bounded, marker); }
    // Straight on the stalled spooler: a hung call hangs its caller.
    PrinterService unbounded_service() const { return service_over(stalled, marker); }
    PrinterService service_over(std::shared_ptr<Spooler> spooler,
                                const std::filesystem::path& file) const {
        return PrinterService(
            std::move(spooler), clock, [] { return std::string("default"); }, {}, file);
    }

    void wait_until_settled() const {
        while (bounded_state(*bounded)->abandoned != 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
};

struct StallCase {
    const char* name;
    std::function<void(StalledSpooler&)> stall;
    // What runs into the stall: a purge alone (a test print's leading purge), else a print.
    bool purge = false;
    // A slow printer enumeration runs beside the print (three refreshes of the list).
    bool enumerating = false;
};

void PrintTo(const StallCase& row, std::ostream* os) {
    *os << row.name;
}

class Stall : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stall, ThePrinterIsResumedEveryHandleClosedAndTheNextPrintSucceeds) {
    const auto& row = GetParam();
    Rig rig;
    row.stall(*rig.stalled);
    const PrinterService service = rig.service();
    std::vector<std::thread> refreshes;
    if (row.enumerating) {
        for (int i = 0; i < 3; ++i) {
            refreshes.emplace_back([&] { service.list_printers(); });
        }
        rig.stalled->wait_stalled();
    }

    const base::Outcome first =
        row.purge ? base::Outcome::success() : service.print_ticket(PRINTER, test_ticket());
    if (row.purge) {
        service.purge_print_queue(PRINTER);
    }
    if (row.enumerating) {
        // Nothing of the print waits behind the enumeration.
        EXPECT_EQ(first, base::Outcome::success("Ticket impresso com sucesso"));
    }
    rig.stalled->answer_again();
    for (auto& refresh : refreshes) {
        refresh.join();
    }
    rig.wait_until_settled();

    EXPECT_EQ(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u)
        << ::testing::PrintToString(rig.fake->calls());
    EXPECT_EQ(rig.fake->open_handles(), 0u) << ::testing::PrintToString(rig.fake->calls());
    EXPECT_EQ(service.print_ticket(PRINTER, test_ticket()),
              base::Outcome::success("Ticket impresso com sucesso"));
    EXPECT_TRUE(PausedMarker(rig.marker).names().empty());
    rig.wait_until_settled();
    EXPECT_EQ(rig.fake->open_handles(), 0u);
    EXPECT_LE(bounded_state(*rig.bounded)->threads, 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stall,
    ::testing::Values(
        StallCase{"pause", [](StalledSpooler& s) { s.stall("set_printer pause"); }, true},
        StallCase{"first_cancel", [](StalledSpooler& s) { s.stall("set_job cancel"); }, true},
        StallCase{"purge", [](StalledSpooler& s) { s.stall("set_printer purge"); }, true},
        // The spooler answers the resume at last, with an error: it is sent again.
        StallCase{"resume", [](StalledSpooler& s) { s.stall("set_printer resume", 1, true); },
                  true},
        StallCase{"end_doc", [](StalledSpooler& s) { s.stall("end_doc"); }},
        // The purge's own handle, closed after the resume.
        StallCase{"close", [](StalledSpooler& s) { s.stall("close of the purge"); }, true},
        StallCase{"slow_enumeration_beside_a_print",
                  [](StalledSpooler& s) { s.stall("enum_printers", 0); }, false, true}),
    [](const ::testing::TestParamInfo<StallCase>& row) { return std::string(row.param.name); });

// The marker names the printer before it is paused and loses it once the resume is confirmed.
TEST(PausedMarkerFile, NamesThePrinterFromBeforeThePauseToTheConfirmedResume) {
    Rig rig;
    std::vector<std::string> during_pause;
    rig.stalled->on_pause = [&] { during_pause = PausedMarker(rig.marker).names(); };
    const PrinterService service = rig.service();
    EXPECT_TRUE(service.purge_print_queue(PRINTER));
    EXPECT_EQ(during_pause, std::vector<std::string>{PRINTER});
    EXPECT_TRUE(PausedMarker(rig.marker).names().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.marker));
}

// The spooler refuses every resume (it does not answer): the printer stays paused and named;
// a new process (a new service over the same settings folder) resumes it at its start.
TEST(PausedMarkerFile, APrinterLeftPausedIsResumedByTheNextStart) {
    Rig rig;
    LogCapture logs;
    {
        const PrinterService crashed = rig.service();
        rig.stalled->refuse("set_printer resume");
        crashed.purge_print_queue(PRINTER);
        EXPECT_EQ(rig.fake->count("set_printer resume"), 0u);
        EXPECT_EQ(logs.count("será retomada quando o spooler responder"), 1u) << logs.joined();
    }
    EXPECT_NE(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u);
    EXPECT_EQ(PausedMarker(rig.marker).names(), std::vector<std::string>{PRINTER});

    rig.stalled->answer_again();
    const PrinterService next = rig.service();
    EXPECT_TRUE(next.heal_paused_printers());
    EXPECT_EQ(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u);
    EXPECT_TRUE(PausedMarker(rig.marker).names().empty());
    EXPECT_EQ(logs.count("Impressora retomada: estava em pausa por uma limpeza de fila "
                         "interrompida (Recepção)"),
              1u)
        << logs.joined();
    EXPECT_EQ(rig.fake->open_handles(), 0u);
}

// In the same process: once the spooler answers again, the next readiness check resumes the
// printer, and the print goes through instead of failing as paused; the way out resumes it too.
TEST(PausedMarkerFile, TheReadinessCheckAndTheWayOutResumeAPrinterLeftPaused) {
    for (const bool at_exit : {false, true}) {
        Rig rig;
        const PrinterService service = rig.service();
        rig.stalled->refuse("set_printer resume");
        service.purge_print_queue(PRINTER);
        ASSERT_NE(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u);
        // Still not answering: the readiness check tells the truth.
        EXPECT_EQ(service._check_printer_status(PRINTER),
                  base::Outcome::failure("impressora em pausa"));
        rig.stalled->answer_again();
        if (at_exit) {
            service.resume_paused_printers();
        } else {
            EXPECT_EQ(service.print_ticket(PRINTER, test_ticket()),
                      base::Outcome::success("Ticket impresso com sucesso"));
        }
        EXPECT_EQ(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u) << at_exit;
        EXPECT_TRUE(PausedMarker(rig.marker).names().empty()) << at_exit;
        rig.wait_until_settled();
        EXPECT_EQ(rig.fake->open_handles(), 0u);
    }
}

// A printer that is no longer paused (someone resumed it by hand) only leaves the marker; one
// under a purge of this process is left to that purge.
TEST(PausedMarkerFile, HealingLeavesARunningPrinterAloneAndSkipsOneUnderAPurge) {
    Rig rig;
    PausedMarker(rig.marker).add(PRINTER);
    LogCapture logs;
    const PrinterService service = rig.service();
    EXPECT_TRUE(service.heal_paused_printers());
    EXPECT_EQ(rig.fake->count("set_printer resume"), 0u);
    EXPECT_TRUE(PausedMarker(rig.marker).names().empty());
    EXPECT_EQ(logs.count("Impressora retomada"), 0u);

    // During the purge's pause, a heal from another thread must not resume the printer.
    rig.stalled->on_pause = [&] { std::thread([&] { service.heal_paused_printers(); }).join(); };
    EXPECT_TRUE(service.purge_print_queue(PRINTER));
    const auto calls = rig.fake->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_printer resume"), 1);
}

// Another process of the user (a second service over the same settings folder: the diagnosis,
// the calibration) heals, checks the printer and exits while this one's purge has the printer
// paused: none of them resumes it halfway through, and the marker keeps its name until the purge
// itself resumes the printer.
TEST(PausedMarkerFile, AnotherProcessLeavesAPurgeUnderWayAlone) {
    Rig rig;
    LogCapture logs;
    const PrinterService purging = rig.unbounded_service();
    const PrinterService other = rig.unbounded_service();
    rig.stalled->stall("set_job cancel");
    bool purged = false;
    std::thread purge([&] { purged = purging.purge_print_queue(PRINTER); });
    rig.stalled->wait_stalled();
    ASSERT_NE(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u);
    other.heal_paused_printers();
    EXPECT_EQ(other._check_printer_status(PRINTER), base::Outcome::failure("impressora em pausa"));
    other.resume_paused_printers();
    EXPECT_NE(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u)
        << "resumed halfway through the purge";
    EXPECT_EQ(PausedMarker(rig.marker).names(), std::vector<std::string>{PRINTER});
    rig.stalled->answer_again();
    purge.join();
    EXPECT_TRUE(purged);
    EXPECT_EQ(rig.fake->count("set_printer resume"), 1u) << logs.joined();
    EXPECT_EQ(logs.count("Impressora retomada"), 0u) << logs.joined();
    EXPECT_TRUE(PausedMarker(rig.marker).names().empty());
    EXPECT_EQ(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u);
}

// Two processes write the marker at once, each adding and taking out its own printer: neither
// loses the other's name, nor finds its own missing right after adding it.
TEST(PausedMarkerFile, TwoWritersKeepEachOthersNames) {
    TempDir settings;
    const std::filesystem::path file = settings / PAUSED_MARKER_FILE_NAME;
    std::atomic<int> lost{0};
    const auto writer = [&](const std::string& printer) {
        PausedMarker marker(file);
        for (int i = 0; i < 200; ++i) {
            if (!marker.add(printer)) {
                ++lost;
            }
            const auto names = marker.names();
            if (std::find(names.begin(), names.end(), printer) == names.end()) {
                ++lost;
            }
            marker.remove(printer);
        }
        marker.add(printer);
    };
    std::thread a(writer, "A");
    std::thread b(writer, "B");
    a.join();
    b.join();
    EXPECT_EQ(lost.load(), 0);
    auto names = PausedMarker(file).names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    for (const auto& entry : std::filesystem::directory_iterator(settings.path())) {
        EXPECT_EQ(entry.path().extension(), entry.path() == file ? ".txt" : ".lock")
            << "a temporary file was left: " << entry.path();
    }
}

// A test print of another process (the diagnosis) while the agent's ticket is in the queue: it
// waits for the ticket's turn, with the line the turns log, instead of purging the ticket out of
// the queue (which the agent's watch would then read as printed); then both print.
TEST(PrinterTurnsAcrossProcesses, ATestPrintWaitsForAnotherProcesssTicket) {
    Rig rig;
    LogCapture logs;
    const PrinterService agent = rig.unbounded_service();
    const PrinterService diagnosis = rig.unbounded_service();
    std::mutex mutex;
    std::condition_variable changed;
    bool submitted = false;
    bool go_on = false;
    rig.stalled->on_submitted = [&] {
        std::unique_lock lock(mutex);
        if (submitted) {
            return;  // the test print's own document
        }
        submitted = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go_on; });
    };
    base::Outcome ticket;
    std::thread printing([&] { ticket = agent.print_ticket(PRINTER, test_ticket()); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return submitted; });
    }
    const std::size_t cancels = rig.fake->count("set_job");
    base::Outcome test;
    std::thread testing([&] { test = diagnosis.test_print(PRINTER); });
    for (int i = 0; i < 200 && logs.count("Aguardando a impressora") == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logs.count("INFO printer_service: Aguardando a impressora Recepção: outra impressão "
                         "em andamento"),
              1u)
        << logs.joined();
    EXPECT_EQ(rig.fake->count("set_job"), cancels) << "the test print purged the agent's ticket";
    {
        std::lock_guard lock(mutex);
        go_on = true;
    }
    changed.notify_all();
    printing.join();
    testing.join();
    EXPECT_EQ(ticket, base::Outcome::success("Ticket impresso com sucesso"));
    EXPECT_TRUE(test.ok) << test.message;
    EXPECT_EQ(rig.fake->printer(PRINTER).documents.size(), 2u);
}

// A marker that cannot be written: the purge cancels the jobs without pausing the printer, since
// nothing would then carry that pause to a later heal if the process ended before its resume.
TEST(PausedMarkerFile, APurgeThatCannotRecordItsPauseLeavesThePrinterRunning) {
    Rig rig;
    const std::filesystem::path not_a_folder = rig.settings / "arquivo";
    std::ofstream(not_a_folder) << "x";
    LogCapture logs;
    const PrinterService service =
        rig.service_over(rig.bounded, not_a_folder / PAUSED_MARKER_FILE_NAME);
    EXPECT_TRUE(service.purge_print_queue(PRINTER));
    EXPECT_EQ(rig.fake->count("set_printer pause"), 0u)
        << ::testing::PrintToString(rig.fake->calls());
    EXPECT_EQ(rig.fake->count("set_job"), 4u);
    EXPECT_EQ(logs.count("Não foi possível registrar a pausa da impressora"), 1u) << logs.joined();
}

// The spooler's bound gives up on the purge's pause, and the pause reaches the spooler later. The
// way out (during the purge) and the heal (after it) must not take the printer out of the marker
// before a resume has run behind that pause: through another handle, a resume runs first and the
// late pause then leaves the printer paused with no record.
TEST(PausedMarkerFile, APauseThatLandsLateKeepsItsEntryUntilAResumeRanBehindIt) {
    for (const bool at_exit : {true, false}) {
        Rig rig;
        rig.stalled->stall("set_printer pause");
        const PrinterService service = rig.service();
        std::thread purge([&] { service.purge_print_queue(PRINTER); });
        if (at_exit) {
            while (!rig.stalled->stalled()) {
                std::this_thread::sleep_for(1ms);
            }
            service.resume_paused_printers();
        } else {
            purge.join();
            EXPECT_FALSE(service.heal_paused_printers());
        }
        EXPECT_EQ(PausedMarker(rig.marker).names(), std::vector<std::string>{PRINTER}) << at_exit;
        rig.stalled->answer_again();  // the pause reaches the spooler now
        if (at_exit) {
            purge.join();
        }
        rig.wait_until_settled();
        EXPECT_EQ(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u)
            << at_exit << ::testing::PrintToString(rig.fake->calls());
        EXPECT_TRUE(service.heal_paused_printers()) << at_exit;
        EXPECT_TRUE(PausedMarker(rig.marker).names().empty()) << at_exit;
        rig.wait_until_settled();
        EXPECT_EQ(rig.fake->open_handles(), 0u) << at_exit;
    }
}

// A purge of this process ended without its resume confirmed; another process of the user now
// purges the printer (its own pause, its own resume to come). This process's way out leaves the
// printer to that run instead of resuming it halfway through.
TEST(PausedMarkerFile, TheWayOutLeavesAnUnconfirmedResumeToAnotherProcesssPurge) {
    Rig rig;
    LogCapture logs;
    const PrinterService agent = rig.unbounded_service();
    const PrinterService diagnosis = rig.unbounded_service();
    rig.stalled->refuse("set_printer resume");
    agent.purge_print_queue(PRINTER);
    ASSERT_EQ(PausedMarker(rig.marker).names(), std::vector<std::string>{PRINTER});
    rig.stalled->answer_again();
    rig.fake->printer(PRINTER).jobs = {job(9, JOB_STATUS_ERROR)};
    rig.stalled->stall("set_job cancel");
    bool purged = false;
    std::thread purge([&] { purged = diagnosis.purge_print_queue(PRINTER); });
    rig.stalled->wait_stalled();
    agent.resume_paused_printers();
    EXPECT_NE(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u)
        << "resumed halfway through the other process's purge";
    rig.stalled->answer_again();
    purge.join();
    EXPECT_TRUE(purged);
    EXPECT_EQ(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u);
    EXPECT_TRUE(PausedMarker(rig.marker).names().empty()) << logs.joined();
}

// A printer removed or renamed since a purge left it named: the heal drops its entry once, with
// one line, instead of trying to open it at every readiness check.
TEST(PausedMarkerFile, APrinterTheSpoolerNoLongerListsIsDropped) {
    Rig rig;
    PausedMarker(rig.marker).add("Removida");
    LogCapture logs;
    const PrinterService service = rig.service();
    EXPECT_TRUE(service.heal_paused_printers());
    EXPECT_TRUE(PausedMarker(rig.marker).names().empty());
    EXPECT_EQ(logs.count("INFO printer_service: Impressora Removida não existe mais no spooler: "
                         "retirada da lista de impressoras a retomar"),
              1u)
        << logs.joined();
    const std::size_t opens = rig.fake->count("open Removida admin");
    EXPECT_TRUE(service.heal_paused_printers());
    EXPECT_EQ(rig.fake->count("open Removida admin"), opens);
}

// A purge that begins once the way out has begun (a job still running during the exit) neither
// pauses the printer nor names it in the marker: a name there with no pause of this agent's behind
// it would have a later heal resume a pause that someone else made.
TEST(PausedMarkerFile, APurgeDuringTheWayOutNamesNothing) {
    Rig rig;
    const PrinterService service = rig.service();
    service.resume_paused_printers();
    EXPECT_TRUE(service.purge_print_queue(PRINTER));
    EXPECT_EQ(rig.fake->count("set_printer pause"), 0u);
    EXPECT_TRUE(PausedMarker(rig.marker).names().empty());
    // A person pauses the printer; the next start's heal leaves that pause alone.
    rig.fake->printer(PRINTER).status |= PRINTER_STATUS_PAUSED;
    EXPECT_TRUE(rig.service().heal_paused_printers());
    EXPECT_NE(rig.fake->printer(PRINTER).status & PRINTER_STATUS_PAUSED, 0u)
        << "a pause that this agent did not make was undone";
}

// A marker that is there but cannot be read (here a link that loops back on itself) is not an
// empty one: the purge does not write it anew with its own name alone, which would lose the names
// that other processes left there, and so does not pause the printer either.
TEST(PausedMarkerFile, AMarkerThatCannotBeReadIsNotTakenAsEmpty) {
    Rig rig;
    std::filesystem::create_symlink(rig.marker.filename(), rig.marker);
    LogCapture logs;
    const PrinterService service = rig.service();
    EXPECT_TRUE(service.purge_print_queue(PRINTER));
    EXPECT_EQ(rig.fake->count("set_printer pause"), 0u);
    EXPECT_EQ(rig.fake->count("set_job"), 4u);
    EXPECT_TRUE(std::filesystem::is_symlink(rig.marker)) << "the marker was written anew";
    EXPECT_EQ(logs.count("Não foi possível registrar a pausa da impressora"), 1u) << logs.joined();
}

// Another process holds the printer and never lets go (a `--diagnose --print-test` stopped with
// Ctrl+Z): a ticket, a test print and a calibration print of this process wait for it a bounded
// time, then fail with a message that says why, without touching the queue.
TEST(PrinterTurnsAcrossProcesses, AHolderThatNeverLetsGoCostsABoundedWait) {
    Rig rig;
    LogCapture logs;
    PrinterTurns stopped(rig.settings.path());
    std::optional<PrinterTurns::Turn> held = stopped.take(PRINTER, {});
    ASSERT_TRUE(held);
    PrinterService agent = rig.service();
    agent.set_turn_wait(200ms);
    const struct {
        const char* name;
        std::function<base::Outcome()> run;
    } runs[] = {
        {"ticket", [&] { return agent.print_ticket(PRINTER, test_ticket()); }},
        {"test print", [&] { return agent.test_print(PRINTER); }},
        {"calibration", [&] { return agent.print_calibration(PRINTER); }},
    };
    for (const auto& run : runs) {
        std::promise<base::Outcome> result;
        std::future<base::Outcome> ended = result.get_future();
        std::thread printing([&] { result.set_value(run.run()); });
        const bool bounded = ended.wait_for(test::scaled(10s)) == std::future_status::ready;
        EXPECT_TRUE(bounded) << run.name << " waited for the other process without end";
        if (!bounded) {
            held.reset();  // so that the run ends
        }
        printing.join();
        EXPECT_EQ(ended.get(), base::Outcome::failure(std::string(PRINTER_BUSY))) << run.name;
    }
    EXPECT_EQ(rig.fake->count("set_job"), 0u);
    EXPECT_TRUE(rig.fake->printer(PRINTER).documents.empty());
    EXPECT_EQ(logs.count("INFO printer_service: Aguardando a impressora Recepção: outra impressão "
                         "em andamento"),
              3u)
        << logs.joined();
    held.reset();
    EXPECT_EQ(agent.print_ticket(PRINTER, test_ticket()),
              base::Outcome::success("Ticket impresso com sucesso"));
}

}  // namespace
}  // namespace agent::printing
