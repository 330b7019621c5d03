#include "paused_marker.h"

#include "base/logging.h"
#include "config/durable_file.h"
#include "config/platform_dirs.h"
#include "system/lock_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace agent::printing {

namespace {

// How long a change waits for another process's change of the same file.
constexpr std::chrono::seconds FILE_LOCK_WAIT{2};
constexpr std::chrono::milliseconds FILE_LOCK_RETRY{5};

void warn_unlocked(const std::filesystem::path& path, const std::error_code& error) {
    static std::atomic_flag warned = ATOMIC_FLAG_INIT;
    if (!warned.test_and_set()) {
        base::logger(base::PRINTER_SERVICE_LOGGER)
            ->warn("Trava de {} indisponível: {}", path.string(), error.message());
    }
}

// The lock that makes each change (read, change, write) whole among the user's processes.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& marker) {
        std::filesystem::path path = marker;
        path += ".lock";
        try {
            config::create_private_dir(path.parent_path());
            file_ = system::lock_file_open(path);
        } catch (const std::exception&) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + FILE_LOCK_WAIT;
        while (const std::error_code error = system::lock_file_lock(file_)) {
            if (!system::lock_file_busy(error)) {
                // A file system that cannot lock: the change goes on alone, still written
                // through a file of its own and a rename.
                warn_unlocked(path, error);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                system::lock_file_close(file_);
                file_ = system::INVALID_NATIVE_FILE;
                return;
            }
            std::this_thread::sleep_for(FILE_LOCK_RETRY);
        }
        held_ = true;
    }
    ~FileLock() {
        if (file_ != system::INVALID_NATIVE_FILE) {
            system::lock_file_unlock(file_);
            system::lock_file_close(file_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return held_; }

private:
    system::NativeFile file_ = system::INVALID_NATIVE_FILE;
    bool held_ = false;
};

}  // namespace

bool PausedMarker::add(const std::string& printer) {
    if (file_.empty() || printer.find('\n') != std::string::npos) {
        return file_.empty();
    }
    std::lock_guard lock(mutex_);
    const FileLock file_lock(file_);
    if (!file_lock.held()) {
        return false;
    }
    std::optional<std::vector<std::string>> names = read();
    if (!names) {
        return false;  // written anew, the file would lose the names it holds
    }
    if (std::find(names->begin(), names->end(), printer) != names->end()) {
        return true;
    }
    names->push_back(printer);
    return write(*names);
}

void PausedMarker::remove(const std::string& printer) {
    if (file_.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    const FileLock file_lock(file_);
    if (!file_lock.held()) {
        return;  // the name stays: a later heal takes it out
    }
    std::optional<std::vector<std::string>> names = read();
    if (!names) {
        return;
    }
    const auto end = std::remove(names->begin(), names->end(), printer);
    if (end == names->end()) {
        return;
    }
    names->erase(end, names->end());
    if (names->empty()) {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
        return;
    }
    write(*names);
}

std::vector<std::string> PausedMarker::names() const {
    if (file_.empty()) {
        return {};
    }
    std::lock_guard lock(mutex_);
    return read().value_or(std::vector<std::string>());
}

std::optional<std::vector<std::string>> PausedMarker::read() const {
    std::vector<std::string> names;
    std::string text;
    try {
        text = config::read_shared(file_);
    } catch (const std::exception& e) {
        std::error_code ec;
        if (std::filesystem::status(file_, ec).type() == std::filesystem::file_type::not_found) {
            return names;  // no file: no name
        }
        base::logger(base::PRINTER_SERVICE_LOGGER)
            ->debug("Leitura de {}: {}", file_.string(), e.what());
        return std::nullopt;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && std::find(names.begin(), names.end(), line) == names.end()) {
            names.push_back(line);
        }
    }
    return names;
}

bool PausedMarker::write(const std::vector<std::string>& names) const {
    std::string text;
    for (const auto& name : names) {
        text += name + '\n';
    }
    try {
        config::create_private_dir(file_.parent_path());
        // A new file of its own beside the marker, renamed over it: a reader sees the old list or
        // the new one, and a failed write leaves the old one in place.
        config::replace_file(file_, text);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace agent::printing
