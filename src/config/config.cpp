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

AgentConfig load_config() {
    const std::filesystem::path path = get_config_path();
    // Built-in defaults, then the machine's, then the user's own file, then the locked values.
    AgentConfig config = DEFAULT_CONFIG();
    lay_over(config, load_machine_defaults());
    const AgentConfig under_user = config;
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) {
        try {
            errno = 0;
            lay_over(config, read_settings_object(path));
        } catch (const std::exception& e) {
            log()->error("Erro ao carregar config: {}", e.what());
            config = under_user;
        }
    }
    lay_over(config, load_policy());
    return config;
}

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
        AgentConfig own = AgentConfig::object();
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            try {
                own = read_settings_object(path);
            } catch (const std::exception&) {
                // An unreadable file is replaced whole, as without a policy.
            }
        }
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
