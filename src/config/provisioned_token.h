// The access token that the machine's administrator provisions for every user of the PC.
// Implemented once per platform:
// - provisioned_token_win32.cpp: Windows data protection with the machine's scope
//   (CRYPTPROTECT_LOCAL_MACHINE: any user of this PC can read it back, no other PC can) in
//   printer_token.dat in the machine's folder, whose access list lets administrators and the system
//   write it and users only read it;
// - provisioned_token_posix.cpp: printer_token.dat in the machine's folder, owned by root and the
// group
//   PROVISION_GROUP (mode 0640), so that only root and that group's members can read it.
//
// The token never reaches a log: failures name the file and the system's text, never its
// content.
#pragma once

#include "config.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace agent::config {

inline constexpr std::string_view PROVISIONED_TOKEN_FILE_NAME = "printer_token.dat";
// The group whose members' agents may read the provisioned token (Linux; made by the package).
inline constexpr std::string_view PROVISION_GROUP = "quorvel-agent";

// In machine_config_dir().
std::filesystem::path provisioned_token_path();

// The provisioned token in the clear; "" when there is none. A file that exists but cannot be
// read back (no access, another PC's blob) logs one warning line and gives "". Never throws.
std::string provisioned_token();

// Stores `token` as the machine's token, replacing the old one; an empty token removes it.
// Needs an administrator (root). Throws std::runtime_error with the failure's text.
void provision_token(std::string_view token);

// The token that the agent connects with: the user's own saved token when there is one, else
// the provisioned one, but only for the server that the policy locks when it locks one (a map
// read before the policy came gives "" for another server, with one warning). Trimmed.
std::string connection_token(const AgentConfig& config);

}  // namespace agent::config
