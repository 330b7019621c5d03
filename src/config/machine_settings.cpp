#include "machine_settings.h"

#include "base/logging.h"
#include "base/utf8.h"
#include "durable_file.h"

#include <stdexcept>
#include <system_error>

namespace agent::config {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::CONFIG_LOGGER);
}

}  // namespace

AgentConfig read_settings_object(const std::filesystem::path& file) {
    const std::string text = read_shared(file);
    if (const auto bad = base::find_invalid_utf8(text)) {
        throw std::runtime_error("o arquivo não é UTF-8 válido (byte inválido na posição " +
                                 std::to_string(*bad) + ")");
    }
    AgentConfig stored = AgentConfig::parse(text);
    if (!stored.is_object()) {
        throw std::runtime_error(std::string("o conteúdo não é um objeto JSON (") +
                                 stored.type_name() + ")");
    }
    return stored;
}

void lay_over(AgentConfig& config, const AgentConfig& layer) {
    for (const auto& [key, value] : layer.items()) {
        config[key] = value;
    }
}

AgentConfig load_machine_defaults() {
    const std::filesystem::path file = machine_config_dir() / MACHINE_DEFAULTS_FILE_NAME;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return AgentConfig::object();
    }
    try {
        AgentConfig stored = read_settings_object(file);
        stored.erase("auth_token_encrypted");
        return stored;
    } catch (const std::exception& e) {
        log()->error("Erro ao carregar os padrões da máquina ({}): {}", file.string(), e.what());
        return AgentConfig::object();
    }
}

AgentConfig checked_policy(const AgentConfig& raw) {
    AgentConfig kept = AgentConfig::object();
    if (!raw.is_object()) {
        return kept;
    }
    for (const auto& [key, value] : raw.items()) {
        const auto known = DEFAULT_CONFIG().find(key);
        if (known == DEFAULT_CONFIG().end() || key == "auth_token_encrypted") {
            log()->warn("Política ignorada: {} não é uma configuração que o administrador define",
                        key);
            continue;
        }
        if (known->type() != value.type()) {
            log()->warn("Política ignorada: {} deveria ser {}, não {}", key, known->type_name(),
                        value.type_name());
            continue;
        }
        kept[key] = value;
    }
    // In the default order, whatever the source's.
    AgentConfig ordered = AgentConfig::object();
    for (const auto& [key, value] : DEFAULT_CONFIG().items()) {
        if (kept.contains(key)) {
            ordered[key] = kept[key];
        }
    }
    return ordered;
}

std::vector<std::string> locked_keys() {
    std::vector<std::string> keys;
    const AgentConfig policy = load_policy();
    for (const auto& [key, value] : policy.items()) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace agent::config
