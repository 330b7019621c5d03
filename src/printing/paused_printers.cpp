// The keeping of paused printers: this process's own record (PausedPrinters), and the heal and
// the way out, which resume what a purge left paused, here or in a process that has ended. A
// printer whose turn another run holds (a purge under way in another process of the user) is
// left to that run: its own purge resumes it.
#include "paused_printers.h"

#include "base/logging.h"
#include "printer_service.h"

#include <algorithm>
#include <optional>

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

}  // namespace

bool PausedPrinters::pausing(const std::string& printer) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    ++pausing_;
    held_.insert(printer);
    return true;
}

void PausedPrinters::paused() {
    {
        std::lock_guard lock(mutex_);
        --pausing_;
    }
    changed_.notify_all();
}

void PausedPrinters::purge_ended(const std::string& printer, bool resumed) {
    std::lock_guard lock(mutex_);
    if (const auto it = held_.find(printer); it != held_.end()) {
        held_.erase(it);
    }
    if (resumed) {
        unresumed_.erase(printer);
    } else {
        unresumed_.insert(printer);
    }
}

void PausedPrinters::resumed(const std::string& printer) {
    std::lock_guard lock(mutex_);
    unresumed_.erase(printer);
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

std::vector<std::string> PausedPrinters::close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait_until(lock, deadline, [&] { return pausing_ == 0; });
    std::set<std::string> names(held_.begin(), held_.end());
    names.insert(unresumed_.begin(), unresumed_.end());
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

void PrinterService::resume_paused_printers() const {
    try {
        // This process's own pauses: resumed whatever holds the printer now.
        const std::vector<std::string> own =
            paused_->close(std::chrono::steady_clock::now() + PAUSE_CALL_WAIT);
        std::vector<std::string> names = own;
        for (std::string& name : marker_->names()) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(std::move(name));
            }
        }
        for (const std::string& name : names) {
            // A name only the marker gives: left to the run that holds the printer, if any.
            const bool ours = std::find(own.begin(), own.end(), name) != own.end();
            const std::optional<PrinterTurns::Turn> turn =
                ours ? std::nullopt : turns_->try_take(name);
            if (!ours && !turn) {
                continue;
            }
            auto handle = _open_printer_admin(name);
            if (!handle) {
                continue;
            }
            if (!resume(handle->id(), EXIT_RESUME_ATTEMPTS)) {
                log()->warn("Não foi possível retomar a impressora ao encerrar ({})", name);
                continue;
            }
            log()->info("Impressora retomada ao encerrar ({})", name);
            paused_->resumed(name);
            marker_->remove(name);
        }
    } catch (const std::exception& e) {
        log()->warn("Não foi possível retomar as impressoras ao encerrar: {}", e.what());
    }
}

}  // namespace agent::printing
