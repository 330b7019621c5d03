// Start at login on Linux and other XDG desktops: an autostart desktop entry,
// $XDG_CONFIG_HOME/autostart/QuorvelPrinterAgent.desktop (~/.config when the variable is unset).
#include "desktop_entry.h"
#include "program_path.h"
#include "startup.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace agent::system {

namespace {

// A relative or empty XDG_CONFIG_HOME is ignored in favour of ~/.config. Otherwise the entry's
// place would depend on the current directory.
std::filesystem::path autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config != nullptr && *config != '\0' && std::filesystem::path(config).is_absolute()) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".config";
    }
    return base / "autostart";
}

std::filesystem::path entry_path() {
    return autostart_dir() / (std::string(RUN_VALUE_NAME) + ".desktop");
}

// Also drops the "\r" that getline leaves on files with CRLF endings. For "  a b\r" the first kept
// index is 2 and the last is 4, giving 4 - 2 + 1 = 3 characters. The early return covers blank
// text, where there is no first index to subtract.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

base::Outcome failure(const std::string& text) {
    return base::Outcome::failure(std::string(STARTUP_FAILED) + text);
}

}  // namespace

// Applies two layers of escaping in the order opposite to how a desktop reader undoes them: first
// the quoting of the Exec argument, then the general string escape, which doubles each backslash.
// The program /opt/a$b%c becomes "/opt/a\$b%%c" and then "/opt/a\\$b%%c", quotes included. A
// backslash in the path therefore ends up as four.
std::string desktop_exec_value(const std::string& program, const std::string& args) {
    std::string value = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            value += '\\';
        }
        // A single percent sign starts a field code such as %f in an Exec line, so a literal one
        // is doubled.
        if (c == '%') {
            value += '%';
        }
        value += c;
    }
    value += '"';
    // The arguments are appended unquoted, so blanks in them separate arguments. Only percent
    // signs are escaped here, and the caller must pass text that needs no quoting.
    if (!args.empty()) {
        value += ' ';
        for (const char c : args) {
            if (c == '%') {
                value += '%';
            }
            value += c;
        }
    }
    std::string escaped;
    for (const char c : value) {
        escaped += c;
        if (c == '\\') {
            escaped += '\\';
        }
    }
    return escaped;
}

// Scans the entry line by line and lets the first Exec key inside [Desktop Entry] decide. An Exec
// in another group, such as a desktop action, is ignored. An unreadable file or an exception gives
// false.
bool is_enabled() {
    try {
        std::ifstream in(entry_path());
        if (!in) {
            return false;
        }
        std::string line;
        bool in_entry = false;
        while (std::getline(in, line)) {
            const std::string t = trim(line);
            if (!t.empty() && t.front() == '[') {
                in_entry = t == "[Desktop Entry]";
                continue;
            }
            if (in_entry && t.rfind("Exec", 0) == 0) {
                const auto eq = t.find('=');
                // Makes sure the key is exactly Exec: "Exec = x" leaves only a blank between name
                // and sign and passes, while "ExecFoo=x" leaves "Foo" and is skipped. The line
                // starts with the four letters of Exec, so eq is at least 4 and eq - 4 cannot
                // wrap.
                if (eq != std::string::npos && trim(t.substr(4, eq - 4)).empty()) {
                    return !trim(t.substr(eq + 1)).empty();
                }
            }
        }
    } catch (...) {
    }
    return false;
}

base::Outcome set_enabled(bool enabled) {
    try {
        const std::filesystem::path dir = autostart_dir();
        const std::filesystem::path path = entry_path();
        std::error_code ec;
        // The folder stands for the Run key: it must be usable before anything else happens.
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return failure(ec.message());
        }
        if (!enabled) {
            // For a missing file remove returns false with no error set, so disabling twice
            // succeeds.
            if (!std::filesystem::remove(path, ec) && ec &&
                ec != std::errc::no_such_file_or_directory) {
                return failure(ec.message());
            }
            return base::Outcome::success(std::string(STARTUP_DISABLED));
        }
        // The entry is built from the program's path itself, not by re-reading the quoted
        // command, so a path holding a double quote stays one argument.
        const std::filesystem::path exe = executable_path();
        // _build_command serves here only as the test for a packaged build; its text is not used.
        if (!_build_command() || exe.empty()) {
            return base::Outcome::failure(std::string(STARTUP_NEEDS_PACKAGED));
        }
        std::ostringstream entry;
        entry << "[Desktop Entry]\n"
              << "Type=Application\n"
              << "Name=Quorvel - Agente de Impressão\n"
              << "Comment=Agente de impressão de senhas\n"
              << "Exec=" << desktop_exec_value(exe.string(), "--background") << "\n"
              << "Terminal=false\n"
              << "X-GNOME-Autostart-enabled=true\n";
        // The entry is written beside its target and then renamed over it. Both names lie in one
        // folder, so the rename replaces the old entry in one step and a failed write leaves that
        // entry intact.
        std::filesystem::path tmp = path;
        tmp += ".tmp";
        {
            // Streams report failure without a code. Clearing errno first keeps an older error out
            // of the message, and EIO stands in when none was set.
            errno = 0;
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) {
                return failure(std::generic_category().message(errno != 0 ? errno : EIO));
            }
            out << entry.str();
            out.flush();
            // The flush before this test pushes buffered text out, so a full disk shows up here
            // and not unnoticed in the destructor.
            if (!out) {
                // Saved before the cleanup, which may change errno.
                const int err = errno != 0 ? errno : EIO;
                std::filesystem::remove(tmp, ec);
                return failure(std::generic_category().message(err));
            }
        }
        std::filesystem::rename(tmp, path, ec);
        if (ec) {
            // A separate code keeps the cleanup from overwriting the rename error that is reported
            // next.
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
            return failure(ec.message());
        }
        return base::Outcome::success(std::string(STARTUP_ENABLED));
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

}  // namespace agent::system
