/*
 * Turns log records into text lines and carries them to the process's sinks. The loggers that
 * logger() hands out share one root sink, which passes each record to its children in order; the
 * children do the formatting. The child list sits behind a shared mutex, so threads can log at
 * once while adding or removing a sink waits. setup_logging attaches console, buffer and file; a
 * record logged while no child is attached is lost.
 */
#include "logging.h"

#include "console_text.h"
#include "log_buffer.h"
#include "rotating_file_sink.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

namespace agent::base {

namespace {

// Both variants fill the caller's struct, so threads formatting at once share no static buffer as
// they would with std::localtime.
std::tm local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// Writes "YYYY-MM-DD HH:MM:SS" (and ",mmm" when asked) for the record's local time.
void append_time(std::string& out, const spdlog::details::log_msg& msg, bool with_millis) {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    // The remainder after whole seconds: 42.037 s gives 42 and 37, printed as "42,037".
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    const std::tm tm = local_time(static_cast<std::time_t>(secs.count()));
    std::array<char, 40> buf{};
    const int n = with_millis
                      ? std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02d %02d:%02d:%02d,%03d",
                                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                      tm.tm_min, tm.tm_sec, static_cast<int>(millis))
                      : std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02d %02d:%02d:%02d",
                                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                      tm.tm_min, tm.tm_sec);
    // snprintf returns a negative count on error; cast unclamped, it would become a huge length.
    out.append(buf.data(), static_cast<std::size_t>(std::max(n, 0)));
}

void append_tail(std::string& out, const spdlog::details::log_msg& msg) {
    out += ' ';
    out.append(msg.logger_name.data(), msg.logger_name.size());
    out += ": ";
    out.append(msg.payload.data(), msg.payload.size());
}

}  // namespace

// Trace shares DEBUG, and a value outside the listed levels, such as off, gives NOTSET.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

std::string format_file_line(const spdlog::details::log_msg& msg) {
    std::string out;
    out.reserve(48 + msg.payload.size());
    append_time(out, msg, true);
    out += " [";
    out += level_name(msg.level);
    out += ']';
    append_tail(out, msg);
    return out;
}

std::string format_buffer_line(const spdlog::details::log_msg& msg) {
    std::string out;
    out.reserve(48 + msg.payload.size());
    append_time(out, msg, false);
    out += " [";
    const std::string_view name = level_name(msg.level);
    out += name;
    // Pads to the eight letters of CRITICAL so the columns line up: INFO gets four spaces. The
    // test keeps the unsigned subtraction from wrapping for a longer name.
    out.append(name.size() < 8 ? 8 - name.size() : 0, ' ');
    out += ']';
    append_tail(out, msg);
    return out;
}

void RootSink::add_sink(std::shared_ptr<spdlog::sinks::sink> child) {
    std::unique_lock lock(mutex_);
    sinks_.push_back(std::move(child));
}

bool RootSink::has_sink(const std::shared_ptr<spdlog::sinks::sink>& child) const {
    std::shared_lock lock(mutex_);
    return std::find(sinks_.begin(), sinks_.end(), child) != sinks_.end();
}

void RootSink::remove_sink(const std::shared_ptr<spdlog::sinks::sink>& child) {
    std::unique_lock lock(mutex_);
    // Drops every entry equal to `child`; an absent one changes nothing.
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), child), sinks_.end());
}

// Returns a copy, so the caller can walk it without the lock while sinks come and go.
std::vector<std::shared_ptr<spdlog::sinks::sink>> RootSink::sinks() const {
    std::shared_lock lock(mutex_);
    return sinks_;
}

void RootSink::log(const spdlog::details::log_msg& msg) {
    // Held during the children's writes, so a child must not add or remove sinks from its log():
    // the exclusive lock would wait on this one forever.
    std::shared_lock lock(mutex_);
    for (const auto& child : sinks_) {
        // A failing sink must not keep the record from the others; each of our sinks reports
        // its own failures, so anything reaching here is from a foreign sink.
        try {
            child->log(msg);
        } catch (const std::exception& e) {
            // Straight to standard error, since logging the failure would lead back into this
            // sink.
            std::fprintf(stderr, "Falha ao registrar log: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Falha ao registrar log\n");
        }
    }
}

void RootSink::flush() {
    std::shared_lock lock(mutex_);
    for (const auto& child : sinks_) {
        try {
            child->flush();
        } catch (...) {
        }
    }
}

namespace {
// Never destroyed, so records logged while static objects are torn down still have a home.
const std::shared_ptr<RootSink>& root_ptr() {
    static auto* instance = new std::shared_ptr<RootSink>(std::make_shared<RootSink>());
    return *instance;
}
}  // namespace

RootSink& log_root() {
    return *root_ptr();
}

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
    static std::mutex mutex;
    // std::less<> lets find take the string_view without building a string.
    static auto* loggers = new std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>;
    std::lock_guard lock(mutex);
    if (auto it = loggers->find(name); it != loggers->end()) {
        return it->second;
    }
    // Each logger holds the root rather than its children, so sinks attached later also serve
    // loggers made earlier.
    auto logger = std::make_shared<spdlog::logger>(std::string(name), root_ptr());
    logger->set_level(spdlog::level::info);
    // Trace is the lowest level, so every record that passes the INFO filter is flushed at once.
    logger->flush_on(spdlog::level::trace);
    loggers->emplace(std::string(name), logger);
    return logger;
}

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
    // Formatted before the lock is taken, so other threads wait only for the write.
    std::string line = format_file_line(msg);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (stream_ == nullptr) {
        return;
    }
    // Without a console the write fails; that is not worth reporting anywhere.
    write_text(stream_, line);
}

void ConsoleSink::flush() {
    std::lock_guard lock(mutex_);
    if (stream_ != nullptr) {
        std::fflush(stream_);
    }
}

// Can be called again: each flag is set only after its sink is attached. If opening the file
// throws, console and buffer stay, and a later call tries just the file. Once the file is
// attached, another `log_dir` has no effect.
void setup_logging(const std::filesystem::path& log_dir) {
    static std::mutex mutex;
    static bool console_added = false;
    static bool file_added = false;
    std::lock_guard lock(mutex);
    if (!console_added) {
        log_root().add_sink(std::make_shared<ConsoleSink>());
        console_added = true;
    }
    install_log_buffer();
    if (!file_added) {
        log_root().add_sink(std::make_shared<RotatingFileSink>(log_dir / LOG_FILE_NAME,
                                                               LOG_MAX_BYTES, LOG_BACKUP_COUNT));
        file_added = true;
    }
    logger(AGENT_LOGGER);
}

}  // namespace agent::base
