/*
 * Collects log records as text lines through a sink that the constructor adds to the root logger
 * and the destructor removes. The sink's mutex guards its lines, and messages() copies them under
 * it, so count() and joined() work on a snapshot.
 */
#include "log_capture.h"

namespace agent::test {

class LogCapture::Sink final : public base::FormattingSink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        std::string text(base::level_name(msg.level));
        text += ' ';
        text.append(msg.logger_name.data(), msg.logger_name.size());
        text += ": ";
        text.append(msg.payload.data(), msg.payload.size());
        // The text is complete before the lock is taken, so logging threads hold it just for the
        // append.
        std::lock_guard lock(mutex);
        lines.push_back(std::move(text));
    }
    void flush() override {}

    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    base::log_root().add_sink(sink_);
}

LogCapture::~LogCapture() {
    base::log_root().remove_sink(sink_);
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

std::size_t LogCapture::count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : messages()) {
        n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::string LogCapture::joined() const {
    std::string out;
    for (const auto& line : messages()) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace agent::test
