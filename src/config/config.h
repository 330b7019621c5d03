// The settings store: the settings file, its defaults, the server environments and the
// protection of the access token.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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

// While one lives, load_config on its thread reads the settings once and then returns that same
// map: a print job holds one, so its layout and its printer profile come from one load (and a
// warning about a machine file is not repeated within it). Nested ones share the outer's map.
class SettingsSnapshot {
public:
    SettingsSnapshot();
    ~SettingsSnapshot();
    SettingsSnapshot(const SettingsSnapshot&) = delete;
    SettingsSnapshot& operator=(const SettingsSnapshot&) = delete;

private:
    // The outermost one owns the thread's map; the thread itself holds only a plain pointer to
    // it (a thread-local object with a destructor crashes MinGW programs at thread exit).
    std::optional<AgentConfig>* owned_ = nullptr;
};

// The layers a value can come from, lowest first.
enum class Layer { built_in, machine, user, policy };

// The settings as load_config lays them, and where each value comes from.
struct LayeredConfig {
    AgentConfig config;
    std::map<std::string, Layer, std::less<>> from;  // the layer of each key's value
    bool user_file_found = false;
    std::string user_file_error;  // why the user's file was left out; "" when it was not
    // The layer of `key`'s value; built_in for a key that no layer holds.
    Layer layer(std::string_view key) const;
};

// load_config's layers over the user's file `user_file`, which may be missing. Creates nothing
// and logs nothing of the user's file (its failure is in user_file_error): for readers that show
// the settings as the agent takes them (the diagnosis).
LayeredConfig load_layers(const std::filesystem::path& user_file);

// Writes `config` as the user's whole file, atomically and durably (a new file forced to the
// disk, then renamed over the old one; see replace_file), keeping the old file's permissions. A
// key that the administrator locks is not written from `config`: the file keeps its own value
// for it, or none. Throws on failure, leaving the old file as it was. A save of settings that
// came from load_config goes through save_user_settings or save_edits instead, which write only
// what the user chose.
void save_config(const AgentConfig& config);

// Lays `changes` over the user's own file as it is now (its members only: nothing of the layers
// under it, so a value that came from the built-in or the machine's defaults keeps following
// them) and saves it with save_config. Known keys stay in the default order.
void save_user_settings(const AgentConfig& changes);

// The members of `after` that the user changed: those whose value differs from `before` (the
// map the edits started from). A server URL counts only with the environment "custom", where it
// is the user's to type (another environment shows the table's).
AgentConfig edited_members(const AgentConfig& before, const AgentConfig& after);

// save_user_settings(edited_members(before, after)).
void save_edits(const AgentConfig& before, const AgentConfig& after);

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
