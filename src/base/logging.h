// Process-wide logging: one root with three sinks (console, in-memory buffer, rotating file)
// shared by a logger per unit.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace agent::base {

// Logger names, one per unit.
inline constexpr std::string_view AGENT_LOGGER = "printer_agent";
inline constexpr std::string_view CONFIG_LOGGER = "config";
inline constexpr std::string_view PRINTER_SERVICE_LOGGER = "printer_service";
inline constexpr std::string_view TICKET_FORMATTER_LOGGER = "ticket_formatter";
inline constexpr std::string_view WEBSOCKET_LOGGER = "websocket_client";
inline constexpr std::string_view TRAY_LOGGER = "tray";
inline constexpr std::string_view CONFIG_WINDOW_LOGGER = "config_window";

inline constexpr std::string_view LOG_FILE_NAME = "printer_agent.log";
inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 3;

// The level names written into the lines: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// "2024-01-01 08:15:42,037 [WARNING] printer_agent: text" (console and file).
std::string format_file_line(const spdlog::details::log_msg& msg);
// "2024-01-01 08:15:42 [WARNING ] printer_agent: text" (the in-memory buffer).
std::string format_buffer_line(const spdlog::details::log_msg& msg);

// A sink that formats records itself, so spdlog patterns do not apply to it.
class FormattingSink : public spdlog::sinks::sink {
public:
    void set_pattern(const std::string&) final {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) final {}
};

// The root logger's sinks. Every unit logger writes to this one sink, which hands each record to
// its children in the order they were added. Each child holds its own lock around a write, so a
// slow file write never holds up the buffer or the console beyond its own sink.
class RootSink final : public FormattingSink {
public:
    void add_sink(std::shared_ptr<spdlog::sinks::sink> child);
    bool has_sink(const std::shared_ptr<spdlog::sinks::sink>& child) const;
    void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& child);
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks() const;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
};

// The one root of the process.
RootSink& log_root();

// The logger of a unit, created on first use; its level is the root level, INFO.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Writes records to standard output in the file line format. Without a usable standard output
// the records are dropped silently.
class ConsoleSink final : public FormattingSink {
public:
    explicit ConsoleSink(std::FILE* stream = stdout) : stream_(stream) {}
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;

private:
    std::mutex mutex_;
    std::FILE* stream_;
};

// The set-up made once per process before anything else: console, buffer, then the rotating
// file in `log_dir`. Throws std::system_error when the log file cannot be opened.
void setup_logging(const std::filesystem::path& log_dir);

}  // namespace agent::base
