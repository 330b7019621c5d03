// The machine's folder and the policy on POSIX: /etc/quorvel and its printer_policy.json, a
// settings file of the locked values, which stays in /etc/quorvel whatever the environment says.
// What root makes there gets its modes from explicit values, never from root's umask: users read
// the folder, the defaults and the policy.
#include "base/logging.h"
#include "machine_settings.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent::config {

std::filesystem::path machine_config_dir() {
    if (const char* dir = std::getenv(MACHINE_DIR_ENV); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return "/etc/quorvel";
}

namespace {

std::filesystem::path g_policy_dir;

std::filesystem::path policy_file() {
    return (g_policy_dir.empty() ? std::filesystem::path("/etc/quorvel") : g_policy_dir) /
           POLICY_FILE_NAME;
}

std::runtime_error failure(const std::filesystem::path& path, int err) {
    return std::runtime_error(path.string() + ": " +
                              std::error_code(err, std::generic_category()).message());
}

// Gives `path` the permission bits `mode` when it is a file (or folder) of that kind, without
// following a symbolic link; nothing there is fine.
void set_mode(const std::filesystem::path& path, mode_t mode, bool folder) {
    const int fd = ::open(
        path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    if (fd < 0) {
        if (errno == ENOENT && !folder) {
            return;
        }
        throw failure(path, errno);
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
        (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        err = errno;
    }
    ::close(fd);
    if (err != 0) {
        throw failure(path, err);
    }
}

}  // namespace

std::optional<std::filesystem::path> policy_file_path() {
    return policy_file();
}

void _set_policy_dir(const std::filesystem::path& dir) {
    g_policy_dir = dir;
}

void prepare_machine_dir() {
    const std::filesystem::path dir = machine_config_dir();
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        throw failure(dir, errno);
    }
    set_mode(dir, 0755, true);
    set_mode(dir / MACHINE_DEFAULTS_FILE_NAME, 0644, false);
    set_mode(policy_file(), 0644, false);
}

AgentConfig load_policy() {
    const std::filesystem::path file = policy_file();
    const std::string source = "política:" + file.string();
    std::optional<std::string> text;
    try {
        text = read_machine_file(file);
    } catch (const std::system_error& e) {
        set_policy_server_unusable(true);
        if (first_sight(source, "erro:" + e.code().message())) {
            base::logger(base::CONFIG_LOGGER)
                ->warn("Política não pôde ser lida ({}): {}", file.string(), e.code().message());
        }
        return AgentConfig::object();
    }
    const bool report =
        first_sight(source, text ? "texto:" + std::to_string(std::hash<std::string>{}(*text))
                                 : std::string("ausente"));
    if (!text) {
        set_policy_server_unusable(false);
        return AgentConfig::object();
    }
    try {
        return checked_policy(parse_settings_object(*text), report);
    } catch (const std::exception& e) {
        set_policy_server_unusable(true);
        if (report) {
            base::logger(base::CONFIG_LOGGER)
                ->error("Erro ao carregar a política ({}): {}", file.string(), e.what());
        }
        return AgentConfig::object();
    }
}

AgentConfig load_policy_values(const std::vector<std::string_view>& keys, bool& failed) {
    failed = false;
    AgentConfig values = AgentConfig::object();
    const std::filesystem::path file = policy_file();
    try {
        const std::optional<std::string> text = read_machine_file(file);
        if (!text) {
            return values;
        }
        const AgentConfig raw = parse_settings_object(*text);
        for (const std::string_view key : keys) {
            if (const auto found = raw.find(key); found != raw.end()) {
                values[std::string(key)] = *found;
            }
        }
    } catch (const std::exception&) {
        failed = true;  // load_policy logs it, once per state
        return AgentConfig::object();
    }
    return values;
}

}  // namespace agent::config
