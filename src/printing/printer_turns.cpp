/*
 * Gives out turns on a printer in two stages: numbers served in order within the process, then a
 * lock file that holds off other processes. Numbers change under the mutex, but the file is locked
 * after the mutex is dropped, so a long wait for one printer does not hold up runs on another. The
 * returned Turn carries the locked file, and its destructor frees the file, then serves the next
 * number. Where the file cannot be locked, the turn still counts within this process.
 */
#include "printer_turns.h"

#include "base/logging.h"
#include "config/platform_dirs.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

namespace agent::printing {

namespace {

// How often a run waiting for another process's turn tries the printer's lock again.
constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{100};

}  // namespace

// Clearing `other.turns_` makes the moved-from destructor do nothing; a second release would
// advance `serving` twice for one run.
PrinterTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)),
      printer_(std::move(other.printer_)),
      file_(std::exchange(other.file_, system::INVALID_NATIVE_FILE)) {}

PrinterTurns::Turn::~Turn() {
    if (turns_ != nullptr) {
        turns_->release(printer_, file_);
    }
}

std::filesystem::path PrinterTurns::lock_path(const std::filesystem::path& folder,
                                              std::string_view printer) {
    // FNV-1a of the name: any printer name (slashes, a server's backslashes) makes a file name.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : printer) {
        // Without the cast, bytes above 127 would be sign-extended where char is signed and change
        // the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char name[40];
    std::snprintf(name, sizeof name, "printer-%016llx.lock", static_cast<unsigned long long>(hash));
    return folder / name;
}

std::optional<PrinterTurns::Turn> PrinterTurns::take(std::string_view printer,
                                                     const std::function<void()>& on_wait) {
    std::unique_lock lock(mutex_);
    auto line = lines_.find(printer);
    if (line == lines_.end()) {
        line = lines_.emplace(std::string(printer), Line{}).first;
    }
    // With next = 2 and serving = 0, one run holds the printer and one waits: this run gets number
    // 2 and is served after two releases.
    const std::uint64_t mine = line->second.next++;
    bool told = false;
    if (line->second.serving != mine) {
        // `on_wait` runs without the mutex; a release in the meantime is not missed, since the
        // wait below tests the numbers before it sleeps.
        lock.unlock();
        if (on_wait) {
            on_wait();
        }
        told = true;
        lock.lock();
        // The entry stays while a number is out: it goes only when the last run has ended.
        changed_.wait(lock, [&] { return line->second.serving == mine; });
    }
    line->second.holder = std::this_thread::get_id();
    lock.unlock();
    const std::function<void()> none;
    // The empty function keeps `on_wait` from running a second time for a run that already waited
    // in line.
    const Locked locked = lock_file(printer, true, told || !on_wait ? &none : &on_wait);
    if (locked.busy) {
        release(line->first, system::INVALID_NATIVE_FILE);  // the next run in line goes on
        return std::nullopt;
    }
    return Turn(*this, line->first, locked.file);
}

std::optional<PrinterTurns::Turn> PrinterTurns::try_take(std::string_view printer) {
    std::unique_lock lock(mutex_);
    if (lines_.find(printer) != lines_.end()) {
        return std::nullopt;  // a run of this process holds or waits for the printer
    }
    // Number 0 is handed out and served at once: a `take` that comes now gets 1 and waits.
    const auto line =
        lines_.emplace(std::string(printer), Line{1, 0, std::this_thread::get_id()}).first;
    lock.unlock();
    const Locked locked = lock_file(printer, false, nullptr);
    if (locked.busy) {
        release(line->first, system::INVALID_NATIVE_FILE);
        return std::nullopt;
    }
    return Turn(*this, line->first, locked.file);
}

bool PrinterTurns::held_by_this_thread(std::string_view printer) {
    std::lock_guard lock(mutex_);
    const auto line = lines_.find(printer);
    // Already true while the served run still waits for the lock file.
    return line != lines_.end() && line->second.holder == std::this_thread::get_id();
}

PrinterTurns::Locked PrinterTurns::lock_file(std::string_view printer, bool wait,
                                             const std::function<void()>* on_wait) {
    if (folder_.empty()) {
        return {};
    }
    system::NativeFile file = system::INVALID_NATIVE_FILE;
    try {
        config::create_private_dir(folder_);
        file = system::lock_file_open(lock_path(folder_, printer));
    } catch (const std::exception& e) {
        warn_unlocked(printer, e.what());
        return {};
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (const std::error_code error = system::lock_file_lock(file)) {
        if (!system::lock_file_busy(error)) {
            // A file system that cannot lock: no holder will ever let go of it.
            system::lock_file_close(file);
            warn_unlocked(printer, error.message());
            return {};
        }
        const auto now = std::chrono::steady_clock::now();
        if (!wait || (deadline && now >= *deadline)) {
            system::lock_file_close(file);
            if (wait) {
                base::logger(base::PRINTER_SERVICE_LOGGER)
                    ->warn(
                        "Impressora {} ocupada por outro programa além do tempo de espera: "
                        "impressão não feita",
                        printer);
            }
            return {system::INVALID_NATIVE_FILE, true};
        }
        if (!deadline) {
            // The time starts at the first busy try and includes `on_wait`. Even a wait of 0 ms
            // gets a second try, about 100 ms later.
            deadline = now + other_process_wait_;
            if (on_wait != nullptr && *on_wait) {
                (*on_wait)();
            }
        }
        std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
    }
    return {file, false};
}

// Locks the mutex itself, so the caller must not hold it.
void PrinterTurns::warn_unlocked(std::string_view printer, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (!warned_) {
        warned_ = true;
        base::logger(base::PRINTER_SERVICE_LOGGER)
            ->warn(
                "Trava da impressora indisponível ({}): as impressões de outros "
                "programas do agente não esperam por esta: {}",
                printer, why);
    }
}

void PrinterTurns::release(const std::string& printer, system::NativeFile file) noexcept {
    if (file != system::INVALID_NATIVE_FILE) {
        system::lock_file_unlock(file);
        system::lock_file_close(file);
    }
    {
        std::lock_guard lock(mutex_);
        const auto line = lines_.find(printer);
        line->second.holder = {};
        if (++line->second.serving == line->second.next) {
            // `printer` may be this entry's own key, so it must not be read after the erase.
            lines_.erase(line);
        }
    }
    // Runs on all printers share this condition variable; waking just one could pick a run whose
    // number has not come.
    changed_.notify_all();
}

}  // namespace agent::printing
