// What the machine's administrator sets for every user of the PC: the machine's defaults (a
// settings file in the machine's folder, laid under each user's own file) and the policy (values
// that override both files and that a user cannot change). Implemented in machine_settings.cpp
// (the files) and once per platform (machine_settings_posix.cpp: the folder /etc/quorvel and the
// policy file in it; machine_settings_win32.cpp: %ProgramData%\Quorvel and the policy in the
// registry, HKLM\SOFTWARE\Policies\Quorvel\PrinterAgent).
//
// Any thread. Every call reads anew (a few small files, one registry key) and never throws: a
// missing file or key gives an empty object silently, a malformed one logs one error line under
// the `config` logger and gives an empty object.
#pragma once

#include "config.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agent::config {

inline constexpr std::string_view MACHINE_DEFAULTS_FILE_NAME = "printer_defaults.json";
inline constexpr std::string_view POLICY_FILE_NAME = "printer_policy.json";
// Names another machine folder in place of the platform's (tests, a portable set-up).
inline constexpr const char* MACHINE_DIR_ENV = "QUORVEL_MACHINE_DIR";

// The machine's folder: MACHINE_DIR_ENV when set, else /etc/quorvel on Linux and
// %ProgramData%\Quorvel on Windows. Never created here.
std::filesystem::path machine_config_dir();

// The folder of the policy file on Linux: always /etc/quorvel. It follows no environment
// variable, or a user could point their own agent at a policy of their own and escape the
// administrator's. In-process tests name another folder here (empty: /etc/quorvel again).
void _set_policy_dir(const std::filesystem::path& dir);

// Makes the machine's folder when missing: administrators and the system write in it, users
// only read. On Windows one that was there before gets the administrators as its owner and that
// access list too, but only when it is a folder of its own (a junction or a link is refused) owned
// by the administrators, the system, the installer service or the account that runs this; one
// that another account owns is refused. Throws std::runtime_error with the failure's text (a
// refusal says what to do, in Portuguese), having written nothing.
void prepare_machine_dir();

// The members of the machine's defaults file, in the file's order, but the protected token
// (a blob bound to one user cannot serve another: the machine's token is provisioned apart).
AgentConfig load_machine_defaults();

// The administrator's locked values: only the known keys of DEFAULT_CONFIG but the token, each
// with a value of its default's kind (text or boolean); anything else is skipped with a warning.
AgentConfig load_policy();

// The keys that load_policy() locks, in the default order.
std::vector<std::string> locked_keys();

// Lays each member of `layer` over `config`: a known key keeps its place, another key is added
// at the end.
void lay_over(AgentConfig& config, const AgentConfig& layer);

// What load_policy keeps of `raw` (a policy as read from its source): see load_policy.
AgentConfig checked_policy(const AgentConfig& raw);

// Reads a JSON object from `file` as the settings file is read (UTF-8, an object). Throws
// std::runtime_error / std::system_error with the failure's text.
AgentConfig read_settings_object(const std::filesystem::path& file);

}  // namespace agent::config
