// What the machine's administrator sets for every user of the PC: the machine's defaults (a
// settings file in the machine's folder, laid under each user's own file) and the policy (values
// that override both files and that a user cannot change). Implemented in machine_settings.cpp
// (the files) and once per platform (machine_settings_posix.cpp: the folder /etc/quorvel and the
// policy file in it; machine_settings_win32.cpp: %ProgramData%\Quorvel and the policy in the
// registry, HKLM\SOFTWARE\Policies\Quorvel\PrinterAgent).
//
// Any thread. Every call reads anew (a few small files, one registry key) and never throws: a
// missing file or key gives an empty object silently; a file that is there but cannot be read, a
// malformed one and a policy value that is skipped log under the `config` logger and give an
// empty object (or leave the value out). Each of those lines is logged once, then again only
// after its source has changed: the settings are read for every print job.
#pragma once

#include "config.h"

#include <array>
#include <filesystem>
#include <optional>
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
// The policy's file; nothing where the policy is no file (Windows: the registry).
std::optional<std::filesystem::path> policy_file_path();

// Makes the machine's folder when missing: administrators and the system write in it, users
// only read. On POSIX the folder is given mode 0755, and the defaults and policy files there mode
// 0644, whatever the umask and whatever they had. On Windows one that was there before gets the
// administrators as its owner and that access list too, but only when it is a folder of its own
// (a junction or a link is refused) owned by the administrators, the system, the installer
// service or the account that runs this; one that another account owns is refused. Throws
// std::runtime_error with the failure's text (a refusal says what to do, in Portuguese), having
// written nothing.
void prepare_machine_dir();

// The members of the machine's defaults file, in the file's order, but the protected token
// (a blob bound to one user cannot serve another: the machine's token is provisioned apart).
AgentConfig load_machine_defaults();

// The administrator's locked values: only the known keys of DEFAULT_CONFIG but the token, each
// with a value of its default's kind (text or boolean); anything else is skipped with a warning.
// A policy locks a meaning, not a key: the server is `environment` and `server_url` together, so
// a locked `server_url` locks `environment` as "custom", and a locked environment locks
// `server_url` too (a table environment's own URL; "" for "custom" without one, which connects
// nowhere): no value of the user's can move the connection, and the machine's token, elsewhere.
AgentConfig load_policy();

// The settings of the updater, which only the machine's defaults and the policy set (a user's
// file never does: the updater runs as the system, for every user). load_policy leaves them out
// without a warning; load_policy_values reads them.
inline constexpr std::array<std::string_view, 4> UPDATE_KEYS{"update_url", "update_channel",
                                                             "update_pin", "update_window"};

// The policy's members named in `keys`, as they are (a text, or a boolean from a number): for
// settings that are not the agent's own, checked by their reader. A policy that cannot be read
// gives `failed` true (and the log line load_policy gives) and an empty object.
AgentConfig load_policy_values(const std::vector<std::string_view>& keys, bool& failed);

// Whether the last load_policy met a policy that is there but that it could not use for the
// server: a file that cannot be read or parsed, a registry value that cannot be read, a
// `server_url` or `environment` that was skipped. The machine's token then goes to no server
// (connection_token): a lock that failed must not fail open.
bool policy_server_unusable();
// For load_policy's platform parts.
void set_policy_server_unusable(bool unusable);

// The keys that load_policy() locks, in the default order.
std::vector<std::string> locked_keys();

// Lays each member of `layer` over `config`: a known key keeps its place, another key is added
// at the end.
void lay_over(AgentConfig& config, const AgentConfig& layer);

// What load_policy keeps of `raw` (a policy as read from its source): see load_policy. Its
// warnings are logged when `report` is true; without it, once per distinct `raw`.
AgentConfig checked_policy(const AgentConfig& raw);
AgentConfig checked_policy(const AgentConfig& raw, bool report);

// True when `source` (a machine file, the policy) is seen in `state` for the first time, or in
// another state than at its last sight: its warnings are logged then and not at every load.
bool first_sight(const std::string& source, const std::string& state);

// Reads a file of the machine's folder: std::nullopt when nothing is there. A file that is there,
// or that cannot be told apart from nothing (a folder without access: EACCES), but cannot be read
// throws std::system_error naming it.
std::optional<std::string> read_machine_file(const std::filesystem::path& file);

// The state of a file for first_sight: its size and time of change, or the failure to see them.
std::string file_state(const std::filesystem::path& file);

// Reads a JSON object from `file` as the settings file is read (UTF-8, an object). Throws
// std::runtime_error / std::system_error with the failure's text.
AgentConfig read_settings_object(const std::filesystem::path& file);
// The same from the file's text.
AgentConfig parse_settings_object(const std::string& text);

}  // namespace agent::config
