#include "rotating_file_sink.h"

#include "clock.h"
#include "console_text.h"

#include <cerrno>
#include <system_error>

namespace agent::base {

namespace {

std::FILE* open_append(const std::filesystem::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"ab");
#else
    return std::fopen(path.c_str(), "ab");
#endif
}

void report(const std::string& what) {
    write_text(stderr, "Falha no arquivo de log: " + what + "\n");
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes,
                                   int backup_count, std::shared_ptr<Clock> clock, Rename rename)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      backup_count_(backup_count),
      clock_(clock != nullptr ? std::move(clock) : std::make_shared<SystemClock>()),
      rename_(std::move(rename)) {
    open_or_throw();
}

RotatingFileSink::~RotatingFileSink() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void RotatingFileSink::open_or_throw() {
    errno = 0;
    file_ = open_append(path_);
    if (file_ == nullptr) {
        const int err = errno != 0 ? errno : EIO;
        throw std::system_error(err, std::generic_category(), path_.string());
    }
    std::fseek(file_, 0, SEEK_END);
    const long pos = std::ftell(file_);
    size_ = pos > 0 ? static_cast<std::uintmax_t>(pos) : 0;
}

bool RotatingFileSink::reopen_quietly() {
    try {
        open_or_throw();
        return true;
    } catch (const std::system_error& e) {
        report(e.what());
        return false;
    }
}

std::string RotatingFileSink::to_file_text(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 8);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\n' && (i == 0 || line[i - 1] != '\r')) {
            out += '\r';
        }
        out += c;
    }
    out += "\r\n";
    return out;
}

std::filesystem::path RotatingFileSink::backup_path(int n) const {
    std::filesystem::path p = path_;
    p += "." + std::to_string(n);
    return p;
}

std::error_code RotatingFileSink::rename(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    // Removing the target first keeps this working where a rename does not replace a file.
    std::error_code ec;
    std::filesystem::remove(to, ec);
    ec.clear();
    if (rename_) {
        rename_(from, to, ec);
    } else {
        std::filesystem::rename(from, to, ec);
    }
    return ec;
}

std::error_code RotatingFileSink::rotate() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // The live file moves aside first. Only once it has moved do the backups move up, oldest
    // first, and the moved file become the first backup: a live file that cannot be renamed (on
    // Windows, one that another program holds open without delete sharing) costs no backup.
    std::filesystem::path aside = path_;
    aside += ".rotating";
    std::error_code failed = rename(path_, aside);
    if (!failed) {
        for (int i = backup_count_ - 1; i >= 1; --i) {
            std::error_code ec;
            if (!std::filesystem::exists(backup_path(i), ec)) {
                continue;
            }
            if ((ec = rename(backup_path(i), backup_path(i + 1)))) {
                // The newer backup then takes its place.
                report("rotação " + backup_path(i).string() + " -> " + backup_path(i + 1).string() +
                       ": " + ec.message());
            }
        }
        failed = rename(aside, backup_path(1));
        if (failed) {
            // The lines go back into the live file, to be rotated later.
            if (const std::error_code ec = rename(aside, path_)) {
                report("rotação " + aside.string() + " -> " + path_.string() + ": " + ec.message());
            }
        }
    }
    reopen_quietly();
    return failed;
}

void RotatingFileSink::write(const std::string& text) {
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    size_ += written;
    if (written != text.size() || std::fflush(file_) != 0) {
        const int err = errno != 0 ? errno : EIO;
        report(path_.string() + ": " + std::generic_category().message(err));
        std::clearerr(file_);
    }
}

void RotatingFileSink::log(const spdlog::details::log_msg& msg) {
    const std::string text = to_file_text(format_file_line(msg));
    std::lock_guard lock(mutex_);
    // An empty file is never rotated: that would only push an older backup out. After a failed
    // rotation the file grows past the limit until the next try is due.
    if (backup_count_ > 0 && size_ > 0 && size_ + text.size() >= max_bytes_ &&
        (!retry_at_ || clock_->now() >= *retry_at_)) {
        if (const std::error_code failed = rotate()) {
            if (!retry_at_ && file_ != nullptr) {
                // Once per run of failures, on standard error and in the file itself.
                const std::string warning =
                    "Não foi possível rotacionar o arquivo de log (" + failed.message() +
                    "); ele continua crescendo e a rotação será tentada de novo a cada " +
                    std::to_string(ROTATION_RETRY.count()) + " s";
                report(warning);
                write(to_file_text(format_file_line(
                    spdlog::details::log_msg(spdlog::log_clock::now(), spdlog::source_loc{},
                                             AGENT_LOGGER, spdlog::level::warn, warning))));
            }
            retry_at_ = clock_->now() + ROTATION_RETRY;
        } else {
            retry_at_.reset();
        }
    }
    if (file_ == nullptr && !reopen_quietly()) {
        return;
    }
    write(text);
}

void RotatingFileSink::flush() {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

}  // namespace agent::base
