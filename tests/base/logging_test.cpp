#include "base/logging.h"

#include "base/log_buffer.h"
#include "base/rotating_file_sink.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace agent::base {
namespace {

using test::read_file;
using test::TempDir;

// 2024-01-01 08:15:42,037 local time.
spdlog::log_clock::time_point example_time() {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_hour = 8;
    tm.tm_min = 15;
    tm.tm_sec = 42;
    tm.tm_isdst = -1;
    return spdlog::log_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(37);
}

spdlog::details::log_msg record(spdlog::level::level_enum level, std::string_view text,
                                std::string_view logger = "printer_agent") {
    return spdlog::details::log_msg(example_time(), spdlog::source_loc{}, logger, level, text);
}

constexpr std::string_view WARNING_TEXT = "Impressora não selecionada — abra as configurações";

TEST(LogFormat, BothLayoutsMatchTheExamples) {
    const auto msg = record(spdlog::level::warn, WARNING_TEXT);
    EXPECT_EQ(format_file_line(msg),
              "2024-01-01 08:15:42,037 [WARNING] printer_agent: Impressora não selecionada — "
              "abra as configurações");
    EXPECT_EQ(format_buffer_line(msg),
              "2024-01-01 08:15:42 [WARNING ] printer_agent: Impressora não selecionada — abra "
              "as configurações");
}

TEST(LogFormat, LevelNamesBareAndPadded) {
    const struct {
        spdlog::level::level_enum level;
        const char* bare;
        const char* padded;
    } rows[] = {
        {spdlog::level::debug, "[DEBUG]", "[DEBUG   ]"},
        {spdlog::level::info, "[INFO]", "[INFO    ]"},
        {spdlog::level::warn, "[WARNING]", "[WARNING ]"},
        {spdlog::level::err, "[ERROR]", "[ERROR   ]"},
        {spdlog::level::critical, "[CRITICAL]", "[CRITICAL]"},
    };
    for (const auto& row : rows) {
        const auto msg = record(row.level, "x", "tray");
        EXPECT_EQ(format_file_line(msg),
                  std::string("2024-01-01 08:15:42,037 ") + row.bare + " tray: x");
        EXPECT_EQ(format_buffer_line(msg),
                  std::string("2024-01-01 08:15:42 ") + row.padded + " tray: x");
    }
}

TEST(LogBuffer, KeepsTheNewestThousand) {
    LogBuffer buf;
    EXPECT_EQ(buf.get_logs(), "");
    for (int i = 1; i <= 1001; ++i) {
        buf.append(record(spdlog::level::info, "linha " + std::to_string(i)));
    }
    EXPECT_EQ(buf.size(), MAX_RECORDS);
    const std::string logs = buf.get_logs();
    EXPECT_EQ(logs.rfind("2024-01-01 08:15:42 [INFO    ] printer_agent: linha 2\n", 0), 0u);
    EXPECT_TRUE(logs.ends_with("printer_agent: linha 1001"));
    EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), 999);
    buf.clear();
    EXPECT_EQ(buf.get_logs(), "");
}

TEST(LogBuffer, MultiLineRecordIsOneEntry) {
    LogBuffer buf(3);
    buf.append(record(spdlog::level::err, "primeira\nsegunda"));
    EXPECT_EQ(buf.size(), 1u);
    EXPECT_EQ(buf.get_logs(), "2024-01-01 08:15:42 [ERROR   ] printer_agent: primeira\nsegunda");
}

TEST(LogRoot, InstallIsIdempotentAndDebugReachesNoSink) {
    install_log_buffer();
    install_log_buffer();
    std::size_t buffers = 0;
    for (const auto& sink : log_root().sinks()) {
        buffers += sink == std::static_pointer_cast<spdlog::sinks::sink>(log_buffer_ptr()) ? 1 : 0;
    }
    EXPECT_EQ(buffers, 1u);
    log_buffer().clear();
    test::LogCapture capture;
    logger(CONFIG_LOGGER)->debug("não aparece");
    logger(CONFIG_LOGGER)->info("uma vez {}", 1);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"INFO config: uma vez 1"});
    EXPECT_EQ(log_buffer().size(), 1u);
    EXPECT_NE(log_buffer().get_logs().find("[INFO    ] config: uma vez 1"), std::string::npos);
    log_buffer().clear();
}

TEST(LogFile, CrLfLineEndsAlsoInsideARecordAndAppendsAcrossRuns) {
    TempDir tmp;
    const auto path = tmp / "printer_agent.log";
    {
        RotatingFileSink sink(path, LOG_MAX_BYTES, LOG_BACKUP_COUNT);
        sink.log(record(spdlog::level::info, "um\ndois"));
    }
    {
        RotatingFileSink sink(path, LOG_MAX_BYTES, LOG_BACKUP_COUNT);  // a restarted agent
        sink.log(record(spdlog::level::err, "três"));
    }
    EXPECT_EQ(read_file(path),
              "2024-01-01 08:15:42,037 [INFO] printer_agent: um\r\ndois\r\n"
              "2024-01-01 08:15:42,037 [ERROR] printer_agent: três\r\n");
}

TEST(LogFile, RotatesIntoThreeBackupsBeforePassingTheLimit) {
    TempDir tmp;
    const auto path = tmp / "printer_agent.log";
    // Each line is 80 bytes with its CR LF; the limit lets two lines stand in one file.
    const std::size_t prefix = format_file_line(record(spdlog::level::info, "")).size();
    const auto line = [prefix](int i) {
        std::string text = "linha " + std::to_string(i);
        return text + std::string(80 - 2 - prefix - text.size(), '.');
    };
    ASSERT_EQ(RotatingFileSink::to_file_text(format_file_line(record(spdlog::level::info, line(1))))
                  .size(),
              80u);
    RotatingFileSink sink(path, 161, LOG_BACKUP_COUNT);
    for (int i = 1; i <= 10; ++i) {
        sink.log(record(spdlog::level::info, line(i)));
    }
    // Files hold lines (9,10), (7,8), (5,6), (3,4); lines 1 and 2 went with the fourth rotation.
    const auto holds = [&](const std::filesystem::path& p, int first) {
        const std::string text = read_file(p);
        return text.find(line(first)) != std::string::npos &&
               text.find(line(first + 1)) != std::string::npos && text.size() == 160;
    };
    EXPECT_TRUE(holds(path, 9));
    EXPECT_TRUE(holds(tmp / "printer_agent.log.1", 7));
    EXPECT_TRUE(holds(tmp / "printer_agent.log.2", 5));
    EXPECT_TRUE(holds(tmp / "printer_agent.log.3", 3));
    EXPECT_FALSE(std::filesystem::exists(tmp / "printer_agent.log.4"));
}

TEST(LogFile, ALineThatWouldBringTheFileExactlyToTheLimitRotatesFirst) {
    TempDir tmp;
    const auto path = tmp / "printer_agent.log";
    const std::size_t prefix = format_file_line(record(spdlog::level::info, "")).size();
    const auto line = [prefix](int i) {
        std::string text = "linha " + std::to_string(i);
        return text + std::string(80 - 2 - prefix - text.size(), '.');
    };
    // 80 + 80 bytes reach the limit of 160: the second line goes to a new file.
    RotatingFileSink sink(path, 160, LOG_BACKUP_COUNT);
    sink.log(record(spdlog::level::info, line(1)));
    sink.log(record(spdlog::level::info, line(2)));
    EXPECT_EQ(std::filesystem::file_size(path), 80u);
    EXPECT_NE(read_file(path).find(line(2)), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(tmp / "printer_agent.log.1"), 80u);
    EXPECT_NE(read_file(tmp / "printer_agent.log.1").find(line(1)), std::string::npos);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(LogFile, ALiveFileThatCannotBeRenamedKeepsItsLinesAndEveryBackup) {
    TempDir tmp;
    const auto path = tmp / "printer_agent.log";
    for (int n = 1; n <= 3; ++n) {
        test::write_file(tmp / ("printer_agent.log." + std::to_string(n)),
                         "backup " + std::to_string(n) + "\r\n");
    }
    // The live file is held open elsewhere: renaming it fails until `held` is cleared, as on
    // Windows while another program keeps it open without delete sharing.
    bool held = true;
    int tries = 0;
    const auto rename = [&](const std::filesystem::path& from, const std::filesystem::path& to,
                            std::error_code& ec) {
        if (from == path) {
            ++tries;
            if (held) {
                ec = std::make_error_code(std::errc::permission_denied);
                return;
            }
        }
        std::filesystem::rename(from, to, ec);
    };
    const auto clock = std::make_shared<test::VirtualClock>();
    RotatingFileSink sink(path, 200, LOG_BACKUP_COUNT, clock, rename);
    for (int i = 1; i <= 10; ++i) {
        sink.log(record(spdlog::level::info, "linha " + std::to_string(i)));
        clock->sleep_for(std::chrono::seconds(1));
    }
    // Nothing was lost: the backups are untouched, every line went on into the live file with
    // one warning, and the rename was not tried again for every line.
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(read_file(tmp / ("printer_agent.log." + std::to_string(n))),
                  "backup " + std::to_string(n) + "\r\n");
    }
    const std::string live = read_file(path);
    for (int i = 1; i <= 10; ++i) {
        EXPECT_NE(live.find("linha " + std::to_string(i) + "\r\n"), std::string::npos) << i;
    }
    EXPECT_EQ(occurrences(live, "[WARNING] printer_agent: Não foi possível rotacionar"), 1u)
        << live;
    EXPECT_EQ(tries, 1);

    // Once the file is free, the next try after the interval rotates as usual.
    held = false;
    clock->sleep_for(RotatingFileSink::ROTATION_RETRY);
    sink.log(record(spdlog::level::info, "linha 11"));
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(read_file(tmp / "printer_agent.log.1"), live);
    EXPECT_EQ(read_file(tmp / "printer_agent.log.2"), "backup 1\r\n");
    EXPECT_EQ(read_file(tmp / "printer_agent.log.3"), "backup 2\r\n");
    EXPECT_NE(read_file(path).find("linha 11"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tmp / "printer_agent.log.4"));
}

TEST(LogFile, OpenFailureCarriesTheSystemText) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "printer_agent.log");
    try {
        RotatingFileSink sink(tmp / "printer_agent.log", LOG_MAX_BYTES, LOG_BACKUP_COUNT);
        FAIL() << "opened a folder as the log file";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace agent::base
