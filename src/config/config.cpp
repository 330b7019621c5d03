#include "config.h"

#include "base/logging.h"
#include "base/utf8.h"
#include "base64.h"
#include "durable_file.h"
#include "machine_settings.h"
#include "platform_dirs.h"
#include "token_protection.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace agent::config {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::CONFIG_LOGGER);
}

const char* kind_name(const AgentConfig& value) {
    return value.type_name();
}

}  // namespace

const AgentConfig& DEFAULT_CONFIG() {
    static const AgentConfig defaults = [] {
        AgentConfig c = AgentConfig::object();
        c["environment"] = "producao_br";
        c["server_url"] = "";
        c["auth_token_encrypted"] = "";
        c["printer_name"] = "";
        c["auto_connect"] = true;
        c["start_with_windows"] = true;
        c["receipt_model"] = "default";
        return c;
    }();
    return defaults;
}

std::filesystem::path get_config_dir() {
    const auto base = appdata_dir();
    std::filesystem::path dir = (base ? *base : home_dir()) / CONFIG_DIR_NAME;
    create_private_dir(dir);
    return dir;
}

std::filesystem::path get_config_path() {
    return get_config_dir() / CONFIG_FILE_NAME;
}

Layer LayeredConfig::layer(std::string_view key) const {
    const auto it = from.find(key);
    return it != from.end() ? it->second : Layer::built_in;
}

LayeredConfig load_layers(const std::filesystem::path& user_file) {
    LayeredConfig out;
    out.config = DEFAULT_CONFIG();
    const auto lay = [&out](const AgentConfig& layer, Layer which) {
        lay_over(out.config, layer);
        for (const auto& [key, value] : layer.items()) {
            out.from[key] = which;
        }
    };
    // Built-in defaults, then the machine's, then the user's own file, then the locked values.
    lay(load_machine_defaults(), Layer::machine);
    std::error_code ec;
    if (std::filesystem::exists(user_file, ec) || ec) {
        out.user_file_found = !ec;
        try {
            errno = 0;
            lay(read_settings_object(user_file), Layer::user);
        } catch (const std::exception& e) {
            out.user_file_error = e.what();
        }
    }
    lay(load_policy(), Layer::policy);
    return out;
}

namespace {

// The snapshot of this thread: how many SettingsSnapshot objects live on it, and their map (owned
// by the outermost one). Plain values only: trivially destroyed at the thread's end.
thread_local int g_snapshot_depth = 0;
thread_local std::optional<AgentConfig>* g_snapshot = nullptr;

}  // namespace

SettingsSnapshot::SettingsSnapshot() {
    if (g_snapshot_depth++ == 0) {
        owned_ = new std::optional<AgentConfig>();
        g_snapshot = owned_;
    }
}

SettingsSnapshot::~SettingsSnapshot() {
    if (--g_snapshot_depth == 0) {
        g_snapshot = nullptr;
    }
    delete owned_;
}

AgentConfig load_config() {
    if (g_snapshot != nullptr && g_snapshot->has_value()) {
        return **g_snapshot;
    }
    LayeredConfig layers = load_layers(get_config_path());
    if (!layers.user_file_error.empty()) {
        log()->error("Erro ao carregar config: {}", layers.user_file_error);
    }
    if (g_snapshot != nullptr) {
        *g_snapshot = layers.config;
    }
    return std::move(layers.config);
}

namespace {

// The members of the user's file as it is now; none when it is missing or malformed (a save then
// replaces it whole). A file that is there but cannot be read throws: a save must not replace
// the user's token, server and printer with its own few members.
AgentConfig own_members(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        return AgentConfig::object();
    }
    const std::string text = read_shared(path);
    try {
        return parse_settings_object(text);
    } catch (const std::exception&) {
        return AgentConfig::object();
    }
}

}  // namespace

std::string to_file_text(const AgentConfig& config) {
    const std::string text = config.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

void save_config(const AgentConfig& config) {
    const std::filesystem::path path = get_config_path();
    // The locked values are the administrator's, not the user's: the file keeps what the user
    // had for them before (or nothing), so a policy taken away gives the user's own back.
    AgentConfig stored = config;
    const AgentConfig policy = load_policy();
    if (!policy.empty()) {
        const AgentConfig own = own_members(path);
        for (const auto& [key, value] : policy.items()) {
            if (const auto it = own.find(key); it != own.end()) {
                stored[key] = *it;
            } else {
                stored.erase(key);
            }
        }
    }
    // A new file renamed over the old one: a reader (a print job loading the settings) sees
    // either the old file or the new one, and a crash or a power loss leaves one of them whole.
    if (const std::error_code unsynced = replace_file(path, to_file_text(stored))) {
        log()->warn("Configuração salva, mas a pasta não foi sincronizada com o disco: {}",
                    unsynced.message());
    }
    log()->info("Configuração salva em {}", path.string());
}

void save_user_settings(const AgentConfig& changes) {
    const std::filesystem::path path = get_config_path();
    AgentConfig own = own_members(path);
    lay_over(own, changes);
    // The known keys in the default order, then the others in the order the file held them.
    AgentConfig ordered = AgentConfig::object();
    for (const auto& [key, value] : DEFAULT_CONFIG().items()) {
        if (const auto it = own.find(key); it != own.end()) {
            ordered[key] = *it;
        }
    }
    lay_over(ordered, own);
    save_config(ordered);
}

AgentConfig edited_members(const AgentConfig& before, const AgentConfig& after) {
    AgentConfig changed = AgentConfig::object();
    for (const auto& [key, value] : after.items()) {
        const auto old = before.find(key);
        if (old == before.end() || *old != value) {
            changed[key] = value;
        }
    }
    const auto environment = after.find("environment");
    if (environment == after.end() || *environment != "custom") {
        changed.erase("server_url");
    } else if (changed.contains("server_url")) {
        // A typed server belongs to "custom": kept together, so a later change of the machine's
        // environment does not leave the user's server without its meaning.
        changed["environment"] = *environment;
    }
    return changed;
}

void save_edits(const AgentConfig& before, const AgentConfig& after) {
    save_user_settings(edited_members(before, after));
}

std::string _encrypt_token(std::string_view token) {
    if (token.empty()) {
        return {};
    }
    return base64_encode(protect_token(token, get_config_dir()));
}

std::string _decrypt_token(std::string_view stored) {
    if (stored.empty()) {
        return {};
    }
    const std::string blob = base64_decode(stored);
    if (blob.empty()) {
        throw std::runtime_error("o valor não contém dados Base64");
    }
    const std::string plain = unprotect_token(blob, get_config_dir());
    if (const auto bad = base::find_invalid_utf8(plain)) {
        throw std::runtime_error("o token não é UTF-8 válido (byte inválido na posição " +
                                 std::to_string(*bad) + ")");
    }
    return plain;
}

std::string get_auth_token(const AgentConfig& config) {
    try {
        const auto it = config.find("auth_token_encrypted");
        if (it == config.end()) {
            return {};
        }
        if (!it->is_string()) {
            throw std::runtime_error(std::string("o valor não é texto (") + kind_name(*it) + ")");
        }
        return _decrypt_token(it->get_ref<const std::string&>());
    } catch (const std::exception& e) {
        log()->error("Erro ao decifrar token: {}", e.what());
        return {};
    }
}

void set_auth_token(AgentConfig& config, std::string_view token) {
    config["auth_token_encrypted"] = _encrypt_token(token);
}

std::string get_printer_profile(const AgentConfig& config) {
    const auto it = config.find(PRINTER_PROFILE_KEY);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string get_ws_url(const AgentConfig& config) {
    const auto url_of = [](std::string_view name) -> const std::string_view* {
        for (const auto& entry : ENVIRONMENTS) {
            if (entry.first == name) {
                return &entry.second;
            }
        }
        return nullptr;
    };
    const std::string_view fallback = *url_of("producao_br");
    const auto env = config.find("environment");
    if (env == config.end() || !env->is_string()) {
        return std::string(fallback);
    }
    const auto& name = env->get_ref<const std::string&>();
    if (name == "custom") {
        const auto url = config.find("server_url");
        return url != config.end() && url->is_string() ? url->get<std::string>() : std::string();
    }
    const std::string_view* url = url_of(name);
    return std::string(url != nullptr ? *url : fallback);
}

}  // namespace agent::config
