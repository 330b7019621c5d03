// The keeping of paused printers: this process's own record (PausedPrinters), and the heal and
// the way out, which resume what a purge left paused, here or in a process that has ended. A
// printer whose turn another run holds (a purge under way in another process of the user) is
// left to that run: its own purge resumes it.
#include "paused_printers.h"

#include "base/logging.h"
#include "printer_service.h"
#include "spooler/bounded_spooler.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace agent::printing {

using namespace spooler;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::PRINTER_SERVICE_LOGGER);
}

// How long the way out waits for a pause call that is under way before it resumes the printer.
constexpr std::chrono::seconds PAUSE_CALL_WAIT{2};
// A resume the spooler does not answer is sent again: the way out twice, a heal once (the
// readiness check heals again on its next run).
constexpr int EXIT_RESUME_ATTEMPTS = 2;
constexpr int HEAL_RESUME_ATTEMPTS = 1;
// How often resume_before_exit looks whether the calls given up on have ended.
constexpr std::chrono::milliseconds LATE_CALL_POLL{20};

}  // namespace

bool PausedPrinters::pausing(const std::string& printer) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    ++pausing_;
    held_.insert(printer);
    in_call_.insert(printer);
    return true;
}

void PausedPrinters::pause_withdrawn(const std::string& printer) {
    {
        std::lock_guard lock(mutex_);
        --pausing_;
        if (const auto it = in_call_.find(printer); it != in_call_.end()) {
            in_call_.erase(it);
        }
        if (const auto it = held_.find(printer); it != held_.end()) {
            held_.erase(it);
        }
    }
    changed_.notify_all();
}

void PausedPrinters::paused(const std::string& printer, bool answered) {
    {
        std::lock_guard lock(mutex_);
        --pausing_;
        if (const auto it = in_call_.find(printer); it != in_call_.end()) {
            in_call_.erase(it);
        }
        if (answered) {
            unconfirmed_.erase(printer);
        } else {
            unconfirmed_.insert(printer);
        }
    }
    changed_.notify_all();
}

void PausedPrinters::purge_ended(const std::string& printer, bool resumed) {
    std::lock_guard lock(mutex_);
    if (const auto it = held_.find(printer); it != held_.end()) {
        held_.erase(it);
    }
    if (resumed) {
        // The purge's resume ran behind its pause, on the same handle.
        unresumed_.erase(printer);
        unconfirmed_.erase(printer);
    } else {
        unresumed_.insert(printer);
    }
}

void PausedPrinters::resumed(const std::string& printer) {
    std::lock_guard lock(mutex_);
    unresumed_.erase(printer);
    unconfirmed_.erase(printer);
}

bool PausedPrinters::in_purge(const std::string& printer) {
    std::lock_guard lock(mutex_);
    return held_.count(printer) != 0;
}

std::vector<std::string> PausedPrinters::unresumed() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& name : unresumed_) {
        if (held_.count(name) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

bool PausedPrinters::pause_unsettled(const std::string& printer) {
    std::lock_guard lock(mutex_);
    return in_call_.count(printer) != 0 || unconfirmed_.count(printer) != 0;
}

std::vector<std::string> PausedPrinters::close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait_until(lock, deadline, [&] { return pausing_ == 0; });
    const std::set<std::string> names(held_.begin(), held_.end());
    return {names.begin(), names.end()};
}

std::vector<std::string> PrinterService::left_paused() const {
    std::vector<std::string> names = paused_->unresumed();
    for (std::string& name : marker_->names()) {
        if (std::find(names.begin(), names.end(), name) == names.end() &&
            !paused_->in_purge(name)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

bool PrinterService::heal_paused_printers() const {
    if (!spooler_) {
        return true;
    }
    std::unique_lock healing(*healing_, std::try_to_lock);
    if (!healing.owns_lock()) {
        return false;  // another thread heals right now
    }
    bool healed = true;
    std::optional<std::vector<std::string>> listed;  // the spooler's printers, read once
    try {
        for (const std::string& name : left_paused()) {
            // The printer's turn: a run that holds it, here or in another process, is under way
            // and resumes what it paused itself. The calling thread's own turn is no such run.
            const bool mine = turns_->held_by_this_thread(name);
            const std::optional<PrinterTurns::Turn> turn =
                mine ? std::nullopt : turns_->try_take(name);
            if (!mine && !turn) {
                healed = false;
                continue;
            }
            if (pause_may_land_late(name)) {
                // The purge's own resume waits behind that pause on the purge's handle; a resume
                // from here could run before the pause lands and leave it with no record.
                healed = false;
                continue;
            }
            auto handle = _open_printer_admin(name);
            if (!handle) {
                if (!listed) {
                    if (auto printers = spooler_->enum_printers()) {
                        listed = std::move(printers.value());
                    }
                }
                if (listed && std::find(listed->begin(), listed->end(), name) == listed->end()) {
                    // Removed or renamed: it can never be opened again.
                    log()->info(
                        "Impressora {} não existe mais no spooler: retirada da lista de "
                        "impressoras a retomar",
                        name);
                    paused_->resumed(name);
                    marker_->remove(name);
                    continue;
                }
                healed = false;
                continue;
            }
            const auto info = spooler_->get_printer(handle->id());
            if (!info) {
                log()->debug("Retomada pendente ({}): {}", name, info.error());
                healed = false;
                continue;
            }
            if ((info.value().status & PRINTER_STATUS_PAUSED) != 0) {
                if (!resume(handle->id(), HEAL_RESUME_ATTEMPTS)) {
                    healed = false;
                    continue;
                }
                log()->info(
                    "Impressora retomada: estava em pausa por uma limpeza de fila "
                    "interrompida ({})",
                    name);
            }
            paused_->resumed(name);
            marker_->remove(name);
        }
    } catch (const std::exception& e) {
        log()->debug("Retomada pendente: {}", e.what());
        healed = false;
    }
    return healed;
}

bool PrinterService::pause_may_land_late(const std::string& printer) const {
    if (!paused_->pause_unsettled(printer)) {
        return false;
    }
    // An unconfirmed pause whose call has ended, and no call that the bound gave up on is left:
    // it will not come any more.
    const auto state = bounded_state(*spooler_);
    return paused_->in_purge(printer) || (state && state->abandoned != 0);
}

void PrinterService::resume_before_exit(std::chrono::milliseconds wait) const {
    if (!spooler_) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto state = bounded_state(*spooler_);
        if (!state || state->abandoned == 0) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log()->warn("{} chamada(s) ao spooler ainda sem resposta ao encerrar",
                        state->abandoned);
            break;
        }
        std::this_thread::sleep_for(LATE_CALL_POLL);
    }
    resume_paused_printers();
}

void PrinterService::resume_paused_printers() const {
    try {
        // The printers of this process's purges under way: resumed whatever holds the printer
        // now (the purge's own thread does).
        const std::vector<std::string> under_way =
            paused_->close(std::chrono::steady_clock::now() + PAUSE_CALL_WAIT);
        std::vector<std::string> names = under_way;
        std::vector<std::string> others = paused_->unresumed();
        for (std::string& name : marker_->names()) {
            others.push_back(std::move(name));
        }
        for (std::string& name : others) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(std::move(name));
            }
        }
        for (const std::string& name : names) {
            // Any other is left to the run that holds the printer, here or in another process:
            // a purge of its own resumes it.
            const bool ours =
                std::find(under_way.begin(), under_way.end(), name) != under_way.end();
            const std::optional<PrinterTurns::Turn> turn =
                ours ? std::nullopt : turns_->try_take(name);
            if (!ours && !turn) {
                continue;
            }
            // A pause of this process that may still reach the spooler after this resume: the
            // marker keeps the name, and the next start resumes the printer if it did.
            const bool late = pause_may_land_late(name);
            auto handle = _open_printer_admin(name);
            if (!handle) {
                continue;
            }
            if (!resume(handle->id(), EXIT_RESUME_ATTEMPTS)) {
                log()->warn("Não foi possível retomar a impressora ao encerrar ({})", name);
                continue;
            }
            log()->info("Impressora retomada ao encerrar ({})", name);
            if (late) {
                marker_->add(name);
                continue;
            }
            paused_->resumed(name);
            marker_->remove(name);
        }
    } catch (const std::exception& e) {
        log()->warn("Não foi possível retomar as impressoras ao encerrar: {}", e.what());
    }
}

}  // namespace agent::printing
