// Print runs on one printer take turns: one at a time, in the order they asked within this
// process, and one process at a time among the user's processes (the agent, the diagnosis, the
// calibration), through a lock file per printer in the settings folder. A test print beside a
// ticket would otherwise purge the ticket out of the queue, and a purge's pause could be undone
// halfway by another process's heal. The system drops a process's locks when it ends, however it
// ends, so a crashed holder never keeps the printer; one that lives on and does not let go (a
// process stopped with Ctrl+Z) is waited for a bounded time, after which the run fails.
#pragma once

#include "system/lock_file.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace agent::printing {

// How long a run waits for another process that holds the printer.
inline constexpr std::chrono::milliseconds OTHER_PROCESS_WAIT{60000};

class PrinterTurns {
public:
    // `folder` holds the printers' lock files (the settings folder); empty: turns within this
    // process only. `other_process_wait` bounds the wait for another process's run.
    explicit PrinterTurns(std::filesystem::path folder = {},
                          std::chrono::milliseconds other_process_wait = OTHER_PROCESS_WAIT)
        : folder_(std::move(folder)), other_process_wait_(other_process_wait) {}

    // Held for one run; the next run in line goes on when it is dropped.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class PrinterTurns;
        Turn(PrinterTurns& turns, std::string printer, system::NativeFile file)
            : turns_(&turns), printer_(std::move(printer)), file_(file) {}
        PrinterTurns* turns_;
        std::string printer_;
        system::NativeFile file_;
    };

    // Waits until every run on `printer` that asked before has ended, here or in another
    // process. `on_wait` runs first, once, when another run holds the printer. Nothing when
    // another process has held the printer for the whole `other_process_wait` (the runs of this
    // process end by themselves). A lock file that cannot be opened logs one warning and leaves
    // the turn to this process alone.
    [[nodiscard]] std::optional<Turn> take(std::string_view printer,
                                           const std::function<void()>& on_wait);
    // The turn at once, or nothing when another run, here or in another process, holds or waits
    // for the printer.
    [[nodiscard]] std::optional<Turn> try_take(std::string_view printer);
    const std::filesystem::path& folder() const { return folder_; }

    // Whether the calling thread holds `printer`'s turn.
    bool held_by_this_thread(std::string_view printer);

    // The lock file of `printer` in `folder`.
    static std::filesystem::path lock_path(const std::filesystem::path& folder,
                                           std::string_view printer);

private:
    struct Line {
        std::uint64_t next = 0;     // the number of the next run that asks
        std::uint64_t serving = 0;  // the number of the run that holds the printer
        std::thread::id holder;     // the thread of that run, once it holds the printer
    };
    struct Locked {
        system::NativeFile file = system::INVALID_NATIVE_FILE;
        bool busy = false;  // another process holds the printer
    };
    // The printer's lock file, locked; with `wait`, waits for it, `other_process_wait_` at most
    // (calling `on_wait` once first).
    Locked lock_file(std::string_view printer, bool wait, const std::function<void()>* on_wait);
    void release(const std::string& printer, system::NativeFile file) noexcept;
    // One warning per process: the printers' turns hold within this process only.
    void warn_unlocked(std::string_view printer, const std::string& why);

    std::filesystem::path folder_;
    std::chrono::milliseconds other_process_wait_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Line, std::less<>> lines_;
    bool warned_ = false;
};

}  // namespace agent::printing
