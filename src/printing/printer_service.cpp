/*
 * Reads a printer's state and queue through the spooler, follows a submitted job to its end, and
 * empties a queue by pausing the printer, cancelling its jobs and resuming it. The purge records
 * its pause in paused_ and marker_ before making it, so that a resume that fails can be made later
 * by the readiness check, which heals before it looks. A spooler that cannot be asked counts as a
 * ready printer or an empty queue: only a state it reports blocks a print. The last functions
 * choose the printer profile and build the shared service.
 */
#include "printer_service.h"

#include "base/logging.h"
#include "config/config.h"

#include <algorithm>

namespace agent::printing {

using namespace escpos;
using namespace spooler;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::PRINTER_SERVICE_LOGGER);
}

constexpr double NEW_JOB_INTERVAL = 0.15;
constexpr double JOB_POLL_INTERVAL = 0.3;
constexpr double PRINTER_POLL_INTERVAL = 0.25;
constexpr double PURGE_WAIT = 3.0;
constexpr double PURGE_POLL_INTERVAL = 0.2;
// A resume the spooler does not answer is sent again: the purge tries it this many times (the
// way out and the heal: paused_printers.cpp).
constexpr int PURGE_RESUME_ATTEMPTS = 3;
constexpr double RESUME_RETRY_INTERVAL = 0.5;

struct StatusRule {
    std::uint32_t bit;
    const char* reason;
};

// The first bit set decides.
constexpr StatusRule READINESS_RULES[] = {
    {PRINTER_STATUS_PAUSED, "impressora em pausa"},
    {PRINTER_STATUS_OFFLINE, "impressora offline"},
    {PRINTER_STATUS_ERROR, "impressora em estado de erro"},
    {PRINTER_STATUS_NOT_AVAILABLE, "impressora não disponível"},
};

}  // namespace

// turns_ reads paused_marker before marker_ moves it away. Members are initialised in the order
// the class declares them, whatever the order written here, so turns_ has to be declared ahead of
// marker_. An empty read_layout is replaced by the configured model; an empty open_driver stays
// empty, and submit_default then uses _get_printer.
PrinterService::PrinterService(std::shared_ptr<Spooler> spooler, std::shared_ptr<base::Clock> clock,
                               LayoutReader read_layout, DriverOpener open_driver,
                               std::filesystem::path paused_marker)
    : spooler_(std::move(spooler)),
      clock_(std::move(clock)),
      read_layout_(read_layout ? std::move(read_layout) : configured_receipt_model),
      open_driver_(std::move(open_driver)),
      // The printers' lock files lie beside the marker, in the settings folder.
      turns_(std::make_unique<PrinterTurns>(paused_marker.empty() ? std::filesystem::path()
                                                                  : paused_marker.parent_path())),
      marker_(std::make_unique<PausedMarker>(std::move(paused_marker))) {}

// Fails only on a status bit listed in READINESS_RULES. No spooler, a printer that cannot be
// opened or read, and an exception all count as ready, so a failed query does not block printing.
base::Outcome PrinterService::_check_printer_status(std::string_view printer) const {
    if (!spooler_) {
        return base::Outcome::success();
    }
    // A printer that a purge left paused would fail this check for good: resume it first.
    heal_paused_printers();
    std::string failure;
    try {
        auto handle = PrinterHandle::open(*spooler_, printer, Access::standard);
        if (!handle) {
            failure = handle.error();
        } else {
            auto info = spooler_->get_printer(handle->id());
            auto closed = handle->close();
            if (!info) {
                failure = info.error();
            } else {
                log()->debug("printer_status({}) status={:#x} attrs={:#x}", printer, info->status,
                             info->attributes);
                if (!closed) {
                    failure = closed.error();
                } else {
                    for (const auto& rule : READINESS_RULES) {
                        if ((info->status & rule.bit) != 0) {
                            return base::Outcome::failure(rule.reason);
                        }
                    }
                    return base::Outcome::success();
                }
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log()->debug("Verificação de status da impressora: {}", failure);
    return base::Outcome::success();
}

// Needs spooler_ to be set; _all_job_ids and _poll_job_result test it first. Exceptions become a
// SpoolerError, which leaves those callers a single failure path.
Expected<std::vector<JobInfo>> PrinterService::read_queue(std::string_view printer) const {
    try {
        auto handle = PrinterHandle::open(*spooler_, printer, Access::standard);
        if (!handle) {
            return SpoolerError{handle.error()};
        }
        return spooler_->enum_jobs(handle->id());  // the handle closes on the way out
    } catch (const std::exception& e) {
        return SpoolerError{e.what()};
    }
}

// A queue that cannot be read gives the same empty set as a queue without jobs. In
// submit_and_watch that means no purge before printing, and in purge_print_queue it ends the wait
// for the queue to empty.
JobIds PrinterService::_all_job_ids(std::string_view printer) const {
    JobIds ids;
    if (!spooler_) {
        return ids;
    }
    auto jobs = read_queue(printer);
    if (!jobs) {
        log()->debug("EnumJobs (all): {}", jobs.error());
        return ids;
    }
    for (const auto& job : jobs.value()) {
        ids.insert(job.job_id);
    }
    return ids;
}

std::optional<std::uint32_t> PrinterService::_find_new_job(std::string_view printer,
                                                           const JobIds& before,
                                                           double timeout) const {
    if (!spooler_) {
        return std::nullopt;
    }
    const auto deadline = clock_->now() + base::seconds(timeout);
    // The deadline is tested before the sleep, not after it. With a timeout of 1.1 and steps of
    // 0.15 there are up to 8 looks, the last about 1.2 s in.
    while (clock_->now() < deadline) {
        clock_->sleep_for(base::seconds(NEW_JOB_INTERVAL));
        for (const std::uint32_t id : _all_job_ids(printer)) {
            if (before.count(id) == 0) {
                return id;  // the lowest new ID: the first one submitted
            }
        }
    }
    return std::nullopt;
}

// A job counts as finished when it has left the queue, carries a done bit, or its queue cannot be
// read. The printer's state, read one interval later, then has the last word, so an error that
// shows only after the job has gone still fails the print.
base::Outcome PrinterService::_poll_job_result(std::string_view printer, std::uint32_t job_id,
                                               double timeout) const {
    if (!spooler_) {
        return base::Outcome::success("ok");
    }
    const auto deadline = clock_->now() + base::seconds(timeout);
    bool finished = false;
    while (clock_->now() < deadline) {
        auto jobs = read_queue(printer);
        if (!jobs) {
            log()->debug("_poll_job_result EnumJobs: {}", jobs.error());
            finished = true;
            break;
        }
        const auto& list = jobs.value();
        const auto entry = std::find_if(list.begin(), list.end(),
                                        [&](const JobInfo& j) { return j.job_id == job_id; });
        if (entry == list.end()) {
            finished = true;  // the job has left the queue
            break;
        }
        log()->debug("_poll_job_result job={} status={:#06x}", job_id, entry->status);
        // Tested before the done bits, so a job that shows both fails.
        if ((entry->status & JOB_ERROR_MASK) != 0) {
            return base::Outcome::failure(fmt::format("status=0x{:04x}", entry->status));
        }
        if ((entry->status & JOB_DONE_MASK) != 0) {
            finished = true;
            break;
        }
        clock_->sleep_for(base::seconds(JOB_POLL_INTERVAL));
    }
    // Reached with `finished` false only when time ran out. submit_and_watch searches for this
    // very word to choose its message.
    if (!finished) {
        return base::Outcome::failure("timeout");
    }
    clock_->sleep_for(base::seconds(JOB_POLL_INTERVAL));
    const base::Outcome ready = _check_printer_status(printer);
    log()->debug("_poll_job_result pós-job ({}): ready={} reason={}", printer,
                 ready.ok ? "True" : "False", ready.message);
    if (!ready.ok) {
        return base::Outcome::failure("printer: " + ready.message);
    }
    return base::Outcome::success("done");
}

base::Outcome PrinterService::_poll_printer_stable(std::string_view printer, double period) const {
    const auto deadline = clock_->now() + base::seconds(period);
    // With a period of 0.8 and steps of 0.25 the printer is checked four times, at about 0.25,
    // 0.5, 0.75 and 1.0 s. The first failure ends the watch.
    while (clock_->now() < deadline) {
        clock_->sleep_for(base::seconds(PRINTER_POLL_INTERVAL));
        base::Outcome ready = _check_printer_status(printer);
        if (!ready.ok) {
            return ready;
        }
    }
    return base::Outcome::success();
}

// Falls back to standard access when administrator access is refused. The status can then still be
// read, but the spooler may refuse commands such as pause or purge, so callers have to look at
// each command's result.
std::optional<PrinterHandle> PrinterService::_open_printer_admin(std::string_view printer) const {
    if (!spooler_) {
        return std::nullopt;
    }
    try {
        auto admin = PrinterHandle::open(*spooler_, printer, Access::administrator);
        if (admin) {
            return std::move(admin.value());
        }
        auto standard = PrinterHandle::open(*spooler_, printer, Access::standard);
        if (standard) {
            return std::move(standard.value());
        }
        log()->debug("OpenPrinter admin: {}", standard.error());
    } catch (const std::exception& e) {
        log()->debug("OpenPrinter admin: {}", e.what());
    }
    return std::nullopt;
}

// True only when there were jobs and the last look finds none. False also covers an already empty
// queue, so it is not an error by itself; submit_and_watch ignores the result.
bool PrinterService::purge_print_queue(std::string_view printer) const {
    if (!spooler_) {
        return false;
    }
    // A purge runs in the printer's turn: the caller's, or one of its own.
    const bool own_turn = !turns_->held_by_this_thread(printer);
    // A turn taken here lasts until the return. A caller that already holds it, such as
    // print_ticket, is not made to take it a second time.
    const std::optional<PrinterTurns::Turn> turn =
        own_turn ? take_turn(printer) : std::optional<PrinterTurns::Turn>();
    if (own_turn && !turn) {
        return false;  // another program holds the printer
    }
    const JobIds jobs = _all_job_ids(printer);
    if (jobs.empty()) {
        return false;
    }
    log()->info("Limpando fila de impressão: {} job(s) ({})", jobs.size(), printer);
    const std::string name(printer);
    bool pausing = false;        // between the pause's start and the purge's end
    bool paused_before = false;  // paused by someone else: the purge leaves that pause alone
    try {
        auto handle = _open_printer_admin(printer);
        if (!handle) {
            return false;
        }
        const HandleId id = handle->id();
        if (const auto info = spooler_->get_printer(id);
            info && (info.value().status & PRINTER_STATUS_PAUSED) != 0) {
            // A pause of this agent's (named in the marker, or not yet confirmed resumed) is
            // still this purge's to end.
            const auto left = left_paused();
            paused_before = std::find(left.begin(), left.end(), name) == left.end();
        }
        // The order of the steps matters: first paused_, which refuses once the process is
        // closing, then the marker file, and only then the pause call. A process that dies after
        // the pause thus leaves the printer's name on disk for a later heal.
        if (paused_before) {
            log()->debug("Impressora já estava em pausa: a limpeza não a pausa nem a retoma ({})",
                         printer);
        } else if (pausing = paused_->pausing(name); !pausing) {
            // Nothing is named either: a name with no pause of ours behind it would have a later
            // heal resume a pause that someone else made.
            log()->debug("Pause printer omitido: o agente está encerrando ({})", printer);
        } else if (!marker_->add(name)) {
            // A pause that no file names would outlive a crash with no heal to end it.
            pausing = false;
            // Takes back the entry that pausing() made, so that close() does not wait for a call
            // that will not come. With `pausing` false, neither the end of the purge nor the catch
            // reports to paused_ again.
            paused_->pause_withdrawn(name);
            log()->warn(
                "Não foi possível registrar a pausa da impressora em {}: a fila é limpa sem "
                "pausá-la ({})",
                marker_->file().string(), printer);
        } else {
            const auto paused = spooler_->set_printer(id, PrinterCommand::pause);
            // A call without an answer may still reach the spooler later. Recorded as unconfirmed,
            // it lets pause_may_land_late hold back a heal that could otherwise overtake it.
            paused_->paused(name, static_cast<bool>(paused));
            if (!paused) {
                log()->debug("Pause printer falhou: {}", paused.error());
            }
        }
        // The results of these calls are not looked at: what counts is the queue as read after the
        // purge.
        for (const std::uint32_t job : jobs) {
            spooler_->set_job(id, job, JobCommand::cancel);
            spooler_->set_job(id, job, JobCommand::remove);
        }
        if (auto purged = spooler_->set_printer(id, PrinterCommand::purge); !purged) {
            log()->debug("SetPrinter PURGE falhou: {}", purged.error());
        }
        const auto deadline = clock_->now() + base::seconds(PURGE_WAIT);
        while (clock_->now() < deadline) {
            if (_all_job_ids(printer).empty()) {
                break;
            }
            clock_->sleep_for(base::seconds(PURGE_POLL_INTERVAL));
        }
        // A pause found at the start and not ours skips the resume and counts as settled.
        const bool resumed = paused_before || resume(id, PURGE_RESUME_ATTEMPTS);
        if (pausing) {
            // Cleared before the calls below, so that if one of them throws, the catch does not
            // report the purge's end again and list a resumed printer as unresumed.
            pausing = false;
            paused_->purge_ended(name, resumed);
            if (resumed) {
                marker_->remove(name);
            } else {
                log()->warn(
                    "Impressora pode ter ficado em pausa ({}): será retomada quando o "
                    "spooler responder",
                    printer);
            }
        }
        handle->close();
    } catch (const std::exception& e) {
        log()->debug("Limpeza da fila: {}", e.what());
        if (pausing) {
            paused_->purge_ended(name, false);  // left to the heal and the way out
        }
    }
    const JobIds left = _all_job_ids(printer);
    if (!left.empty()) {
        log()->warn("Fila ainda contém {} job(s) após limpeza ({})", left.size(), printer);
        return false;
    }
    log()->info("Fila de impressão limpa com sucesso ({})", printer);
    return true;
}

// Sends the command at least once and sleeps only between attempts: 3 attempts without success
// cost two sleeps, 1 s in all. True means that the spooler took the resume or reports the printer
// as not paused.
bool PrinterService::resume(HandleId handle, int attempts) const {
    for (int attempt = 1;; ++attempt) {
        const auto resumed = spooler_->set_printer(handle, PrinterCommand::resume);
        if (resumed) {
            return true;
        }
        log()->debug("Resume printer falhou: {}", resumed.error());
        // A printer that is not paused (the pause was refused, or someone resumed it) needs
        // no resume: the spooler's word on its state counts as well.
        if (const auto info = spooler_->get_printer(handle);
            info && (info.value().status & PRINTER_STATUS_PAUSED) == 0) {
            return true;
        }
        if (attempt >= attempts) {
            return false;
        }
        clock_->sleep_for(base::seconds(RESUME_RETRY_INTERVAL));
    }
}

std::vector<std::string> PrinterService::list_printers() const {
    if (!spooler_) {
        return {};
    }
    try {
        auto printers = spooler_->enum_printers();
        if (printers) {
            return std::move(printers.value());
        }
        log()->error("Erro ao listar impressoras: {}", printers.error());
    } catch (const std::exception& e) {
        log()->error("Erro ao listar impressoras: {}", e.what());
    }
    return {};
}

// Throws without a spooler; submit_default catches that and turns it into a failed outcome.
std::unique_ptr<EscposDriver> PrinterService::_get_printer(std::string_view printer) const {
    if (!spooler_) {
        throw std::runtime_error(std::string(SPOOLER_INTERFACE_NAME) + " não disponível");
    }
    return std::make_unique<SpoolerEscposPrinter>(*spooler_, std::string(printer),
                                                  printer_profile());
}

PrinterProfile PrinterService::printer_profile() const {
    return resolve_printer_profile(CapabilityDatabase::load(),
                                   read_profile_ ? read_profile_() : configured_printer_profile());
}

// An unknown name is logged and replaced by the default profile, so a wrong setting does not stop
// the printing. The profile is returned by value and does not depend on how long `db` lives.
PrinterProfile resolve_printer_profile(const CapabilityDatabase& db, std::string_view name) {
    for (const PrinterProfile& p : db.profiles()) {
        if (p.id == name) {
            return p;
        }
    }
    log()->error("Perfil de impressora desconhecido nas configurações: '{}'; usando {}", name,
                 DEFAULT_PRINTER_PROFILE);
    return db.profile(DEFAULT_PRINTER_PROFILE);
}

std::unique_ptr<PrinterService> make_printer_service(std::shared_ptr<Spooler> spooler,
                                                     std::shared_ptr<base::Clock> clock) {
    if (!spooler) {
        log()->warn("{} não disponível — descoberta de impressoras desabilitada",
                    SPOOLER_INTERFACE_NAME);
    }
    // Stays empty without a spooler or when the settings folder cannot be had. The service is
    // still built, but PausedMarker then keeps no file and PrinterTurns gets an empty folder path.
    std::filesystem::path marker;
    try {
        if (spooler) {
            marker = config::get_config_dir() / PAUSED_MARKER_FILE_NAME;
        }
    } catch (const std::exception& e) {
        log()->warn("Pasta de configurações indisponível: {}", e.what());
    }
    return std::make_unique<PrinterService>(std::move(spooler), std::move(clock),
                                            PrinterService::LayoutReader{},
                                            PrinterService::DriverOpener{}, std::move(marker));
}

PrinterService& printer_service() {
    // Built on the first call, by one thread even if several arrive together. The pointer is
    // released and never deleted, so the service's destructor does not run at exit and code that
    // runs late in the shutdown can still use it.
    static PrinterService* service =
        make_printer_service(system_spooler(), std::make_shared<base::SystemClock>()).release();
    return *service;
}

}  // namespace agent::printing
