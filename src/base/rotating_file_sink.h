// The log file: appended across runs, CR LF line ends, rotated by size into numbered backups.
#pragma once

#include "logging.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace agent::base {

class RotatingFileSink final : public FormattingSink {
public:
    // Opens `path` for appending; throws std::system_error with the system's text on failure.
    RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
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
    void rotate();
    std::filesystem::path backup_path(int n) const;

    const std::filesystem::path path_;
    const std::uintmax_t max_bytes_;
    const int backup_count_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

}  // namespace agent::base
