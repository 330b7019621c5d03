// The settings store: the settings file, its defaults, the server environments and the
// protection of the access token.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace agent::config {

// The settings record; member order is the file's order.
using AgentConfig = nlohmann::ordered_json;

inline constexpr std::string_view CONFIG_DIR_NAME = "Quorvel";
inline constexpr std::string_view CONFIG_FILE_NAME = "printer_config.json";
// The single-instance lock file, in the same folder: the running agent holds its first byte.
inline constexpr std::string_view LOCK_FILE_NAME = "printer_agent.lock";

using Entry = std::pair<std::string_view, std::string_view>;

// Environment key -> WebSocket URL, in the order of the settings window's list.
inline constexpr std::array<Entry, 4> ENVIRONMENTS{{
    {"localhost", "ws://localhost:8000/ws/printer"},
    {"homologacao", "wss://homolog.quorvel.com.br/ws/printer"},
    {"producao_br", "wss://app.quorvel.com.br/ws/printer"},
    {"producao_us", "wss://app.tembrix.com/ws/printer"},
}};

inline constexpr std::array<Entry, 5> ENVIRONMENT_LABELS{{
    {"localhost", "Localhost"},
    {"homologacao", "Homologação"},
    {"producao_br", "Produção - Quorvel"},
    {"producao_us", "Produção - Tembrix"},
    {"custom", "Personalizado"},
}};

inline constexpr std::array<Entry, 2> RECEIPT_MODEL_LABELS{{
    {"default", "Modelo reduzido"},
    {"thermal_classic", "Modelo destaque"},
}};

// The seven known keys with their defaults, in file order.
const AgentConfig& DEFAULT_CONFIG();

// The settings folder, created (mode 0700 on POSIX) when missing. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path get_config_dir();
std::filesystem::path get_config_path();

// A new map, in layers: the defaults, the machine's defaults (machine_settings.h), the user's
// file's members, then the administrator's locked values. A missing file leaves the layers under
// it silently; an unreadable or malformed one logs one error line and is left out.
AgentConfig load_config();

// Writes the whole file atomically and durably (a new file forced to the disk, then renamed
// over the old one; see replace_file), keeping the old file's permissions. A key that the
// administrator locks is not written from `config`: the file keeps its own value for it, or
// none. Throws on failure, leaving the old file as it was.
void save_config(const AgentConfig& config);

// The file's text for `config`: two-space indent, UTF-8 as is, CR LF, no final line break.
std::string to_file_text(const AgentConfig& config);

// The token in the clear, "" when none is set or it cannot be read back (logged).
std::string get_auth_token(const AgentConfig& config);

// Stores the protected form of `token` in `config`; does not save. Throws when the token cannot
// be protected, leaving `config` unchanged.
void set_auth_token(AgentConfig& config, std::string_view token);

// The key naming the printer profile the receipts are printed for. It is not among the defaults:
// a file without it means the default profile, and older versions keep it as an unknown key.
inline constexpr std::string_view PRINTER_PROFILE_KEY = "printer_profile";

// The profile name the settings hold; "" when the key is absent or not a text.
std::string get_printer_profile(const AgentConfig& config);

// The server URL for the configured environment; may be "". Not base::trimmed.
std::string get_ws_url(const AgentConfig& config);

std::string _encrypt_token(std::string_view token);
// Throws on any failure.
std::string _decrypt_token(std::string_view stored);

}  // namespace agent::config
