// The printers that a purge of this agent has paused and that no resume has yet been seen to
// clear, kept in a small file in the settings folder: a printer is written there before it is
// paused and taken out once the spooler has said it resumed it. A process that ends between the
// two (a crash, a power cut, a killed process) leaves the name behind, and the next start
// resumes that printer. Any process of the agent (the agent, the diagnosis) reads and writes the
// same file: each change holds a lock file beside it (`paused_printers.txt.lock`, 2 s at most,
// else the change is not made) and replaces the whole file through a new file of its own.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent::printing {

inline constexpr const char* PAUSED_MARKER_FILE_NAME = "paused_printers.txt";

class PausedMarker {
public:
    // An empty path keeps no file (every call does nothing and `names` is empty).
    explicit PausedMarker(std::filesystem::path file) : file_(std::move(file)) {}

    // False when the file could not be written, or is there but could not be read (written
    // anew, it would lose the names of the user's other processes).
    bool add(const std::string& printer);
    // Leaves a file that cannot be read as it is.
    void remove(const std::string& printer);
    // The names in the file, in the order they were added; empty when there is no file or it
    // cannot be read.
    std::vector<std::string> names() const;

    const std::filesystem::path& file() const { return file_; }

private:
    // Nothing when the file is there but cannot be read; no names when there is no file.
    std::optional<std::vector<std::string>> read() const;
    bool write(const std::vector<std::string>& names) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace agent::printing
