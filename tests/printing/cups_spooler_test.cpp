// The spooler operations against a real CUPS scheduler (private to the test) whose raw queues
// print to the TCP printer emulator.
#include "escpos/classic_layout.h"
#include "escpos/decoder.h"
#include "escpos/default_layout.h"
#include "printing/printer_service.h"
#include "spooler/cups.h"
#include "spooler/raw_submission.h"
#include "support/cups_queues.h"
#include "support/log_capture.h"
#include "support/printer_emulator.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <future>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace agent::printing {

using namespace escpos;
using namespace spooler;
namespace {

using namespace std::chrono_literals;
using test::scaled;

// The scheduler, its queues and the emulator are static and shared by the whole suite, while each
// test gets its own spooler and service. State therefore carries over from test to test: a test
// must compare the emulator's documents with a count taken at its own start, and must leave
// "pausada" disabled and empty.
class CupsSpooling : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The two other pointers refer to what this object holds and own nothing.
        // TearDownTestSuite deletes only queues, and from then on all three are invalid.
        queues = new test::CupsQueues();
        scheduler = &queues->scheduler;
        emulator = &queues->emulator;
        // This queue has the working emulator as its device, so a refusal seen in a test comes
        // from the queue's rejecting state and not from the printer.
        scheduler->add_raw_queue("recusando", emulator->device_uri());
        scheduler->reject("recusando");
        queues->add_unreachable("inalcancavel");
    }
    static void TearDownTestSuite() { delete queues; }

    static inline test::CupsQueues* queues = nullptr;
    static inline test::CupsScheduler* scheduler = nullptr;
    static inline test::PrinterEmulator* emulator = nullptr;

    // Members are initialized in the order they are declared, so spooler must stay above service,
    // whose initializer reads it. The clock is the real one, so waits in these tests take real
    // time.
    std::shared_ptr<Spooler> spooler = make_cups_spooler(scheduler->server());
    PrinterService service{spooler, std::make_shared<base::SystemClock>()};
};

TEST_F(CupsSpooling, ListsTheQueues) {
    auto names = service.list_printers();
    // The comparison is on sorted names, so the order in which the scheduler lists its queues does
    // not matter. The fixture adds only two of the four; the others come from CupsQueues.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inalcancavel", "pausada", "recibo", "recusando"}));
}

TEST_F(CupsSpooling, RawDocumentReachesThePrinterByteForByteAndIsFollowedToItsEnd) {
    // The length is given because the text holds a zero byte: built from the pointer alone, the
    // string would end after the line feed, at 16 bytes.
    std::string bytes("\x1b@\x1b\x74\x03Senha A042\n\x00\xff\x1dV\x00", 20);
    const std::size_t before_count = emulator->received().size();
    // The snapshot has to be taken before the submission. _find_new_job tells the new job from
    // older ones by comparing with it, so a later snapshot could already contain the job.
    const JobIds before = service._all_job_ids("recibo");
    ASSERT_TRUE(_send_escpos_raw(spooler.get(), "recibo", bytes));
    const auto job = service._find_new_job("recibo", before, 1.1);
    // A fast device may take the job before the first look; then there is nothing to follow.
    if (job) {
        EXPECT_EQ(service._poll_job_result("recibo", *job), base::Outcome::success("done"));
    }
    // The emulator receives the document on its own time, after the submission has returned.
    // Waiting for one document more than before makes back() the one sent here and not one from an
    // earlier test.
    ASSERT_TRUE(emulator->wait_for(before_count + 1, scaled(10s)));
    EXPECT_EQ(emulator->received().back(), bytes);
}

TEST_F(CupsSpooling, DisabledQueueReadsPausedAndRejectingReadsNotAvailable) {
    EXPECT_EQ(service._check_printer_status("pausada"),
              base::Outcome::failure("impressora em pausa"));
    EXPECT_EQ(service._check_printer_status("recusando"),
              base::Outcome::failure("impressora não disponível"));
    EXPECT_EQ(service._check_printer_status("recibo"), base::Outcome::success());
    // A name the scheduler does not know cannot be read: it counts as ready.
    EXPECT_EQ(service._check_printer_status("nao-existe"), base::Outcome::success());
    // A rejecting queue refuses the document itself.
    test::LogCapture logs;
    // The refusal reaches the caller as false, not as an exception, and leaves one error line in
    // the log.
    EXPECT_FALSE(_send_escpos_raw(spooler.get(), "recusando", "x"));
    EXPECT_EQ(logs.count("Erro ao enviar ESC/POS: "), 1u);
}

TEST_F(CupsSpooling, JobStatesMapToWindowsBits) {
    // A pending job on a disabled queue, and a held job.
    const int pending = scheduler->submit_with_lp("pausada", "a");
    const int held = scheduler->submit_with_lp("pausada", "b", {"-H", "hold"});
    auto handle = PrinterHandle::open(*spooler, "pausada", Access::standard);
    ASSERT_TRUE(handle) << handle.error();
    auto jobs = spooler->enum_jobs(handle->id());
    ASSERT_TRUE(jobs) << jobs.error();
    // An absent job gives nullopt, which is unequal to 0. A pending job maps to status 0, so
    // returning 0 for "not found" would let the first check pass without the job being there.
    const auto status_of = [&](int id) -> std::optional<std::uint32_t> {
        for (const auto& j : jobs.value()) {
            if (j.job_id == static_cast<std::uint32_t>(id)) {
                return j.status;
            }
        }
        return std::nullopt;
    };
    EXPECT_EQ(status_of(pending), 0u);
    EXPECT_EQ(status_of(held), JOB_STATUS_PAUSED);
    handle->close();
    // The pause/resume of a purge re-enables the queue; put it back as the other tests expect.
    EXPECT_TRUE(service.purge_print_queue("pausada"));
    scheduler->disable("pausada");
    EXPECT_TRUE(service._all_job_ids("pausada").empty());
}

// The document carries the name given to start_doc, as on Windows.
TEST_F(CupsSpooling, DocumentHasTheNameGivenToStartDoc) {
    // A disabled queue is used so that the job is still there, unprinted, when its attributes are
    // asked for below.
    auto handle = PrinterHandle::open(*spooler, "pausada", Access::standard);
    ASSERT_TRUE(handle) << handle.error();
    // start_doc already returns the job's id, so the query can name the job directly without
    // searching the queue for it.
    const auto job = spooler->start_doc(handle->id(), "Senha A042", "RAW");
    ASSERT_TRUE(job) << job.error();
    ASSERT_TRUE(spooler->write(handle->id(), "ticket"));
    ASSERT_TRUE(spooler->end_doc(handle->id()));

    // The name is read over a separate connection with plain CUPS calls, so the check does not
    // depend on the spooler code under test. The 1 asks for a blocking connection and 5000 is the
    // connect limit in milliseconds.
    http_t* http = httpConnect2(scheduler->server().c_str(), 0, nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    ASSERT_NE(http, nullptr);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    // The URI only tells the scheduler which printer is meant. The request travels over the
    // connection opened above, whatever host the URI names.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/printers/pausada");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id",
                  static_cast<int>(job.value()));
    // cupsDoRequest frees the request itself, so only the response is deleted below; deleting the
    // request too would free it twice.
    ipp_t* response = cupsDoRequest(http, request, "/");
    ipp_attribute_t* name = ippFindAttribute(response, "document-name-supplied", IPP_TAG_ZERO);
    // A missing attribute is compared as "(none)", so the test fails with a readable value.
    EXPECT_STREQ(name != nullptr ? ippGetString(name, 0, nullptr) : "(none)", "Senha A042");
    ippDelete(response);
    httpClose(http);

    // The job would otherwise stay in the shared disabled queue and be found by other tests that
    // expect it empty.
    EXPECT_TRUE(spooler->set_job(handle->id(), job.value(), JobCommand::remove));
}

TEST_F(CupsSpooling, JobStuckOnAnUnreachableDeviceTimesOutAndIsPurged) {
    const JobIds before = service._all_job_ids("inalcancavel");
    ASSERT_TRUE(_send_escpos_raw(spooler.get(), "inalcancavel", "ticket"));
    // Here the job must be found, unlike on "recibo": the device cannot be reached, so the job
    // cannot print and leave before the first look.
    const auto job = service._find_new_job("inalcancavel", before, 1.1);
    ASSERT_TRUE(job.has_value());
    // The explicit limit of 2.0 seconds keeps this wait on the real clock short. The job never
    // finishes, so the poll has to end with "timeout".
    EXPECT_EQ(service._poll_job_result("inalcancavel", *job, 2.0),
              base::Outcome::failure("timeout"));
    test::LogCapture logs;
    EXPECT_TRUE(service.purge_print_queue("inalcancavel"));
    EXPECT_TRUE(service._all_job_ids("inalcancavel").empty());
    EXPECT_EQ(logs.count("Fila de impressão limpa com sucesso (inalcancavel)"), 1u)
        << logs.joined();
    // The queue reads ready again, which shows that the purge left no pause behind.
    EXPECT_EQ(service._check_printer_status("inalcancavel"), base::Outcome::success());
}

TEST_F(CupsSpooling, ClassicAndDefaultTicketsArriveAsOneJobEach) {
    const nlohmann::ordered_json ticket{{"header", "Atendimento"},
                                        {"code", "A042"},
                                        {"services", "Caixa preferencial"},
                                        {"created_date", "16/12/2026 09:30"},
                                        {"footer", "Obrigado"},
                                        {"qrcode", "https://fila.example/A042"}};
    // Both tickets are counted from this number: the classic one must bring the total to before +
    // 1 and the default one to before + 2.
    const std::size_t before = emulator->received().size();
    // The classic layout goes to the spooler as ready-made bytes, without a driver, so what
    // arrives can be compared directly with build_classic_ticket for the same data.
    EXPECT_EQ(format_ticket_thermal_classic(spooler.get(), "recibo", ticket),
              base::Outcome::success("Ticket impresso com sucesso"));
    ASSERT_TRUE(emulator->wait_for(before + 1, scaled(10s)));
    EXPECT_EQ(emulator->received().back(), build_classic_ticket(ticket));

    // The default layout is written through a driver, and the document is awaited only after the
    // driver has been closed.
    auto driver = service._get_printer("recibo");
    format_ticket(*driver, ticket);
    driver->close();
    ASSERT_TRUE(emulator->wait_for(before + 2, scaled(10s)));
    // The same ticket is formatted into a stream that only collects bytes. A difference therefore
    // comes from the driver or the transport, not from the layout code, which both sides share.
    EscposStream expected(CapabilityDatabase::load().profile(PRINTER_PROFILE));
    format_ticket(expected, ticket);
    const std::string received = emulator->received().back();
    EXPECT_EQ(received, expected.bytes()) << escpos::describe_escpos(received);
    // The exact total shows that neither ticket was split into several jobs; waiting for before +
    // 2 alone would not notice an extra one.
    EXPECT_EQ(emulator->received().size(), before + 2);
    EXPECT_THROW(service._get_printer("nao-existe"), std::runtime_error);
}

TEST_F(CupsSpooling, PrinterStatusMappingTable) {
    using R = std::vector<std::string>;
    // Each row gives an IPP printer-state (3 idle, 4 processing, 5 stopped), its state reasons,
    // whether the queue accepts jobs, and the bits expected. Bits from several reasons add up:
    // "media-empty-error" with "media-jam-warning" gives paper out and paper jam together, so for
    // these two the severity suffix does not matter.
    const struct {
        int state;
        R reasons;
        bool accepting;
        std::uint32_t bits;
    } rows[] = {
        {3, {"none"}, true, 0},
        {4, {"none"}, true, PRINTER_STATUS_PRINTING},
        {5, {"paused"}, true, PRINTER_STATUS_PAUSED},
        {3, {"none"}, false, PRINTER_STATUS_NOT_AVAILABLE},
        {3, {"offline-report"}, true, PRINTER_STATUS_OFFLINE},
        {3,
         {"media-empty-error", "media-jam-warning"},
         true,
         PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_PAPER_JAM},
        {3, {"other-error"}, true, PRINTER_STATUS_ERROR},
        {4, {"connecting-to-device"}, true, PRINTER_STATUS_PRINTING},
        // Only an error, or a reason without a severity, is a printer error.
        {3, {"other"}, true, PRINTER_STATUS_ERROR},
        {3, {"other-warning"}, true, 0},
        {3, {"other-report"}, true, 0},
        {3, {"shutdown-warning"}, true, 0},
    };
    for (const auto& row : rows) {
        // The reasons are printed on failure because several rows share the same state and differ
        // only in them.
        EXPECT_EQ(cups_printer_status(row.state, row.reasons, row.accepting), row.bits)
            << ::testing::PrintToString(row.reasons);
    }
    // The first argument is the IPP job-state: 4 held, 6 stopped, 7 canceled, 8 aborted, 9
    // completed. State 7 alone is ambiguous, and the reasons decide between deleted and error.
    EXPECT_EQ(cups_job_status(7, {}), JOB_STATUS_DELETED);
    // A person's cancel is a deletion; a cancel or stop by the system on an error is an error.
    EXPECT_EQ(cups_job_status(7, {"job-canceled-by-user"}), JOB_STATUS_DELETED);
    EXPECT_EQ(cups_job_status(7, {"job-canceled-by-operator"}), JOB_STATUS_DELETED);
    EXPECT_EQ(cups_job_status(7, {"aborted-by-system"}), JOB_STATUS_ERROR);
    // State and reason each add a bit: stopped gives paused, and the system's abort adds the error
    // bit.
    EXPECT_EQ(cups_job_status(6, {"aborted-by-system"}), JOB_STATUS_PAUSED | JOB_STATUS_ERROR);
    EXPECT_EQ(cups_job_status(8, {}), JOB_STATUS_ERROR);
    EXPECT_EQ(cups_job_status(9, {}), JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE);
    EXPECT_EQ(cups_job_status(4, {"job-incoming"}), JOB_STATUS_PAUSED | JOB_STATUS_SPOOLING);
}

TEST(CupsUnreachable, SchedulerThatIsNotThereMeansReadyAndEmpty) {
    test::TempDir tmp;
    // The socket path lies in a fresh temporary directory where nothing creates it, so each
    // connection attempt fails at once.
    PrinterService service(make_cups_spooler((tmp / "nenhum.sock").string()),
                           std::make_shared<base::SystemClock>());
    test::LogCapture logs;
    EXPECT_EQ(service._check_printer_status("recibo"), base::Outcome::success());
    EXPECT_TRUE(service._all_job_ids("recibo").empty());
    EXPECT_TRUE(service.list_printers().empty());
    EXPECT_EQ(logs.count("ERROR printer_service: Erro ao listar impressoras: CUPS ("), 1u)
        << logs.joined();
}

// A listening socket on the loopback or at a path, and one whose backlog is full, so that a
// further connection is never completed.
class Listener {
public:
    // Binding with port 0 lets the kernel choose a free port, and getsockname then reads it back
    // for the address. With `full` set, the backlog is filled before the listener is returned.
    static Listener tcp(bool full) {
        Listener l;
        // The descriptor goes straight into the object, so if a later step throws, the destructor
        // closes it.
        l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(l.fd_, 0) != 0 ||
            ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("listener");
        }
        l.address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        // Connections that are never accepted fill the backlog: the kernel drops the next SYN.
        for (int i = 0; full && i < 4; ++i) {
            // The sockets are non-blocking because connect would otherwise hang here once the
            // backlog is full, which is the very state being set up. The result of connect is
            // ignored for the same reason.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
            // The clients stay open for the listener's lifetime, so that the places they take in
            // the backlog are not given up.
            l.clients_.push_back(c);
        }
        // The handshakes run in the kernel after connect has returned; the pause gives them time
        // to fill the backlog.
        std::this_thread::sleep_for(100ms);
        return l;
    }
    // A socket at `path`: listening or only bound (nothing accepts), with the file's `mode`.
    static Listener local(const std::string& path, bool listening, mode_t mode) {
        Listener l;
        l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit into sun_path: a longer one is cut, and the bound name would then
        // differ from address_.
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        // chmod comes after bind because bind creates the socket file, and does so under the
        // process's umask. Setting the mode afterwards gives exactly the one asked for.
        if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            (listening && ::listen(l.fd_, 8) != 0) || ::chmod(path.c_str(), mode) != 0) {
            throw std::runtime_error("local listener");
        }
        l.address_ = path;
        return l;
    }
    // Setting the source's descriptor to -1 and emptying its client list keeps its destructor from
    // closing sockets that now belong to the new object.
    Listener(Listener&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          clients_(std::move(other.clients_)),
          address_(std::move(other.address_)) {}
    // Assignment would first have to close the sockets already held. The factories need only move
    // construction, so it is ruled out.
    Listener& operator=(Listener&&) = delete;
    ~Listener() {
        for (const int c : clients_) {
            ::close(c);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    const std::string& address() const { return address_; }

private:
    Listener() = default;
    int fd_ = -1;
    std::vector<int> clients_;
    std::string address_;
};

// The printer list's error for `server`, read by a user without special rights: as root, in a
// child process that has given them up (root may open any socket file).
std::string list_error_as_ordinary_user(const std::string& server) {
    // The spooler is created inside the lambda, so in the child it connects with the reduced
    // rights. A success returns "(listed)", which cannot be mistaken for an expected error.
    const auto list_error = [&] {
        auto printers = make_cups_spooler(server)->enum_printers();
        return printers ? std::string("(listed)") : printers.error();
    };
    if (::geteuid() != 0) {
        return list_error();
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Any failed step skips the listing, so a result obtained as root is never
        // reported.
        const bool dropped =
            ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
        const std::string error = dropped ? list_error() : "setuid failed";
        (void)!::write(fds[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string error;
    char buffer[256];
    // read returns 0 only when no write end is open, which is why the parent closes its own copy
    // first. The pipe is drained before waitpid, so a child with a long message cannot block on a
    // full pipe.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) {
        error.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return error;
}

// A scheduler that cannot be reached is named with the cause a person can act on, taken from
// the connection attempt itself.
TEST(CupsUnreachable, TheCauseOfAFailedConnectionIsNamed) {
    test::TempDir tmp;
    const std::string bound_only = (tmp / "sem-escuta.sock").string();
    const std::string locked = (tmp / "restrito.sock").string();
    const std::string missing = (tmp / "nenhum.sock").string();
    // Mode 0777 lets everyone open the file, so the only thing left to fail is that nobody
    // listens.
    const Listener refusing = Listener::local(bound_only, false, 0777);
    // This one listens, but its mode forbids opening it, so only the permission can fail. The
    // directory is then made searchable for all; otherwise the ordinary user would get "Permission
    // denied" for the other two paths as well.
    const Listener forbidden = Listener::local(locked, true, 0);
    ::chmod(tmp.path().c_str(), 0755);
    const Listener full = Listener::tcp(true);
    const std::string closed_port = "127.0.0.1:" + std::to_string(test::refused_port());
    // The rows with a port or a path show the address as given, while the bare host name appears
    // with the default IPP port 631 added. The .invalid domain is reserved and never resolves.
    const struct {
        const char* cause;
        std::string server;
        std::string error;
    } rows[] = {
        {"nothing listens on the port", closed_port,
         "CUPS (" + closed_port + "): Connection refused"},
        {"a socket file nobody listens on", bound_only,
         "CUPS (" + bound_only + "): Connection refused"},
        {"no socket file", missing, "CUPS (" + missing + "): No such file or directory"},
        {"a socket file the user may not open", locked, "CUPS (" + locked + "): Permission denied"},
        {"a listener that never completes the connection", full.address(),
         "CUPS (" + full.address() + "): Connection timed out"},
        {"a host name nobody knows", "nao-existe.invalid",
         "CUPS (nao-existe.invalid:631): Name or service not known"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(list_error_as_ordinary_user(row.server), row.error) << row.cause;
    }
    // The printer list's log line carries it.
    test::LogCapture logs;
    PrinterService service(make_cups_spooler(closed_port), std::make_shared<base::SystemClock>());
    EXPECT_TRUE(service.list_printers().empty());
    EXPECT_EQ(logs.count("ERROR printer_service: Erro ao listar impressoras: CUPS (" + closed_port +
                         "): Connection refused"),
              1u)
        << logs.joined();
}

// A scheduler address that takes connections (the kernel completes them from the backlog) and
// never answers a request.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The backlog of 64 leaves room for the connections of the operations below, none of which
        // is accepted.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("silent server");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(); }
    // A copy would hold the same descriptor and close it a second time.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Resets the waiting connections, which wakes a client that is still waiting.
    void close() {
        // The test may close the server before the destructor does; the -1 makes the second call
        // do nothing.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Every spooler operation gives up on a scheduler that never answers within seconds and gives
// its neutral answer, so no bounded wait of the pipeline stretches and the printer monitor does
// not hold up the connection loop.
TEST(CupsUnreachable, SchedulerThatNeverAnswersIsGivenUpWithinSeconds) {
    SilentServer silent;
    PrinterService service(make_cups_spooler(silent.address()),
                           std::make_shared<base::SystemClock>());
    // Each entry returns true when the operation gave its neutral answer. That answer differs:
    // readiness counts as success and the lists are empty, while purge and raw submission report
    // false.
    const std::pair<const char*, std::function<bool()>> operations[] = {
        {"readiness",
         [&] { return service._check_printer_status("recibo") == base::Outcome::success(); }},
        {"snapshot", [&] { return service._all_job_ids("recibo").empty(); }},
        {"printer list", [&] { return service.list_printers().empty(); }},
        {"purge", [&] { return !service.purge_print_queue("recibo"); }},
        {"raw submission", [&] { return !_send_escpos_raw(service.spooler(), "recibo", "x"); }},
    };
    for (const auto& [name, operation] : operations) {
        // The operation runs on its own thread so that the test can stop waiting for it after the
        // limit.
        auto answer = std::async(std::launch::async, operation);
        if (answer.wait_for(scaled(12s)) != std::future_status::ready) {
            // The server is closed before the wait so that the stuck client wakes up. The
            // destructor of a future from std::async also blocks until the task ends, so leaving
            // without this would hang the test.
            silent.close();
            answer.wait();
            FAIL() << name << " was still waiting for the scheduler";
        }
        EXPECT_TRUE(answer.get()) << name;
    }
}

}  // namespace
}  // namespace agent::printing
