/*
 * Drives the printer service against a fake spooler and a virtual clock, so that purges, job
 * watches and readiness checks run with no printer and no real waiting. Fixture tests put printers
 * and jobs into the fake, call the service, then compare its answer, the virtual seconds spent,
 * and the spooler calls or log lines left behind. Service and fake share one clock, so a wait
 * inside the service also moves the fake's job timelines forward. After each fixture test the fake
 * must have no open handle. The last test passes a null spooler instead and checks the answers
 * given without one.
 */
#include "printing/printer_service.h"

#include "spooler/raw_submission.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

namespace agent::printing {

using namespace escpos;
using namespace spooler;
namespace {

using test::FakeJob;
using test::FakeSpooler;
using test::job;
using test::LogCapture;
using test::VirtualClock;

// Debug lines are part of what these operations promise; let them through for the test.
class DebugLevel {
public:
    // Has to run before the operation under test: at info level the debug lines would be dropped,
    // and the tests that count them would find none.
    DebugLevel() {
        for (auto name : {base::PRINTER_SERVICE_LOGGER, base::TICKET_FORMATTER_LOGGER}) {
            base::logger(name)->set_level(spdlog::level::debug);
        }
    }
    // The loggers are looked up by name and outlive this object. Left at debug, they would let
    // extra lines into later tests that compare the whole log.
    ~DebugLevel() {
        for (auto name : {base::PRINTER_SERVICE_LOGGER, base::TICKET_FORMATTER_LOGGER}) {
            base::logger(name)->set_level(spdlog::level::info);
        }
    }
};

// GoogleTest builds a new fixture for each test, so the clock starts at zero and no job or
// recorded call carries over.
class Spooling : public ::testing::Test {
protected:
    // Members are built in declaration order: the clock comes first because the fake takes it, and
    // both must exist before the service is built from them.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>(clock);
    PrinterService service{spooler, clock};
    DebugLevel debug;
    LogCapture logs;

    // Looks at the spooler the fixture holds when the test ends. A test that replaces the spooler
    // has to check the earlier ones itself.
    void TearDown() override { EXPECT_EQ(spooler->open_handles(), 0u) << "a handle was left open"; }
};

// Rows with two blocking bits fix which one is reported: paused wins over offline, offline over
// error, error over not available. Paper out, paper jam and an open door don't block a print.
TEST_F(Spooling, ReadinessFollowsBitPrecedence) {
    const struct {
        std::uint32_t status;
        base::Outcome expected;
    } rows[] = {
        {0, {true, ""}},
        {PRINTER_STATUS_PAUSED | PRINTER_STATUS_OFFLINE, {false, "impressora em pausa"}},
        {PRINTER_STATUS_OFFLINE | PRINTER_STATUS_ERROR, {false, "impressora offline"}},
        {PRINTER_STATUS_ERROR | PRINTER_STATUS_NOT_AVAILABLE,
         {false, "impressora em estado de erro"}},
        {PRINTER_STATUS_NOT_AVAILABLE, {false, "impressora não disponível"}},
        {PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_DOOR_OPEN,
         {true, ""}},
        {PRINTER_STATUS_PRINTING, {true, ""}},
    };
    for (const auto& row : rows) {
        spooler->printer("P").status = row.status;
        spooler->printer("P").attributes = 0xFFFFFFFF;  // attributes never matter
        EXPECT_EQ(service._check_printer_status("P"), row.expected) << std::hex << row.status;
    }
    // 0x480 is PRINTING (0x400) with OFFLINE (0x80), a value no row above uses, so the line is
    // counted once. The attributes are still those set in the loop.
    spooler->printer("P").status = 0x480;
    service._check_printer_status("P");
    EXPECT_EQ(logs.count("DEBUG printer_service: printer_status(P) status=0x480 attrs=0xffffffff"),
              1u);
}

// The name was never added to the fake, so the open fails with 1801. A status that can't be read
// doesn't block printing: the check succeeds and leaves a debug line.
TEST_F(Spooling, UnknownPrinterCountsAsReady) {
    EXPECT_EQ(service._check_printer_status("Nenhuma"), base::Outcome::success());
    EXPECT_EQ(logs.count("DEBUG printer_service: Verificação de status da impressora: (1801, "
                         "'OpenPrinter', 'O nome da impressora é inválido.')"),
              1u)
        << logs.joined();
}

TEST_F(Spooling, SnapshotSeesOnlyTheFirstHundredJobs) {
    for (std::uint32_t id = 1; id <= 150; ++id) {
        spooler->add_job("P", job(id, 0));
    }
    const JobIds ids = service._all_job_ids("P");
    EXPECT_EQ(ids.size(), 100u);
    // The ids are held in ascending order, so the last one is the highest seen: 100 of the 150
    // queued.
    EXPECT_EQ(*ids.rbegin(), 100u);
    // Job 120 is beyond what the watch can see: it counts as gone.
    EXPECT_EQ(service._poll_job_result("P", 120), base::Outcome::success("done"));
    // The purge acts on the first hundred alone.
    spooler->printer("P").jobs_stuck = true;
    // Stuck jobs survive cancel and delete, so the purge reports failure.
    EXPECT_FALSE(service.purge_print_queue("P"));
    // Two calls for each visible job, cancel and delete: 100 x 2 = 200. Jobs 101 to 150 get none.
    EXPECT_EQ(spooler->count("set_job"), 200u);
}

TEST_F(Spooling, NewJobSearch) {
    spooler->add_job("P", job(7, 0));
    // An old job that changes status is never new.
    spooler->printer("P").jobs[0].timeline.push_back({0.2, JOB_STATUS_PRINTING});
    // Newness goes by id against the set known beforehand. Job 7 is in that set, so its change to
    // printing at 0.2 s is ignored and the search runs out.
    EXPECT_EQ(service._find_new_job("P", {7}, 1.1), std::nullopt);
    // Looks every 0.15 s while the deadline has not passed: the last one ends past it.
    EXPECT_NEAR(clock->elapsed(), 1.2, 1e-9);
    // Seven waits of 0.15 s reach 1.05 s, still short of 1.1, so an eighth wait and look follow,
    // ending at 1.2 s.
    EXPECT_EQ(spooler->count("enum_jobs"), 8u);

    FakeJob late = job(9, 0);
    late.timeline = {{0.0, 0}};
    spooler->add_job("P", late);
    // The clock already stands at 1.2 s from the first search, so the second one is measured as a
    // difference.
    const double before = clock->elapsed();
    EXPECT_EQ(service._find_new_job("P", {7}, 1.1), 9u);
    // The wait comes before the look, so even a job that is already queued costs one step.
    EXPECT_NEAR(clock->elapsed() - before, 0.15, 1e-9);  // first look after 0.15 s
}

struct WatchCase {
    // Also becomes the test's name suffix, so it must be unique and hold just letters, digits and
    // underscores.
    const char* name;
    // Pairs of seconds and the job status that holds from then on.
    std::vector<std::pair<double, std::uint32_t>> timeline;
    // Seconds until the job leaves the queue; empty means it stays there for the whole watch.
    std::optional<double> leaves_after;
    std::uint32_t printer_status;
    base::Outcome expected;
};

// GoogleTest finds this by its name and argument type, and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const WatchCase& row, std::ostream* os) {
    *os << row.name;
}

class JobWatch : public Spooling, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(JobWatch, Decides) {
    FakeJob j = job(5, 0, GetParam().leaves_after);
    // Replaces the plain status 0 given above, so the row's timeline alone decides what the watch
    // reads.
    j.timeline = GetParam().timeline;
    spooler->add_job("P", j);
    spooler->printer("P").status = GetParam().printer_status;
    EXPECT_EQ(service._poll_job_result("P", 5), GetParam().expected);
}

// Error bits are tested before done bits: PRINTED (0x80) with ERROR (0x02) fails as 0x0082. A job
// that has left the queue counts as done if the printer is ready, else the printer's reason comes
// back behind "printer: ". A status with neither kind of bit, such as spooling, runs to the
// timeout.
INSTANTIATE_TEST_SUITE_P(
    Table, JobWatch,
    ::testing::Values(
        WatchCase{"printed_and_gone", {{0, JOB_STATUS_PRINTING}}, 1.0, 0, {true, "done"}},
        WatchCase{"done_bit", {{0, 0}, {0.5, JOB_STATUS_PRINTED}}, {}, 0, {true, "done"}},
        WatchCase{"offline_padded", {{0, JOB_STATUS_OFFLINE}}, {}, 0, {false, "status=0x0020"}},
        WatchCase{"error_before_done",
                  {{0, JOB_STATUS_PRINTED | JOB_STATUS_ERROR}},
                  {},
                  0,
                  {false, "status=0x0082"}},
        WatchCase{"wide_status",
                  {{0, JOB_STATUS_COMPLETE | JOB_STATUS_USER_INTERVENTION}},
                  {},
                  0,
                  {false, "status=0x1400"}},
        WatchCase{"gone_printer_offline",
                  {{0, 0}},
                  0.0,
                  PRINTER_STATUS_OFFLINE,
                  {false, "printer: impressora offline"}},
        WatchCase{"spooling_forever", {{0, JOB_STATUS_SPOOLING}}, {}, 0, {false, "timeout"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Spooling, JobWatchTimingAndLogLines) {
    spooler->add_job("P", job(5, JOB_STATUS_PRINTING));
    EXPECT_EQ(service._poll_job_result("P", 5, 8.0), base::Outcome::failure("timeout"));
    // Pass 26 ends at 7.8 s, before the 8.0 limit, so one more runs and the watch overshoots by
    // 0.1 s.
    EXPECT_NEAR(clock->elapsed(), 8.1, 1e-9);  // 27 passes of 0.3 s
    EXPECT_EQ(logs.count("DEBUG printer_service: _poll_job_result job=5 status=0x0010"), 27u);

    // Leaves the queue at once, which takes the watch straight to its readiness check of the
    // printer and that check's log line.
    spooler->add_job("P", job(6, 0, 0.0));
    service._poll_job_result("P", 6);
    EXPECT_EQ(logs.count("DEBUG printer_service: _poll_job_result pós-job (P): ready=True "
                         "reason="),
              1u);
}

// A listing that fails is handled like one without the job: the watch ends as done, and the debug
// line is the trace of the failure.
TEST_F(Spooling, UnreadableQueueEndsTheWatchAsFinished) {
    spooler->add_job("P", job(5, JOB_STATUS_PRINTING));
    spooler->fail_operation("enum_jobs");
    EXPECT_EQ(service._poll_job_result("P", 5), base::Outcome::success("done"));
    EXPECT_EQ(logs.count("DEBUG printer_service: _poll_job_result EnumJobs: falha simulada em "
                         "enum_jobs"),
              1u);
}

// A ready printer has to be watched for the full second before the answer is success; a blocking
// status comes back with the readiness check's own message.
TEST_F(Spooling, PrinterWatch) {
    spooler->printer("P");
    EXPECT_EQ(service._poll_printer_stable("P"), base::Outcome::success());
    EXPECT_NEAR(clock->elapsed(), 1.0, 1e-9);  // four looks of 0.25 s
    spooler->printer("P").status = PRINTER_STATUS_ERROR;
    EXPECT_EQ(service._poll_printer_stable("P"),
              base::Outcome::failure("impressora em estado de erro"));
}

TEST_F(Spooling, PurgeOfAnEmptyQueueOpensNoAdminHandleAndLogsNothing) {
    spooler->printer("P");
    // False also means that there was nothing to clear, so it doesn't by itself signal an error.
    EXPECT_FALSE(service.purge_print_queue("P"));
    EXPECT_EQ(spooler->count("open P admin"), 0u);
    // Debug lines are let through here, so an empty log means that not even one of those was
    // written.
    EXPECT_TRUE(logs.messages().empty()) << logs.joined();
}

TEST_F(Spooling, PurgeRunsItsFiveStagesInOrder) {
    spooler->add_job("P", job(3, 0));
    spooler->add_job("P", job(4, JOB_STATUS_PRINTING));
    EXPECT_TRUE(service.purge_print_queue("P"));
    // The admin handle stays open from the pause to the resume, while the stage 4 look opens and
    // closes a default handle of its own inside that span.
    const std::vector<std::string> expected = {
        "open P default",
        "enum_jobs",
        "close",  // snapshot
        "open P admin",
        "get_printer",        // a printer paused by someone else stays paused
        "set_printer pause",  // stage 1
        "set_job 3 cancel",
        "set_job 3 delete",  // stage 2
        "set_job 4 cancel",
        "set_job 4 delete",   //
        "set_printer purge",  // stage 3
        "open P default",
        "enum_jobs",
        "close",  // stage 4: already empty
        "set_printer resume",
        "close",  // stage 5, then the admin close
        "open P default",
        "enum_jobs",
        "close",  // final snapshot
    };
    // Compares the whole list, so an added, missing or reordered call fails the test.
    EXPECT_EQ(spooler->calls(), expected);
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "INFO printer_service: Limpando fila de impressão: 2 job(s) (P)",
                  "INFO printer_service: Fila de impressão limpa com sucesso (P)"}));
    EXPECT_EQ(spooler->printer("P").status & PRINTER_STATUS_PAUSED, 0u) << "left paused";
}

// Someone paused the printer (a person, an administrator's cupsdisable): the purge still cancels
// its jobs, but neither pauses nor resumes it, so that pause stays.
TEST_F(Spooling, PurgeLeavesAPauseItDidNotMake) {
    // Has to be set before the purge, which reads the status through get_printer to decide whether
    // the pause is its own to make and undo.
    spooler->printer("P").status = PRINTER_STATUS_PAUSED;
    spooler->add_job("P", job(3, 0));
    EXPECT_TRUE(service.purge_print_queue("P"));
    EXPECT_EQ(spooler->count("set_printer pause"), 0u);
    EXPECT_EQ(spooler->count("set_printer resume"), 0u);
    EXPECT_EQ(spooler->count("set_job 3 cancel"), 1u);
    EXPECT_NE(spooler->printer("P").status & PRINTER_STATUS_PAUSED, 0u) << "the pause was undone";
}

TEST_F(Spooling, PurgeThatLeavesJobsWarnsAndStillResumes) {
    spooler->add_job("P", job(3, JOB_STATUS_PRINTING));
    spooler->add_job("P", job(4, 0));
    spooler->printer("P").jobs_stuck = true;
    EXPECT_FALSE(service.purge_print_queue("P"));
    // Fifteen waits of 0.2 s; the jobs never leave, so the wait isn't cut short.
    EXPECT_NEAR(clock->elapsed(), 3.0, 1e-9);  // the whole 3 s wait, in 0.2 s steps
    EXPECT_EQ(logs.count("WARNING printer_service: Fila ainda contém 2 job(s) após limpeza (P)"),
              1u);
    // The resume must not depend on the queue being empty, or a stuck job would leave the printer
    // paused.
    EXPECT_EQ(spooler->count("set_printer resume"), 1u);
    EXPECT_EQ(spooler->printer("P").status & PRINTER_STATUS_PAUSED, 0u);
}

TEST_F(Spooling, PurgeWithoutAdminRightsFallsBackAndLogsEachRefusedStage) {
    spooler->add_job("P", job(3, 0));
    spooler->printer("P").refuse_admin = true;
    EXPECT_TRUE(service.purge_print_queue("P"));  // cancel and delete still work
    // One for the first snapshot, one as the fallback for the refused admin open, one for the look
    // after the cancels and one for the final snapshot.
    EXPECT_EQ(spooler->count("open P default"), 4u);
    // A refused stage is logged and the next one still runs, so each of the three refusals shows
    // up exactly once.
    for (const char* line : {"DEBUG printer_service: Pause printer falhou: (5, 'SetPrinter', "
                             "'Acesso negado.')",
                             "DEBUG printer_service: SetPrinter PURGE falhou: (5, 'SetPrinter', "
                             "'Acesso negado.')",
                             "DEBUG printer_service: Resume printer falhou: (5, 'SetPrinter', "
                             "'Acesso negado.')"}) {
        EXPECT_EQ(logs.count(line), 1u) << line << "\n" << logs.joined();
    }
}

// Neither the admin open nor the default fallback knows the name, so the result is empty, with one
// line for the admin attempt.
TEST_F(Spooling, AdminOpenThatFailsTwiceGivesNothing) {
    EXPECT_FALSE(service._open_printer_admin("Nenhuma").has_value());
    EXPECT_EQ(logs.count("DEBUG printer_service: OpenPrinter admin: (1801,"), 1u);
}

TEST_F(Spooling, PrinterListAndItsFailure) {
    spooler->printer("A");
    spooler->printer("B");
    EXPECT_EQ(service.list_printers(), (std::vector<std::string>{"A", "B"}));
    spooler->fail_operation("enum_printers");
    // A failed listing looks like a machine without printers to the caller; the error line tells
    // them apart.
    EXPECT_TRUE(service.list_printers().empty());
    EXPECT_EQ(logs.count("ERROR printer_service: Erro ao listar impressoras: falha simulada em "
                         "enum_printers"),
              1u);
}

// Fail the n-th spooler call of an operation, for every n until it runs clean: no handle may be
// left open and the answer must be the operation's own for that failure.
TEST_F(Spooling, FailureWalkClosesEveryHandle) {
    // Each run needs a full queue and a call count from zero, so the fake is rebuilt, and the
    // service with it because it holds the old one.
    const auto setup = [&] {
        spooler = std::make_shared<FakeSpooler>(clock);
        service = PrinterService(spooler, clock);
        spooler->add_job("P", job(3, JOB_STATUS_PRINTING));
        spooler->printer("P").submitted_job = job(0, 0, 0.5);
    };
    // The lambdas capture by reference, so they reach the service and spooler that setup has just
    // put in place. The check also expects success whichever call fails.
    const struct {
        const char* name;
        std::function<void()> run;
    } operations[] = {
        {"check", [&] { EXPECT_TRUE(service._check_printer_status("P").ok); }},
        {"snapshot", [&] { service._all_job_ids("P"); }},
        {"watch", [&] { service._poll_job_result("P", 3, 1.0); }},
        {"find", [&] { service._find_new_job("P", {}, 0.5); }},
        {"purge", [&] { service.purge_print_queue("P"); }},
        {"list", [&] { service.list_printers(); }},
        {"admin", [&] { service._open_printer_admin("P"); }},
        {"raw", [&] { _send_escpos_raw(spooler.get(), "P", "abc"); }},
    };
    for (const auto& op : operations) {
        // An operation of three calls, for example, fails at n = 0, 1 and 2, then runs clean at n
        // = 3 and ends the walk.
        for (int n = 0;; ++n) {
            setup();
            spooler->fail_call(n);
            op.run();
            // Checked here for every run, since TearDown sees just the last fake. The admin run
            // discards its result, so this also shows that dropping the handle closes it.
            EXPECT_EQ(spooler->open_handles(), 0u) << op.name << " failing call " << n;
            if (!spooler->failure_triggered()) {
                break;  // the operation made fewer than n + 1 calls: every call was walked
            }
            // Stops the walk if an operation keeps making more calls instead of ever running
            // clean.
            ASSERT_LT(n, 100) << op.name;
        }
    }
}

TEST(SpoolingUnavailable, EveryOperationGivesItsNeutralAnswer) {
    auto clock = std::make_shared<VirtualClock>();
    // Must exist before the service is made, because the warning is logged during that call.
    LogCapture logs;
    auto service = make_printer_service(nullptr, clock);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"WARNING printer_service: Spooler não disponível — "
                                       "descoberta de impressoras desabilitada"});
    EXPECT_EQ(service->_check_printer_status("P"), base::Outcome::success());
    EXPECT_TRUE(service->_all_job_ids("P").empty());
    EXPECT_EQ(service->_find_new_job("P", {}), std::nullopt);
    EXPECT_EQ(clock->elapsed(), 0.0);  // at once
    // The message is "ok" and not "done", which keeps a watch that never took place apart from a
    // finished job.
    EXPECT_EQ(service->_poll_job_result("P", 1), base::Outcome::success("ok"));
    EXPECT_FALSE(service->_open_printer_admin("P").has_value());
    EXPECT_FALSE(service->purge_print_queue("P"));
    EXPECT_TRUE(service->list_printers().empty());
    EXPECT_EQ(service->_poll_printer_stable("P"), base::Outcome::success());
    // The clock still stood at zero before this call, so the whole second belongs to the printer
    // watch, which waits even without a spooler.
    EXPECT_NEAR(clock->elapsed(), 1.0, 1e-9);  // the whole period
    EXPECT_FALSE(_send_escpos_raw(nullptr, "P", "x"));
    EXPECT_EQ(logs.count("ERROR ticket_formatter: Spooler não disponível — modelo clássico não "
                         "suportado"),
              1u);
}

}  // namespace
}  // namespace agent::printing
