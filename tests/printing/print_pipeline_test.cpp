/*
 * Runs PrinterService against a fake spooler whose printers and jobs follow a script, and checks
 * the outcome, the spooler calls and the log lines. Service and spooler share one virtual clock,
 * so a wait in the service moves the scripted jobs forward without taking real time. A table
 * covers the outcomes of a single ticket; separate tests cover purging, drivers that fail, a
 * missing spooler, test prints and runs that compete for one printer. The last group points
 * APPDATA at a temporary directory and checks how layout and printer profile are read from the
 * settings file.
 */
#include "config/config.h"
#include "escpos/classic_layout.h"
#include "printing/printer_service.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace agent::printing {

using namespace escpos;
using namespace spooler;
namespace {

using test::FakeJob;
using test::FakeSpooler;
using test::LogCapture;
using test::VirtualClock;

// The two texts separate two kinds of failure. In the table this one goes with an offline or error
// state of the job or the printer, the next one with a job that is still unfinished when the wait
// runs out.
constexpr const char* NOT_RESPONDING =
    "Impressora não respondeu. Verifique se está ligada e conectada.";
constexpr const char* NOT_PROCESSED =
    "Impressora não processou o job. Verifique se está ligada e conectada.";

// Builds a scripted job. Each timeline entry is a time in seconds and the status bits from then
// on: {{0, 0}, {0.5, JOB_STATUS_PRINTED}} has no bits for half a second and then reads printed.
// `leaves` is the time at which the job disappears from the queue; left empty, no such time is
// set.
FakeJob job(std::vector<std::pair<double, std::uint32_t>> timeline,
            std::optional<double> leaves = {}) {
    FakeJob j;
    j.timeline = std::move(timeline);
    j.leaves_after = leaves;
    return j;
}

// One row per line of the outcomes table and per edge case that matters.
struct PipelineCase {
    // Also becomes part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    std::string layout;
    // Runs after printer "P" has been created and before the service exists, so it can set both
    // the state at the start and what happens after submission.
    std::function<void(FakeSpooler&)> script;
    TicketData data;
    base::Outcome expected;
    bool purged_after;  // the queue was purged after the submission started
    // Whether a document was stored at the printer. This is separate from purged_after: when a
    // write fails, a document was started and purged but none was stored.
    bool submitted;
    const char* log_line = nullptr;  // an error line the case must log
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PipelineCase. Without it a failing case would be shown as a dump of bytes.
void PrintTo(const PipelineCase& row, std::ostream* os) {
    *os << row.name;
}

class Pipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(Pipeline, Outcome) {
    const auto& row = GetParam();
    auto clock = std::make_shared<VirtualClock>();
    // The spooler gets the same clock as the service; with separate clocks the service's waits
    // would never advance a job's timeline.
    auto spooler = std::make_shared<FakeSpooler>(clock);
    spooler->printer("P");
    row.script(*spooler);
    int layout_reads = 0;
    // The layout is supplied by a callback that counts its calls, so the test can tell whether the
    // service asked for it at all.
    PrinterService service(spooler, clock, [&] {
        ++layout_reads;
        return row.layout;
    });
    LogCapture logs;
    EXPECT_EQ(service.print_ticket("P", row.data), row.expected) << logs.joined();
    // A purge after the failure stands after the document was started; a leading purge of
    // leftover jobs stands before it and does not count.
    const auto calls = spooler->calls();
    // If no document was started, this is calls.end(). The search below then covers an empty range
    // and finds no purge, which is what the cases refused before sending expect.
    const auto started = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
        return c.rfind("start_doc", 0) == 0;
    });
    EXPECT_EQ(std::find(started, calls.end(), "set_printer purge") != calls.end(), row.purged_after)
        << ::testing::PrintToString(calls);
    if (row.log_line != nullptr) {
        EXPECT_EQ(logs.count(row.log_line), 1u) << logs.joined();
    }
    const bool submitted = !spooler->printer("P").documents.empty();
    EXPECT_EQ(submitted, row.submitted);
    // Checked for failures as well as successes: whichever way a run ends, it must have closed the
    // printer handles it opened.
    EXPECT_EQ(spooler->open_handles(), 0u);
    // Data that fails validation must be turned away before anything else happens, so neither the
    // spooler nor the layout setting may have been touched.
    if (!validate_print_data(row.data).ok) {
        EXPECT_TRUE(spooler->calls().empty());
        EXPECT_EQ(layout_reads, 0);
    }
}

TicketData good() {
    return test_ticket();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pipeline,
    ::testing::Values(
        PipelineCase{"refused_data",
                     "default",
                     [](FakeSpooler&) {},
                     TicketData::array(),
                     {false, "Dados de impressão devem ser um dicionário"},
                     false,
                     false},
        PipelineCase{"offline_before_sending",
                     "default",
                     [](FakeSpooler& s) { s.printer("P").status = PRINTER_STATUS_OFFLINE; },
                     good(),
                     {false, "Impressora não disponível: impressora offline"},
                     false,
                     false},
        PipelineCase{"job_done_and_gone",
                     "default",
                     [](FakeSpooler& s) {
                         // The job never reports printed; it simply leaves the queue after 0.6 s
                         // while the printer stays ready, and that counts as success.
                         s.printer("P").submitted_job = job({{0, JOB_STATUS_PRINTING}}, 0.6);
                     },
                     good(),
                     {true, "Ticket impresso com sucesso"},
                     false,
                     true},
        PipelineCase{"classic_job_done",
                     "thermal_classic",
                     [](FakeSpooler& s) {
                         // The opposite way to succeed: no leaving time is set, and the printed
                         // bit that appears at 0.5 s is enough.
                         s.printer("P").submitted_job = job({{0, 0}, {0.5, JOB_STATUS_PRINTED}});
                     },
                     good(),
                     {true, "Ticket impresso com sucesso"},
                     false,
                     true},
        PipelineCase{"job_offline_bit",
                     "default",
                     [](FakeSpooler& s) {
                         s.printer("P").submitted_job = job({{0, JOB_STATUS_OFFLINE}});
                     },
                     good(),
                     {false, NOT_RESPONDING},
                     true,
                     true},
        PipelineCase{"job_spooling_past_eight_seconds",
                     "default",
                     [](FakeSpooler& s) {
                         // The status never changes, so neither success nor an error is ever seen
                         // and the run ends only through its time limit.
                         s.printer("P").submitted_job = job({{0, JOB_STATUS_SPOOLING}});
                     },
                     good(),
                     {false, NOT_PROCESSED},
                     true,
                     true},
        PipelineCase{"printer_offline_after_the_job",
                     "default",
                     [](FakeSpooler& s) {
                         // The printer is still ready at the check 0.4 s after sending, goes
                         // offline at 0.9 s, and the job is gone at 1.0 s. By the job alone this
                         // would look like success; only a look at the printer after the job has
                         // gone shows the failure.
                         s.printer("P").submitted_job = job({{0, JOB_STATUS_PRINTING}}, 1.0);
                         s.printer("P").status_after_submit = PRINTER_STATUS_OFFLINE;
                         s.printer("P").status_change_delay = 0.9;
                         // Keeps the queue from being empty, so the purge shows.
                         s.printer("P").also_submitted = {job({{0, JOB_STATUS_PAUSED}})};
                     },
                     good(),
                     {false, NOT_RESPONDING},
                     true,
                     true},
        PipelineCase{"not_ready_right_after_sending",
                     "default",
                     [](FakeSpooler& s) {
                         // The job itself looks healthy throughout. The printer's error state
                         // alone, seen at the check right after sending, makes the run fail, and
                         // the log line names that state.
                         s.printer("P").submitted_job = job({{0, JOB_STATUS_PRINTING}});
                         s.printer("P").status_after_submit = PRINTER_STATUS_ERROR;
                     },
                     good(),
                     {false, NOT_RESPONDING},
                     true,
                     true,
                     "ERROR printer_service: Impressora em erro logo após envio (P): impressora "
                     "em estado de erro"},
        PipelineCase{"no_job_seen_and_printer_fails_during_the_watch",
                     "default",
                     [](FakeSpooler& s) {
                         // Ready at the check 0.4 s after sending, offline from 1.2 s on: the
                         // new-job search finds nothing and the printer watch sees it.
                         s.printer("P").status_after_submit = PRINTER_STATUS_OFFLINE;
                         // The delay has to be longer than 0.4 s; with a shorter one the check
                         // right after sending would already fail and this case would repeat the
                         // previous one.
                         s.printer("P").status_change_delay = 1.2;
                         // A stuck leftover job keeps the queue from being empty, so the purge
                         // shows; it is in the snapshot, so it is not a new job.
                         s.add_job("P", job({{0, JOB_STATUS_PAUSED}}));
                         // Without this the leading purge would remove the leftover job, and it
                         // would be missing both from the snapshot and from the queue at the end.
                         s.printer("P").jobs_stuck = true;
                     },
                     good(),
                     {false, NOT_RESPONDING},
                     true,
                     true,
                     "ERROR printer_service: Falha pós-envio sem job detectado (P): impressora "
                     "offline"},
        PipelineCase{"so_fast_no_job_seen",
                     "default",
                     [](FakeSpooler&) {},
                     good(),
                     {true, "Ticket impresso com sucesso"},
                     false,
                     true},
        PipelineCase{"classic_on_unknown_printer",
                     "thermal_classic",
                     [](FakeSpooler& s) { s.fail_operation("start_doc"); },
                     good(),
                     {false, "Falha ao enviar para impressora"},
                     false,
                     false},
        PipelineCase{"driver_close_fails",
                     "default",
                     [](FakeSpooler& s) {
                         // The stuck job keeps the queue from being empty after the failure, so
                         // that the final purge can be seen in the calls.
                         s.add_job("P", job({{0, JOB_STATUS_PRINTING}}));
                         s.printer("P").jobs_stuck = true;
                         // start_doc still succeeds and only the write fails. That explains the
                         // row's last two values: a purge follows the start of the document, but
                         // no document is stored.
                         s.fail_operation("write");
                     },
                     good(),
                     {false, "Erro ao imprimir: falha simulada em write"},
                     true,
                     false},
        PipelineCase{"unknown_layout_is_default",
                     "fancy",
                     [](FakeSpooler&) {},
                     good(),
                     {true, "Ticket impresso com sucesso"},
                     false,
                     true}),
    [](const auto& row) { return std::string(row.param.name); });

// Fixture for single runs that need more than a table row. The service reads `layout` through a
// callback that captures the fixture, so a test can change the layout between two prints. clock,
// spooler and layout are declared above service because its initializer uses them.
class PipelineDetails : public ::testing::Test {
protected:
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>(clock);
    std::string layout = "default";
    PrinterService service{spooler, clock, [this] { return layout; }};
    LogCapture logs;
};

TEST_F(PipelineDetails, LogLinesOfSuccessAndFailure) {
    // The job stays in spooling and so runs into the time limit, which the log reports as
    // "timeout" with the job's number.
    spooler->printer("P").submitted_job = job({{0, JOB_STATUS_SPOOLING}});
    TicketData data = test_ticket();
    // The literal is split because a hex escape takes in every hex digit that follows: "\x017"
    // would be read as one character, not as \x01 and a 7. The control character must appear
    // unchanged in the log line checked below.
    data["code"] =
        "B\x01"
        "7";
    service.print_ticket("P", data);
    EXPECT_EQ(logs.count("ERROR printer_service: Job 1000 falhou (P): timeout"), 1u)
        << logs.joined();

    spooler->printer("Q");
    service.print_ticket("Q", data);
    EXPECT_EQ(
        logs.count(std::string("INFO printer_service: Ticket impresso com sucesso (código: B") +
                   "\x01" + "7)"),
        1u)
        << logs.joined();

    spooler->printer("R").status = PRINTER_STATUS_PAUSED;
    service.print_ticket("R", data);
    EXPECT_EQ(logs.count("ERROR printer_service: Impressão bloqueada (R): impressora em pausa"),
              1u);
    // "R" is still paused, yet the log speaks of the missing fields: the data is checked before
    // the printer. The fields are listed in alphabetical order.
    service.print_ticket("R", TicketData::object());
    EXPECT_EQ(logs.count("WARNING printer_service: Dados de impressão inválidos: Campos "
                         "obrigatórios ausentes: code, created_date, footer, header, services"),
              1u);
}

TEST_F(PipelineDetails, LeftoverJobsArePurgedBeforeSending) {
    // This job is in the queue before the ticket is sent, so the service has something to purge
    // first. The ticket's own job leaves after 0.3 s and lets the run succeed.
    spooler->add_job("P", job({{0, JOB_STATUS_PAUSED}}));
    spooler->printer("P").submitted_job = job({{0, 0}}, 0.3);
    EXPECT_TRUE(service.print_ticket("P", test_ticket()).ok);
    const auto calls = spooler->calls();
    const auto purge = std::find(calls.begin(), calls.end(), "set_printer purge");
    const auto submit = std::find(calls.begin(), calls.end(), "start_doc ESCPOS Print RAW");
    // The purge must have been found before the positions are compared; a missing one would be
    // calls.end() and would give a misleading failure on the next line.
    ASSERT_NE(purge, calls.end());
    EXPECT_LT(purge, submit);
}

// A spooler printer whose QR code fails, after the five text blocks went into it.
class FailingQrPrinter final : public EscposDriver {
public:
    // The real spooler printer is held inside and receives every call except qr, so text, closing
    // and abandoning behave as in normal use.
    FailingQrPrinter(Spooler& spooler, std::string printer, PrinterProfile profile)
        : inner_(spooler, std::move(printer), std::move(profile)) {}
    void set(Align align, bool bold, int width, int height) override {
        inner_.set(align, bold, width, height);
    }
    void set_align(Align align) override { inner_.set_align(align); }
    void textln(std::string_view text) override { inner_.textln(text); }
    // Fails without passing anything on, at a point where the inner printer already holds the text
    // of the ticket.
    void qr(std::string_view, int) override { throw std::runtime_error("QR recusado"); }
    void cut() override { inner_.cut(); }
    void close() override { inner_.close(); }
    // Must be passed on like close: the inner printer is what holds the unfinished ticket, and it
    // has to learn that the ticket is given up.
    void abandon() noexcept override { inner_.abandon(); }

private:
    SpoolerEscposPrinter inner_;
};

TEST_F(PipelineDetails, DefaultTicketThatFailsHalfWayIsNeverSubmitted) {
    // The profile is parsed from the built-in text, so this test does not depend on the settings
    // file.
    const PrinterProfile profile =
        CapabilityDatabase::parse(CapabilityDatabase::builtin_text()).profile("TM-T20II");
    PrinterService service_without_qr(
        spooler, clock, [] { return "default"; },
        [&](std::string_view printer) -> std::unique_ptr<EscposDriver> {
            return std::make_unique<FailingQrPrinter>(*spooler, std::string(printer), profile);
        });
    spooler->printer("P");
    TicketData data = test_ticket();
    // A QR code has to be in the data, as the failure is raised only when the layout asks the
    // driver for one.
    data["qrcode"] = "https://fila.example/T001";
    EXPECT_EQ(service_without_qr.print_ticket("P", data),
              base::Outcome::failure("Erro ao imprimir: QR recusado"));
    EXPECT_TRUE(spooler->printer("P").documents.empty());
    // No document was even started, so the text written before the failure was held back in the
    // driver and half a ticket could not reach the paper.
    EXPECT_EQ(spooler->count("start_doc"), 0u) << ::testing::PrintToString(spooler->calls());
    EXPECT_EQ(spooler->open_handles(), 0u);
}

TEST_F(PipelineDetails, DriverThatCannotBeOpened) {
    // The second callback replaces the way the service makes its driver. What it throws must come
    // back as an outcome that names the printer, not as an exception from print_ticket.
    PrinterService failing(
        spooler, clock, [] { return "default"; },
        [](std::string_view) -> std::unique_ptr<EscposDriver> {
            throw std::runtime_error("sem porta");
        });
    spooler->printer("P");
    EXPECT_EQ(failing.print_ticket("P", test_ticket()),
              base::Outcome::failure("Erro ao conectar à impressora 'P': sem porta"));
    EXPECT_EQ(logs.count("ERROR printer_service: Erro ao conectar à impressora 'P': sem porta"),
              1u);
    // No handle with admin access is opened: the run stops at the driver, with nothing sent that
    // would need purging.
    EXPECT_EQ(spooler->count("open P admin"), 0u);
}

TEST_F(PipelineDetails, UnavailableSpooler) {
    const auto profile =
        CapabilityDatabase::parse(CapabilityDatabase::builtin_text()).profile("TM-T20II");
    // There is no spooler at all, but the driver callback returns a stream that only collects
    // bytes and needs none.
    PrinterService unavailable(
        nullptr, clock, [this] { return layout; },
        [&](std::string_view) { return std::make_unique<EscposStream>(profile); });
    // The classic layout sends its bytes through the spooler itself, so without one it has to
    // fail; the default layout further down writes to the driver and can succeed.
    layout = "thermal_classic";
    EXPECT_EQ(unavailable.print_ticket("P", test_ticket()),
              base::Outcome::failure("Spooler não disponível"));
    layout = "default";
    const double before = clock->elapsed();
    EXPECT_EQ(unavailable.print_ticket("P", test_ticket()),
              base::Outcome::success("Ticket impresso com sucesso"));
    // With no spooler there is no job to search for or follow, so the virtual time spent is 0.4 s
    // + 1.0 s = 1.4 s. The tolerance only absorbs rounding in the sums of doubles.
    EXPECT_NEAR(clock->elapsed() - before, 0.4 + 1.0, 1e-9);  // the pause and the printer watch
}

TEST_F(PipelineDetails, TestPrintMessages) {
    spooler->printer("P");
    EXPECT_EQ(service.test_print("P"),
              base::Outcome::success("Impressão de teste realizada com sucesso!"));
    EXPECT_EQ(logs.count("INFO printer_service: Teste de impressão OK (P)"), 1u);
    EXPECT_EQ(spooler->printer("P").documents.size(), 1u);

    // The failure of a test print has a message of its own, different from the one print_ticket
    // gives for a failed job.
    spooler->printer("Q").submitted_job = job({{0, JOB_STATUS_ERROR}});
    EXPECT_EQ(
        service.test_print("Q"),
        base::Outcome::failure("A impressora não processou o teste.\nVerifique se está ligada, "
                               "conectada e com papel."));

    // A printer that is not ready gives the reason instead of that general message.
    spooler->printer("R").status = PRINTER_STATUS_PAUSED;
    EXPECT_EQ(service.test_print("R"),
              base::Outcome::failure("Impressora não disponível: impressora em pausa"));
}

// A printer someone paused: the test print's leading purge cancels its jobs but leaves that pause
// alone, and the test says why it cannot print, as with an empty queue.
TEST_F(PipelineDetails, TestPrintOnAPausedPrinterWithJobsLeavesThePause) {
    // Both the pause and the job are needed: with jobs in the queue the leading purge has work to
    // do, and it must not resume a printer it found paused.
    spooler->printer("P").status = PRINTER_STATUS_PAUSED;
    spooler->add_job("P", job({{0, 0}}));
    EXPECT_EQ(service.test_print("P"),
              base::Outcome::failure("Impressora não disponível: impressora em pausa"));
    EXPECT_TRUE(spooler->printer("P").jobs.empty());
    // Only the paused bit is tested, so other status bits would not disturb the check.
    EXPECT_NE(spooler->printer("P").status & PRINTER_STATUS_PAUSED, 0u);
}

// Runs on one printer take turns in the order they asked: a server job holds the printer, a
// test print asks, then another job; each waits for the one before it to end.
TEST_F(PipelineDetails, RunsOnOnePrinterTakeTurnsInTheOrderTheyAsked) {
    spooler->printer("P");
    const PrinterProfile profile =
        CapabilityDatabase::parse(CapabilityDatabase::builtin_text()).profile("TM-T20II");
    // Guards `opened` and `go_on`, which the test's own thread and the printing threads both use.
    std::mutex mutex;
    std::condition_variable changed;
    int opened = 0;
    bool go_on = false;
    PrinterService service_with_gate(
        spooler, clock, [] { return "default"; },
        [&](std::string_view printer) -> std::unique_ptr<EscposDriver> {
            std::unique_lock lock(mutex);
            // Only the first driver to be opened waits here, in the middle of its run, and so
            // keeps its turn on the printer. The wait releases the mutex, which lets the test read
            // `opened` and set `go_on` meanwhile.
            if (++opened == 1) {  // the first job holds the printer until the test says so
                changed.notify_all();
                changed.wait(lock, [&] { return go_on; });
            }
            return std::make_unique<SpoolerEscposPrinter>(*spooler, std::string(printer), profile);
        });
    // Polls on the real clock, since the work is done by real threads and virtual time says
    // nothing about them. After five seconds it returns the last answer, so a missing event fails
    // an expectation here and does not loop forever.
    const auto wait_until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    TicketData first = test_ticket();
    first["code"] = "A001";
    TicketData second = test_ticket();
    second["code"] = "A002";
    // Sized in advance, so each thread writes to its own element and the vector never reallocates
    // under them. The elements are read only after all three threads are joined.
    std::vector<base::Outcome> results(3);
    std::thread job([&] { results[0] = service_with_gate.print_ticket("P", first); });
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return opened == 1;
    }));
    // Started only once the first job is known to be inside its driver callback, so it is certain
    // to find the printer taken.
    std::thread test_print([&] { results[1] = service_with_gate.test_print("P"); });
    const std::string waiting =
        "INFO printer_service: Aguardando a impressora P: outra impressão "
        "em andamento";
    // The log line proves that the test print has asked for its turn. Starting the next thread
    // before seeing it would leave the order of the two to chance.
    EXPECT_TRUE(wait_until([&] { return logs.count(waiting) == 1; })) << logs.joined();
    std::thread next_job([&] { results[2] = service_with_gate.print_ticket("P", second); });
    // The same line for the second time means that both runs are now waiting, so the printer can
    // be released.
    EXPECT_TRUE(wait_until([&] { return logs.count(waiting) == 2; })) << logs.joined();
    {
        // The flag is changed under the mutex; otherwise the waiting thread could test it just
        // before the change and then miss the notification.
        std::lock_guard lock(mutex);
        go_on = true;
    }
    changed.notify_all();
    job.join();
    test_print.join();
    next_job.join();

    EXPECT_EQ(results[0], base::Outcome::success("Ticket impresso com sucesso"));
    EXPECT_EQ(results[1], base::Outcome::success("Impressão de teste realizada com sucesso!"));
    EXPECT_EQ(results[2], base::Outcome::success("Ticket impresso com sucesso"));
    std::vector<std::string> codes;
    for (const std::string& document : spooler->printer("P").documents) {
        // "T001" marks the test print's document. Walking through the documents in the order they
        // were stored gives the order in which the runs really printed.
        for (const char* code : {"A001", "T001", "A002"}) {
            if (document.find(code) != std::string::npos) {
                codes.emplace_back(code);
            }
        }
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"A001", "T001", "A002"}));
}

TEST(PipelineSettings, LayoutComesFromTheSettingsFileForEveryJob) {
    test::TempDir tmp;
    test::ScopedEnv appdata("APPDATA", tmp.path().c_str());
    // The temporary directory holds no settings file yet, so the default layout applies.
    EXPECT_EQ(configured_receipt_model(), "default");
    config::AgentConfig settings = config::DEFAULT_CONFIG();
    settings["receipt_model"] = "thermal_classic";
    config::save_config(settings);
    EXPECT_EQ(configured_receipt_model(), "thermal_classic");
    // A value of the wrong type counts as no setting. The same call gave "thermal_classic" just
    // before, so the file is read anew each time and no earlier value is kept.
    settings["receipt_model"] = 5;
    config::save_config(settings);
    EXPECT_EQ(configured_receipt_model(), "default");
}

TEST(PipelineSettings, ProfileComesFromTheSettingsFileAndAnUnknownOneFallsBack) {
    test::TempDir tmp;
    test::ScopedEnv appdata("APPDATA", tmp.path().c_str());
    test::LogCapture logs;
    auto clock = std::make_shared<test::VirtualClock>();
    auto spooler = std::make_shared<test::FakeSpooler>(clock);
    spooler->printer("P");
    const PrinterService service(spooler, clock, [] { return "default"; });
    // Opens a new driver for every call, so each call picks up the settings as they are then.
    // Before any ticket is written, the stream holds just the profile's opening commands, which is
    // enough to tell the profiles apart. The cast to a reference throws if the driver is not a
    // stream.
    const auto first_bytes = [&] {
        auto driver = service._get_printer("P");
        return dynamic_cast<EscposStream&>(*driver).bytes();
    };
    // ESC @ resets the printer and ESC t 3 selects its character table.
    const std::string tm_t20ii("\x1b@\x1bt\x03", 5);
    EXPECT_EQ(configured_printer_profile(), "TM-T20II");
    EXPECT_EQ(first_bytes(), tm_t20ii);

    config::AgentConfig settings = config::DEFAULT_CONFIG();
    settings["printer_profile"] = "ESC/POS 58 mm, PC850, FS ., QR como imagem";
    config::save_config(settings);
    // This profile adds FS . between the reset and the table selection, and it selects table 2, so
    // both differences from the default show in the first bytes.
    EXPECT_EQ(first_bytes(), std::string("\x1b@\x1c.\x1bt\x02", 7));
    EXPECT_EQ(logs.count("ERROR"), 0u);

    // One value is a name that no profile has, the other is not a name at all. Both fall back to
    // the default profile, but they are reported differently.
    for (const config::AgentConfig& bad :
         {config::AgentConfig("Impressora X"), config::AgentConfig(7)}) {
        settings["printer_profile"] = bad;
        config::save_config(settings);
        EXPECT_EQ(first_bytes(), tm_t20ii);
    }
    // Just the unknown name is reported. The file holds the number 7 by now, which falls back
    // without this error, so the count stays at one.
    EXPECT_EQ(logs.count("ERROR printer_service: Perfil de impressora desconhecido nas "
                         "configurações: 'Impressora X'; usando TM-T20II"),
              1u);
    // A number is no name: the default, as other settings of the wrong type.
    EXPECT_EQ(configured_printer_profile(), "TM-T20II");
}

// A job reads the settings once: its layout and its printer profile come from the same load (a
// settings file that cannot be read says so once per job, not once per reading).
TEST(PipelineSettings, AJobLoadsTheSettingsOnce) {
    test::TempDir tmp;
    test::ScopedEnv appdata("APPDATA", tmp.path().c_str());
    // Text that is not valid JSON makes every load of the settings log an error, so the number of
    // error lines gives the number of loads.
    test::write_file(config::get_config_path(), "{ quebrado");
    auto clock = std::make_shared<test::VirtualClock>();
    auto spooler = std::make_shared<test::FakeSpooler>(clock);
    spooler->printer("P");
    // No layout callback is passed, so the service takes the layout from the settings file, as it
    // does the profile.
    const PrinterService service(spooler, clock);
    test::LogCapture logs;
    // Unreadable settings do not stop the job; it prints with the defaults.
    EXPECT_TRUE(service.print_ticket("P", test_ticket()).ok) << logs.joined();
    EXPECT_EQ(logs.count("Erro ao carregar config"), 1u) << logs.joined();
}

}  // namespace
}  // namespace agent::printing
