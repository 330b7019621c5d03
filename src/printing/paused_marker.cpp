#include "paused_marker.h"

#include "config/platform_dirs.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace agent::printing {

bool PausedMarker::add(const std::string& printer) {
    if (file_.empty() || printer.find('\n') != std::string::npos) {
        return file_.empty();
    }
    std::lock_guard lock(mutex_);
    std::vector<std::string> names = read();
    if (std::find(names.begin(), names.end(), printer) != names.end()) {
        return true;
    }
    names.push_back(printer);
    return write(names);
}

void PausedMarker::remove(const std::string& printer) {
    if (file_.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::vector<std::string> names = read();
    const auto end = std::remove(names.begin(), names.end(), printer);
    if (end == names.end()) {
        return;
    }
    names.erase(end, names.end());
    if (names.empty()) {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
        return;
    }
    write(names);
}

std::vector<std::string> PausedMarker::names() const {
    if (file_.empty()) {
        return {};
    }
    std::lock_guard lock(mutex_);
    return read();
}

std::vector<std::string> PausedMarker::read() const {
    std::vector<std::string> names;
    std::ifstream in(file_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && std::find(names.begin(), names.end(), line) == names.end()) {
            names.push_back(line);
        }
    }
    return names;
}

bool PausedMarker::write(const std::vector<std::string>& names) const {
    std::error_code ec;
    try {
        config::create_private_dir(file_.parent_path());
    } catch (const std::exception&) {
        return false;
    }
    std::filesystem::path temporary = file_;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& name : names) {
            out << name << '\n';
        }
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    std::filesystem::rename(temporary, file_, ec);
    if (ec) {
        // Where a rename does not replace an existing file.
        std::filesystem::remove(file_, ec);
        std::filesystem::rename(temporary, file_, ec);
    }
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace agent::printing
