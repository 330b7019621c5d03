// The in-memory buffer of the most recent log lines, read by the logs window.
#pragma once

#include "logging.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace agent::base {

inline constexpr std::size_t MAX_RECORDS = 1000;

class LogBuffer final : public FormattingSink {
public:
    explicit LogBuffer(std::size_t maxlen = MAX_RECORDS);

    // Formats the record in the buffer line format and appends it, dropping the oldest entry
    // when full. Never throws: a record that cannot be stored is missing from the buffer only.
    void append(const spdlog::details::log_msg& msg) noexcept;

    // All entries, oldest first, joined by "\n" (none after the last); "" when empty.
    std::string get_logs() const;
    void clear();
    std::size_t size() const;

    void log(const spdlog::details::log_msg& msg) override { append(msg); }
    void flush() override {}

private:
    const std::size_t maxlen_;
    mutable std::mutex mutex_;
    std::deque<std::string> records_;
};

// The one buffer of the process.
LogBuffer& log_buffer();
const std::shared_ptr<LogBuffer>& log_buffer_ptr();

// Adds the buffer to the root's sinks unless it is there already.
void install_log_buffer();

}  // namespace agent::base
