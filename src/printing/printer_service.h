// Spooler operations: readiness, queue snapshots, job and printer watches, the queue purge and
// the printer list. Each opens its own handle, closes it on every path and answers a fixed
// neutral value on failure; none throws.
#pragma once

#include "base/clock.h"
#include "base/outcome.h"
#include "escpos/driver.h"
#include "escpos/ticket.h"
#include "paused_marker.h"
#include "paused_printers.h"
#include "printer_turns.h"
#include "spooler/spooler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent::printing {

using JobIds = std::set<std::uint32_t>;

// How long a process that ends waits for the spooler calls it gave up on: twice a call's bound.
inline constexpr std::chrono::milliseconds LATE_CALLS_WAIT{6000};

class PrinterService {
public:
    // Reads the receipt layout ("receipt_model") for one job.
    using LayoutReader = std::function<std::string()>;
    // Reads the printer profile's name ("printer_profile") for one job.
    using ProfileReader = std::function<std::string()>;
    // Opens the ESC/POS driver on a printer; may throw.
    using DriverOpener = std::function<std::unique_ptr<escpos::EscposDriver>(std::string_view)>;

    // A null `spooler` is the unavailable mode. Without a reader the layout comes from the
    // settings file; without an opener the driver is `_get_printer`.
    // `paused_marker` is the file that names the printers a purge left paused (PausedMarker);
    // none without a path.
    PrinterService(std::shared_ptr<spooler::Spooler> spooler, std::shared_ptr<base::Clock> clock,
                   LayoutReader read_layout = {}, DriverOpener open_driver = {},
                   std::filesystem::path paused_marker = {});

    // How long a run waits for another process that holds the printer (OTHER_PROCESS_WAIT
    // unless set, before any run).
    void set_turn_wait(std::chrono::milliseconds wait) {
        turns_ = std::make_unique<PrinterTurns>(turns_->folder(), wait);
    }
    // Where the profile's name comes from; by default the settings file.
    void set_profile_reader(ProfileReader read_profile) { read_profile_ = std::move(read_profile); }
    // The profile the next job prints for (see resolve_printer_profile). Throws when the
    // capability database cannot be had.
    escpos::PrinterProfile printer_profile() const;

    bool available() const { return spooler_ != nullptr; }
    spooler::Spooler* spooler() const { return spooler_.get(); }
    base::Clock& clock() const { return *clock_; }

    // (ready, reason); a printer whose state cannot be read counts as ready.
    base::Outcome _check_printer_status(std::string_view printer) const;
    // The IDs of the first 100 jobs of the queue, whatever their status.
    JobIds _all_job_ids(std::string_view printer) const;
    // A job that is not among `before`, looked for every 0.15 s until the time-out.
    std::optional<std::uint32_t> _find_new_job(std::string_view printer, const JobIds& before,
                                               double timeout = 1.5) const;
    // Follows a job until it leaves the queue, is done, or fails: (ok, reason) with reason
    // "ok", "done", "timeout", "status=0x...." or "printer: ...".
    base::Outcome _poll_job_result(std::string_view printer, std::uint32_t job_id,
                                   double timeout = 8.0) const;
    // Watches the printer's readiness for `period`.
    base::Outcome _poll_printer_stable(std::string_view printer, double period = 0.8) const;
    // Administrator access, else default access, else nothing.
    std::optional<spooler::PrinterHandle> _open_printer_admin(std::string_view printer) const;
    // Pauses, cancels and deletes every job, purges, waits up to 3 s, resumes. True when the
    // queue ended empty. The printer is named in the marker file before the pause and taken out
    // once the spooler confirms the resume, which is tried again while it does not answer.
    bool purge_print_queue(std::string_view printer) const;
    // For the way out of the process: resumes every printer that a purge under way has paused
    // (after waiting, 2 s at most, for a pause call under way) or left paused, and from then on
    // purges leave the printer running. Never throws.
    void resume_paused_printers() const;
    // For a process that ends right after its print (the diagnosis's test print, the
    // calibration): a spooler call that the bound gave up on may still land (a purge's pause),
    // and the calls queued behind it on its handle (that purge's resume) would end with the
    // process. Waits until none is left, `wait` at most, then resume_paused_printers. Never
    // throws.
    void resume_before_exit(std::chrono::milliseconds wait = LATE_CALLS_WAIT) const;
    // Resumes each printer that a purge left paused (named in the marker file, or whose resume
    // was not confirmed), unless a purge is under way on it; a printer no longer paused is only
    // taken out of the marker. For the start, and run by the readiness check while any is left.
    // Never throws; true when none is left.
    bool heal_paused_printers() const;
    std::vector<std::string> list_printers() const;
    // The ESC/POS driver opened on `printer` with the configured profile ("TM-T20II" unless the
    // settings name another). Throws when the printer or the capability database cannot be had.
    std::unique_ptr<escpos::EscposDriver> _get_printer(std::string_view printer) const;

    // Prints one ticket and decides from the spooler whether the printer really took it. The
    // message is for the user and the server; never throws for a spooler or driver failure.
    // Once the data is valid, waits for its turn on the printer (PrinterTurns); fails with
    // PRINTER_BUSY when another process held it for the whole wait. So do the two below.
    base::Outcome print_ticket(std::string_view printer, const escpos::TicketData& data) const;
    // Purges the queue and prints the fixed test ticket, with the test's own messages; all of
    // it in one turn on the printer.
    base::Outcome test_print(std::string_view printer) const;
    // Purges the queue and prints the calibration ticket through the same watch as a ticket,
    // in one turn on the printer: (true, "Ticket de calibração impresso") or the failure.
    base::Outcome print_calibration(std::string_view printer) const;

private:
    // Nothing when another process held the printer for the whole wait (logged).
    std::optional<PrinterTurns::Turn> take_turn(std::string_view printer) const;
    // The pipeline after the validation, within the caller's turn.
    base::Outcome print_in_turn(std::string_view printer, const escpos::TicketData& data) const;
    // Checks the printer, purges leftovers, runs `submit` and watches the printer and the new
    // job; success carries no message.
    base::Outcome submit_and_watch(std::string_view printer,
                                   const std::function<base::Outcome()>& submit) const;
    // One look at the queue: open, the first 100 jobs, close. Never throws.
    spooler::Expected<std::vector<spooler::JobInfo>> read_queue(std::string_view printer) const;
    base::Outcome submit_default(std::string_view printer, const escpos::TicketData& data) const;
    base::Outcome submit_classic(std::string_view printer, const escpos::TicketData& data) const;
    // The resume, tried `attempts` times while the spooler fails it; true once it succeeded or
    // the spooler shows the printer not paused.
    bool resume(spooler::HandleId handle, int attempts) const;
    // Whether a pause of `printer` by this process may still reach the spooler: its call is under
    // way, or it was not confirmed and the spooler's bound gave up on calls that have not ended
    // yet (bounded_spooler.h).
    bool pause_may_land_late(const std::string& printer) const;
    // The printers the marker or this process still has to resume, no purge under way on them.
    std::vector<std::string> left_paused() const;

    std::shared_ptr<spooler::Spooler> spooler_;
    std::shared_ptr<base::Clock> clock_;
    LayoutReader read_layout_;
    ProfileReader read_profile_;
    DriverOpener open_driver_;
    // Behind pointers, so that a service can still be moved.
    std::unique_ptr<PrinterTurns> turns_ = std::make_unique<PrinterTurns>();
    std::unique_ptr<PausedPrinters> paused_ = std::make_unique<PausedPrinters>();
    std::unique_ptr<PausedMarker> marker_;
    std::unique_ptr<std::mutex> healing_ = std::make_unique<std::mutex>();
};

// A run's failure when another process of the agent (the diagnosis, the calibration, or the
// agent itself) held the printer for the whole wait.
inline constexpr std::string_view PRINTER_BUSY =
    "Impressora ocupada por outro programa do agente. Tente novamente em instantes.";

// The test ticket that test_print sends.
escpos::TicketData test_ticket();

// The receipt layout saved in the settings file: "default" unless it holds a text.
std::string configured_receipt_model();

inline constexpr std::string_view PRINTER_PROFILE = escpos::DEFAULT_PRINTER_PROFILE;

// The printer profile's name saved in the settings file: the default profile unless it holds a
// non-empty text.
std::string configured_printer_profile();

// The profile `name` names in `db`; an unknown name logs one error line and gives the default
// profile, as other bad settings give their defaults.
escpos::PrinterProfile resolve_printer_profile(const escpos::CapabilityDatabase& db,
                                               std::string_view name);

// A service for `spooler`; a null spooler logs the one unavailability warning.
std::unique_ptr<PrinterService> make_printer_service(std::shared_ptr<spooler::Spooler> spooler,
                                                     std::shared_ptr<base::Clock> clock);

// The process-wide service over the system spooler and the real clock. Where the build has no
// spooler, it logs one warning when first used and runs in the unavailable mode.
PrinterService& printer_service();

}  // namespace agent::printing
