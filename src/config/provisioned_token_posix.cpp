// The provisioned token on POSIX: the token's text in a file of the machine's folder that root
// owns and only root and PROVISION_GROUP can read (mode 0640). The protection is the file's
// access: an agent whose user is not in the group reads nothing.
#include "base/logging.h"
#include "base/text.h"
#include "base/utf8.h"
#include "durable_file.h"
#include "machine_settings.h"
#include "provisioned_token.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace agent::config {

namespace {

std::runtime_error failure(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err));
}

gid_t group_id(std::string_view name) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    group gr{};
    group* found = nullptr;
    const std::string text(name);
    if (getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        throw std::runtime_error("o grupo " + text + " não existe (o pacote do agente o cria)");
    }
    return found->gr_gid;
}

}  // namespace

std::string provisioned_token() {
    const std::filesystem::path file = provisioned_token_path();
    try {
        std::optional<std::string> text = read_machine_file(file);
        if (!text) {
            return {};
        }
        if (base::find_invalid_utf8(*text)) {
            throw std::runtime_error("o conteúdo não é UTF-8 válido");
        }
        return base::trimmed(*text);
    } catch (const std::exception& e) {
        // Read at every connection: said once until the file (or the access to it) changes.
        if (first_sight("token:" + file.string(), file_state(file) + e.what())) {
            base::logger(base::CONFIG_LOGGER)
                ->warn("Token provisionado não pôde ser lido ({}): {}", file.string(), e.what());
        }
        return {};
    }
}

void provision_token(std::string_view token) {
    const std::filesystem::path dir = machine_config_dir();
    const std::filesystem::path file = provisioned_token_path();
    if (token.empty()) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec) {
            throw std::runtime_error(file.string() + ": " + ec.message());
        }
        return;
    }
    const gid_t gid = group_id(PROVISION_GROUP);
    prepare_machine_dir();
    // A new file, private from its creation, given to the group, then renamed over the old one.
    const std::filesystem::path fresh = dir / (std::string(PROVISIONED_TOKEN_FILE_NAME) + ".new");
    const int fd =
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw failure(fresh.string(), errno);
    }
    const auto fail = [&](const std::string& step) {
        const int err = errno;
        ::close(fd);
        ::unlink(fresh.c_str());
        throw failure(fresh.string() + " (" + step + ")", err);
    };
    if (::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
        fail("grupo");
    }
    if (::fchmod(fd, 0640) != 0) {
        fail("permissões");
    }
    for (std::size_t done = 0; done < token.size();) {
        const ssize_t n = ::write(fd, token.data() + done, token.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("escrita");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        fail("sincronização");
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(fresh.c_str());
        throw failure(fresh.string(), err);
    }
    if (::rename(fresh.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(fresh.c_str());
        throw failure(file.string(), err);
    }
}

}  // namespace agent::config
