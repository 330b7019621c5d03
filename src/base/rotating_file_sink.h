// The log file: appended across runs, CR LF line ends, rotated by size into numbered backups.
#pragma once

#include "logging.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace agent::base {

class Clock;

class RotatingFileSink final : public FormattingSink {
public:
    // Renames a file over another; the system's rename unless a test gives its own.
    using Rename = std::function<void(const std::filesystem::path& from,
                                      const std::filesystem::path& to, std::error_code& ec)>;

    // How long a rotation that failed waits before it is tried again.
    static constexpr std::chrono::seconds ROTATION_RETRY{60};

    // Opens `path` for appending; throws std::system_error with the system's text on failure.
    // `clock` times the retries of a failed rotation (the system's clock when null).
    RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count,
                     std::shared_ptr<Clock> clock = nullptr, Rename rename = {});
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    // Failures to write or rotate are reported on standard error; the sink goes on.
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;

    // The file line with every line end turned into CR LF, plus the final CR LF.
    static std::string to_file_text(std::string_view line);

private:
    void open_or_throw();
    bool reopen_quietly();
    std::error_code rotate();
    void write(const std::string& text);
    std::filesystem::path backup_path(int n) const;
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);

    const std::filesystem::path path_;
    const std::uintmax_t max_bytes_;
    const int backup_count_;
    const std::shared_ptr<Clock> clock_;
    const Rename rename_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
    // After a failed rotation: when the next try is due.
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
};

}  // namespace agent::base
