/*
 * Keeps the newest formatted log lines in a deque behind one mutex, so threads that log and a
 * reader can overlap. Records arrive through the root sink once install_log_buffer has attached
 * the process-wide instance; get_logs joins what is held into one string.
 */
#include "log_buffer.h"

namespace agent::base {

LogBuffer::LogBuffer(std::size_t maxlen) : maxlen_(maxlen) {}

void LogBuffer::append(const spdlog::details::log_msg& msg) noexcept {
    try {
        std::string line = format_buffer_line(msg);
        std::lock_guard lock(mutex_);
        if (maxlen_ == 0) {
            return;
        }
        // With maxlen_ 3 and three lines held, a fourth append drops the first.
        if (records_.size() >= maxlen_) {
            records_.pop_front();
        }
        records_.push_back(std::move(line));
    } catch (...) {
        // Formatting or allocation failed: the record is missing from the buffer alone.
    }
}

std::string LogBuffer::get_logs() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& r : records_) {
        total += r.size() + 1;
    }
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += records_[i];
    }
    return out;
}

void LogBuffer::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::size_t LogBuffer::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

const std::shared_ptr<LogBuffer>& log_buffer_ptr() {
    // Never deleted, so records logged during static teardown still find the buffer.
    static auto* instance = new std::shared_ptr<LogBuffer>(std::make_shared<LogBuffer>());
    return *instance;
}

LogBuffer& log_buffer() {
    return *log_buffer_ptr();
}

void install_log_buffer() {
    static std::mutex mutex;
    // has_sink and add_sink lock separately; without this lock two callers could both add the
    // buffer.
    std::lock_guard lock(mutex);
    std::shared_ptr<spdlog::sinks::sink> sink = log_buffer_ptr();
    if (!log_root().has_sink(sink)) {
        log_root().add_sink(std::move(sink));
    }
}

}  // namespace agent::base
