// The print pipeline in real time against a private CUPS scheduler and the printer emulator.
#include "escpos/default_layout.h"
#include "printing/paused_marker.h"
#include "printing/printer_service.h"
#include "spooler/cups.h"
#include "support/cups_queues.h"
#include "support/log_capture.h"
#include "support/printer_emulator.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace agent::printing {

using namespace escpos;
using namespace spooler;
namespace {

using namespace std::chrono_literals;
using test::scaled;

constexpr const char* TEST_FAILED =
    "A impressora não processou o teste.\nVerifique se está ligada, conectada e com papel.";

// The scheduler and the emulator are shared by the whole suite, while each test gets its own
// settings folder and service. Queues and received tickets therefore carry over from one test to
// the next.
class CupsPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        queues = new test::CupsQueues();
        // Both pointers lead into the object that queues owns, so deleting queues ends them too.
        scheduler = &queues->scheduler;
        emulator = &queues->emulator;
        queues->add_unreachable("desligada");
    }
    static void TearDownTestSuite() { delete queues; }
    static inline test::CupsQueues* queues = nullptr;
    static inline test::CupsScheduler* scheduler = nullptr;
    static inline test::PrinterEmulator* emulator = nullptr;

    // Members are built in this order: the folder must exist before APPDATA points to it, and
    // APPDATA must be set before the service is made.
    test::TempDir settings;
    test::ScopedEnv appdata{"APPDATA", settings.path().c_str()};
    PrinterService service{make_cups_spooler(scheduler->server()),
                           std::make_shared<base::SystemClock>()};
};

TEST_F(CupsPipeline, GoodTicketReachesThePrinter) {
    // Earlier tests may have printed on the shared emulator, so the wait is relative: with 3
    // tickets already there, it waits for the 4th.
    const std::size_t before = emulator->received().size();
    EXPECT_EQ(service.print_ticket("recibo", test_ticket()),
              base::Outcome::success("Ticket impresso com sucesso"));
    ASSERT_TRUE(emulator->wait_for(before + 1, scaled(10s)));
    // The literal is split because a hex escape takes every hex digit that follows; unsplit, the d
    // of "digo" would become part of it.
    EXPECT_NE(emulator->received().back().find("C\xa2"
                                               "digo: T001"),
              std::string::npos);
    EXPECT_EQ(service.test_print("recibo"),
              base::Outcome::success("Impressão de teste realizada com sucesso!"));
}

TEST_F(CupsPipeline, DisabledQueueIsNotAvailable) {
    EXPECT_EQ(service.print_ticket("pausada", test_ticket()),
              base::Outcome::failure("Impressora não disponível: impressora em pausa"));
    EXPECT_EQ(service.test_print("pausada"),
              base::Outcome::failure("Impressora não disponível: impressora em pausa"));
    // A refused ticket must leave no job behind, or it would print once the queue is resumed.
    EXPECT_TRUE(service._all_job_ids("pausada").empty());
}

TEST_F(CupsPipeline, DeviceThatRefusesConnectionsTimesOutAndLeavesTheQueueEmpty) {
    test::LogCapture logs;
    EXPECT_EQ(service.print_ticket("desligada", test_ticket()),
              base::Outcome::failure(
                  "Impressora não processou o job. Verifique se está ligada e conectada."));
    // The job that timed out is gone by the time the call returns, so the ticket cannot come out
    // later when the device is back.
    EXPECT_TRUE(service._all_job_ids("desligada").empty());
    // Counted before the test print below, so the single line belongs to the ticket alone.
    EXPECT_EQ(logs.count("falhou (desligada): timeout"), 1u) << logs.joined();
    EXPECT_EQ(service.test_print("desligada"), base::Outcome::failure(TEST_FAILED));
    EXPECT_TRUE(service._all_job_ids("desligada").empty());
}

// A test print asked for while a server job prints waits for it: it cannot purge the job's
// ticket out of the queue.
TEST(CupsSlowDevice, TestPrintWaitsForTheJobThatPrints) {
    test::TempDir received;
    std::filesystem::permissions(received.path(), std::filesystem::perms::all);  // the lp user
    test::CupsScheduler::Options options;
    // The backend writes what it receives into this folder as one file per job, which the end of
    // the test reads back.
    options.backends = {{"lento", test::slow_backend(received.path())}};
    test::CupsScheduler scheduler(options);
    scheduler.add_raw_queue("lenta", "lento:/dispositivo");
    test::TempDir settings;
    test::ScopedEnv appdata{"APPDATA", settings.path().c_str()};
    PrinterService service{make_cups_spooler(scheduler.server()),
                           std::make_shared<base::SystemClock>()};

    TicketData ticket = test_ticket();
    ticket["code"] = "A001";
    base::Outcome job_result;
    // job_result is written by this thread and read only after join, so it needs no lock.
    std::thread job([&] { job_result = service.print_ticket("lenta", ticket); });
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    // Waits until the ticket is visible in the queue, so that the test print really is asked for
    // while that job is under way.
    while (service._all_job_ids("lenta").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Not an ASSERT: returning here with the thread still joinable would end the whole program
    // through std::terminate.
    EXPECT_FALSE(service._all_job_ids("lenta").empty()) << "the job never reached the queue";
    const base::Outcome test_result = service.test_print("lenta");
    job.join();

    EXPECT_EQ(job_result, base::Outcome::success("Ticket impresso com sucesso"));
    EXPECT_EQ(test_result, base::Outcome::success("Impressão de teste realizada com sucesso!"));
    // Renders the expected bytes with the agent's own formatter and profile, so the comparison
    // covers the complete ticket and a cut-off one fails.
    const auto bytes_of = [](const TicketData& data) {
        EscposStream stream(CapabilityDatabase::load().profile(PRINTER_PROFILE));
        format_ticket(stream, data);
        return stream.bytes();
    };
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(received.path())) {
        if (const std::string name = entry.path().filename().string(); name.rfind("job-", 0) == 0) {
            kept.push_back(name);
        }
    }
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(kept.begin(), kept.end());
    // Two files show that neither job was lost, and their contents below show that the ticket went
    // first and the test print second.
    ASSERT_EQ(kept, (std::vector<std::string>{"job-1", "job-2"}));
    EXPECT_EQ(test::read_file(received / "job-1"), bytes_of(ticket)) << "the job's ticket, whole";
    EXPECT_EQ(test::read_file(received / "job-2"), bytes_of(test_ticket()));
}

// A device that takes the job and fails after `delay` seconds; without arguments (device
// discovery) it lists nothing.
std::string failing_backend(int delay) {
    // CUPS passes a backend the job's file as sixth argument, or the data on standard input when
    // there are only five. Both are read to the end before the failure, so the device fails after
    // taking the job. A delay of 2 gives "sleep 2" and then "exit 1".
    return "#!/bin/sh\n"
           "[ $# -eq 0 ] && exit 0\n"
           "if [ $# -ge 6 ]; then cat \"$6\" >/dev/null; else cat >/dev/null; fi\n"
           "sleep " +
           std::to_string(delay) +
           "\n"
           "exit 1\n";
}

// A scheduler set up as on a user's machine: job history kept, administrative operations behind
// a password, and queues whose device fails under the abort-job error policy.
class CupsUserMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::CupsScheduler::Options options;
        options.preserve_job_history = true;
        options.require_authentication = true;
        options.backends = {{"falhaja", failing_backend(0)}, {"falhadepois", failing_backend(2)}};
        scheduler = new test::CupsScheduler(options);
        for (const auto& [queue, uri] : {std::pair{"falha_ja", "falhaja:/dispositivo"},
                                         std::pair{"falha_depois", "falhadepois:/dispositivo"}}) {
            scheduler->add_raw_queue(queue, uri);
            // Under abort-job the scheduler drops the failed job and keeps the queue running,
            // rather than stopping the queue or trying again.
            scheduler->set_error_policy(queue, "abort-job");
        }
        // Needs no error policy: the job sent here is submitted on hold, so the device is not run
        // for it.
        scheduler->add_raw_queue("retida", "falhadepois:/dispositivo");
    }
    static void TearDownTestSuite() { delete scheduler; }
    static inline test::CupsScheduler* scheduler = nullptr;

    test::TempDir settings;
    test::ScopedEnv appdata{"APPDATA", settings.path().c_str()};
    PrinterService service{make_cups_spooler(scheduler->server()),
                           std::make_shared<base::SystemClock>()};
};

class CupsFailingDevice : public CupsUserMachine,
                          public ::testing::WithParamInterface<const char*> {};

// The device fails before the agent's first look at the queue, or while the job watch follows
// the job: either way the ticket did not print.
TEST_P(CupsFailingDevice, AbortedJobIsAFailureAndIsPurged) {
    const std::string queue = GetParam();
    test::LogCapture logs;
    EXPECT_EQ(
        service.print_ticket(queue, test_ticket()),
        base::Outcome::failure("Impressora não respondeu. Verifique se está ligada e conectada."))
        << logs.joined();
    // The failure is logged with the job's status bits, unlike the refused connection above, which
    // is logged as a timeout.
    EXPECT_EQ(logs.count("falhou (" + queue + "): status=0x"), 1u) << logs.joined();
    // The count of 1 shows that the aborted job was still listed when the purge ran.
    EXPECT_EQ(logs.count("Limpando fila de impressão: 1 job(s) (" + queue + ")"), 1u)
        << logs.joined();
    EXPECT_TRUE(service._all_job_ids(queue).empty());
}

// Uses the queue name as the test's suffix, which works because these names hold only letters and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cups, CupsFailingDevice, ::testing::Values("falha_ja", "falha_depois"),
                         [](const auto& row) { return std::string(row.param); });

// libcups asks for a password on the terminal by default; an agent started from one would wait
// there for ever inside the purge. Run the purge in a child whose controlling terminal is a
// pseudo-terminal nobody types into: it must end on its own.
TEST_F(CupsUserMachine, PurgeThatNeedsAPasswordNeverPrompts) {
    // A held job stays in the queue without printing, so the purge has something to delete.
    const int held = scheduler->submit_with_lp("retida", "x", {"-H", "hold"});
    ASSERT_GT(held, 0);
    int master = -1;
    // forkpty makes the pseudo-terminal the child's controlling terminal as well as its standard
    // streams, so a prompt shows up on master whether it is written to stderr or to /dev/tty.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child builds its own service instead of using the parent's across the fork.
        PrinterService own(make_cups_spooler(scheduler->server()),
                           std::make_shared<base::SystemClock>());
        const bool emptied = own.purge_print_queue("retida");
        ::_exit(emptied ? 0 : 3);
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string terminal;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (std::chrono::steady_clock::now() < deadline) {
        char buf[512];
        // With master non-blocking, read fails as soon as nothing is waiting and the loop moves on
        // to the exit check. Draining it each round also keeps the child from blocking on a full
        // terminal.
        for (ssize_t n; (n = ::read(master, buf, sizeof(buf))) > 0;) {
            terminal.append(buf, static_cast<std::size_t>(n));
        }
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Kills and reaps a stuck child before the assertions, which may leave the test early.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(master);
    ASSERT_TRUE(ended) << "the purge is waiting on the terminal: " << terminal;
    ASSERT_TRUE(WIFEXITED(status));
    // Pause, purge and resume were refused; the job itself, the agent's own, was deleted.
    EXPECT_EQ(WEXITSTATUS(status), 0) << terminal;
    // Without its first letter the word matches both "Password" and "password".
    EXPECT_EQ(terminal.find("assword"), std::string::npos) << terminal;
    EXPECT_TRUE(service._all_job_ids("retida").empty());
}

// The real spooler, with a resume that never comes back: the process hangs between the pause and
// the resume, where the test kills it.
class ResumeNeverReturns final : public Spooler {
public:
    ResumeNeverReturns(std::shared_ptr<Spooler> inner, int signal_fd)
        : inner_(std::move(inner)), signal_fd_(signal_fd) {}
    Expected<HandleId> open_printer(std::string_view n, Access a) override {
        return inner_->open_printer(n, a);
    }
    Status close_printer(HandleId h) override { return inner_->close_printer(h); }
    Expected<PrinterInfo> get_printer(HandleId h) override { return inner_->get_printer(h); }
    Expected<std::vector<JobInfo>> enum_jobs(HandleId h) override { return inner_->enum_jobs(h); }
    Status set_job(HandleId h, std::uint32_t id, JobCommand c) override {
        return inner_->set_job(h, id, c);
    }
    // Everything but resume goes to the real spooler, so the pause takes effect in the scheduler.
    // At resume, one byte tells the parent that the purge has reached this point.
    Status set_printer(HandleId h, PrinterCommand c) override {
        if (c == PrinterCommand::resume) {
            (void)!::write(signal_fd_, "r", 1);
            // pause() returns after a handled signal, so only the loop makes sure this call never
            // comes back.
            for (;;) {
                ::pause();
            }
        }
        return inner_->set_printer(h, c);
    }
    Expected<std::vector<std::string>> enum_printers() override { return inner_->enum_printers(); }
    Expected<std::uint32_t> start_doc(HandleId h, std::string_view n, std::string_view t) override {
        return inner_->start_doc(h, n, t);
    }
    Status start_page(HandleId h) override { return inner_->start_page(h); }
    Status write(HandleId h, std::string_view b) override { return inner_->write(h, b); }
    Status end_page(HandleId h) override { return inner_->end_page(h); }
    Status end_doc(HandleId h) override { return inner_->end_doc(h); }

private:
    std::shared_ptr<Spooler> inner_;
    int signal_fd_;
};

// Asks through a new spooler, so the answer comes from the scheduler and not from the service
// under test. Failures throw, because returning false would pass for a queue that is not paused.
bool paused_in_scheduler(const std::string& server, const std::string& printer) {
    const auto spooler = make_cups_spooler(server);
    auto handle = PrinterHandle::open(*spooler, printer, Access::standard);
    if (!handle) {
        throw std::runtime_error(handle.error());
    }
    const auto info = spooler->get_printer(handle->id());
    if (!info) {
        throw std::runtime_error(info.error());
    }
    return (info.value().status & PRINTER_STATUS_PAUSED) != 0;
}

// A purge killed (SIGKILL) between its pause and its resume leaves the queue paused in the
// scheduler, and its name in the marker file; the next start resumes the queue.
TEST_F(CupsPipeline, APurgeKilledBetweenPauseAndResumeIsHealedByTheNextStart) {
    // A queue of its own, since the other tests share this scheduler and the purge leaves it
    // paused for a while.
    scheduler->add_raw_queue("morta", emulator->device_uri());
    scheduler->submit_with_lp("morta", "retida", {"-H", "hold"});
    // Handed to both the killed service and the next one, which is how the second learns what the
    // first left paused.
    const std::filesystem::path marker = settings / PAUSED_MARKER_FILE_NAME;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const PrinterService purging(
            std::make_shared<ResumeNeverReturns>(make_cups_spooler(scheduler->server()), fds[1]),
            std::make_shared<base::SystemClock>(), {}, {}, marker);
        purging.purge_print_queue("morta");
        ::_exit(3);  // the resume came back: the test's premise failed
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    // If the child exits without reaching resume, its end of the pipe closes and poll reports a
    // hang-up without POLLIN, so this is false at once instead of after the full wait.
    const bool reached_resume =
        ::poll(&ready, 1, static_cast<int>(scaled(20s).count())) == 1 && (ready.revents & POLLIN);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    // Checked only after the child is killed and reaped, so a failure here leaves no process
    // behind.
    ASSERT_TRUE(reached_resume);
    // Death by signal confirms that the child was still hanging and had not exited by itself with
    // 3.
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_TRUE(paused_in_scheduler(scheduler->server(), "morta"));
    EXPECT_EQ(PausedMarker(marker).names(), std::vector<std::string>{"morta"});

    test::LogCapture logs;
    // Plays the agent's next start: a new service that shares only the scheduler and the marker
    // file with the killed one.
    const PrinterService next(make_cups_spooler(scheduler->server()),
                              std::make_shared<base::SystemClock>(), {}, {}, marker);
    EXPECT_TRUE(next.heal_paused_printers());
    EXPECT_FALSE(paused_in_scheduler(scheduler->server(), "morta"));
    // The name is removed once the queue is resumed, so a later start has nothing left to heal.
    EXPECT_TRUE(PausedMarker(marker).names().empty());
    EXPECT_EQ(logs.count("Impressora retomada: estava em pausa por uma limpeza de fila "
                         "interrompida (morta)"),
              1u)
        << logs.joined();
}

}  // namespace
}  // namespace agent::printing
