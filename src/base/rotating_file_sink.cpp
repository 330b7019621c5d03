#include "rotating_file_sink.h"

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
    std::fprintf(stderr, "Falha no arquivo de log: %s\n", what.c_str());
    std::fflush(stderr);
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes,
                                   int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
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

void RotatingFileSink::rotate() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    // Oldest first: .2 -> .3, .1 -> .2, then the live file -> .1. Removing the target first
    // keeps this working where rename does not replace an existing file.
    for (int i = backup_count_ - 1; i >= 0; --i) {
        const std::filesystem::path src = i == 0 ? path_ : backup_path(i);
        const std::filesystem::path dst = backup_path(i + 1);
        if (!std::filesystem::exists(src, ec)) {
            continue;
        }
        std::filesystem::remove(dst, ec);
        std::filesystem::rename(src, dst, ec);
        if (ec) {
            report("rotação " + src.string() + " -> " + dst.string() + ": " + ec.message());
        }
    }
    reopen_quietly();
}

void RotatingFileSink::log(const spdlog::details::log_msg& msg) {
    const std::string text = to_file_text(format_file_line(msg));
    std::lock_guard lock(mutex_);
    // An empty file is never rotated: that would only push an older backup out.
    if (backup_count_ > 0 && size_ > 0 && size_ + text.size() >= max_bytes_) {
        rotate();
    }
    if (file_ == nullptr && !reopen_quietly()) {
        return;
    }
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    size_ += written;
    if (written != text.size() || std::fflush(file_) != 0) {
        const int err = errno != 0 ? errno : EIO;
        report(path_.string() + ": " + std::generic_category().message(err));
        std::clearerr(file_);
    }
}

void RotatingFileSink::flush() {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

}  // namespace agent::base
