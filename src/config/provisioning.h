// What an installer (or an administrator) hands the machine: the machine's defaults and the
// provisioned token, checked first and written only when every value is good. The setup
// programs run it through the agent's hidden command `--provision`, with the values in
// environment variables (PROVISION_ENV_PREFIX + the parameter's name), so that the token is
// not on a command line. The token comes as TOKEN, or as TOKEN_FILE: the path of a file that IT
// keeps where only administrators (and the PCs) read it, holding the token as one line of UTF-8,
// which reaches no process list or deployment log. The command sets up no logging: the token
// reaches no log.
#pragma once

#include "config.h"

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent::config {

inline constexpr std::string_view PROVISION_ENV_PREFIX = "QUORVEL_PROVISION_";

// The installers' parameters and the settings they set; TOKEN is the provisioned token.
inline constexpr std::array<Entry, 6> PROVISION_PARAMETERS{{
    {"ENVIRONMENT", "environment"},
    {"SERVER_URL", "server_url"},
    {"PRINTER_NAME", "printer_name"},
    {"RECEIPT_MODEL", "receipt_model"},
    {"START_WITH_WINDOWS", "start_with_windows"},
    {"AUTO_CONNECT", "auto_connect"},
}};

class ProvisionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Provision {
    std::map<std::string, std::string> values;  // parameter name -> text as given
    std::optional<std::string> token;
    std::optional<std::filesystem::path> token_file;  // TOKEN_FILE, read by checked_token
};

// The largest token file read.
inline constexpr std::size_t MAX_TOKEN_FILE_SIZE = 65536;

// The parameters present in the environment (an empty one counts as absent).
Provision provision_from_environment();

// The settings that `provision` sets, checked: a known environment, a ws:// or wss:// URL, a
// known layout, a switch given as 1, 0, true or false. Throws ProvisionError with a message for
// the person who installs, naming the parameter (never the token's value).
AgentConfig checked_provision(const Provision& provision);

// The token to store: TOKEN, or the one line of the TOKEN_FILE (UTF-8; a BOM and the line's end,
// LF or CR LF, are not part of it; blanks around it are dropped), or nothing. Throws
// ProvisionError naming the parameter and the file, never the token's value: both given, a file
// that cannot be read or is not named by its full path, an empty one, more than one line, not
// UTF-8, larger than MAX_TOKEN_FILE_SIZE.
std::optional<std::string> checked_token(const Provision& provision);

// Checks everything, then lays the settings over the machine's defaults file (made when missing)
// and stores the token (provision_token). On POSIX the folder, the defaults and the policy get
// their modes (prepare_machine_dir), also when no parameter is given. Throws ProvisionError or
// std::runtime_error.
void apply_provision(const Provision& provision);

}  // namespace agent::config
