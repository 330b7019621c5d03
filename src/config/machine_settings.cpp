/*
 * Turns the administrator's JSON into settings layers and cuts a policy down to the values that
 * may be locked. File text goes through read_machine_file and parse_settings_object; the machine's
 * defaults stop there, while a policy goes on to checked_policy, which filters it, completes the
 * server pair and sorts the result. Two pieces of state are shared by the whole process: the map
 * in first_sight, under its mutex, and the atomic flag for an unusable policy server.
 * checked_policy rewrites that flag for an object, so a loader that knows of a further failure
 * must set it afterwards.
 */
#include "machine_settings.h"

#include "base/logging.h"
#include "base/utf8.h"
#include "durable_file.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace agent::config {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::CONFIG_LOGGER);
}

// The URL of a table environment; nullptr for "custom" and unknown names.
const std::string_view* table_url(std::string_view environment) {
    for (const auto& entry : ENVIRONMENTS) {
        if (entry.first == environment) {
            return &entry.second;
        }
    }
    return nullptr;
}

// Looks in the label table, not the URL table: a name that has a label but no URL passes here, and
// checked_policy then treats it as an environment without a server of its own.
bool known_environment(std::string_view environment) {
    for (const auto& entry : ENVIRONMENT_LABELS) {
        if (entry.first == environment) {
            return true;
        }
    }
    return false;
}

// The state of a machine file as far as its warnings go: gone, its content, or the failure.
std::string text_state(const std::optional<std::string>& text) {
    // The prefix keeps a file's content apart from "ausente" and from the "erro:" states. The hash
    // stands in for the text, so that the map in first_sight does not hold whole files.
    return text ? "texto:" + std::to_string(std::hash<std::string>{}(*text)) : "ausente";
}

}  // namespace

bool first_sight(const std::string& source, const std::string& state) {
    static std::mutex mutex;
    static std::map<std::string, std::string> seen;
    const std::lock_guard lock(mutex);
    // Only the latest state of a source is kept: the states A, A, B, A answer true, false, true,
    // true. try_emplace leaves an existing entry alone, so the old state is still there to compare
    // with.
    const auto [it, fresh] = seen.try_emplace(source, state);
    if (fresh) {
        return true;
    }
    if (it->second == state) {
        return false;
    }
    it->second = state;
    return true;
}

std::string file_state(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        return "erro:" + ec.message();
    }
    const auto changed = std::filesystem::last_write_time(file, ec);
    if (ec) {
        return "erro:" + ec.message();
    }
    return std::to_string(size) + "@" + std::to_string(changed.time_since_epoch().count());
}

std::optional<std::string> read_machine_file(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    // Tested before `ec`, which may be set for a missing file too; in the other order, a plain
    // absence could be thrown as a failure.
    if (status.type() == std::filesystem::file_type::not_found) {
        return std::nullopt;
    }
    if (ec) {
        // exists() would read this as "absent": a folder that users cannot cross hides the file
        // from them, and the administrator's settings would be dropped without a word.
        throw std::system_error(ec, file.string());
    }
    return read_shared(file);
}

AgentConfig parse_settings_object(const std::string& text) {
    // Checked before the parse, so that the message can give the position of the bad byte.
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

AgentConfig read_settings_object(const std::filesystem::path& file) {
    return parse_settings_object(read_shared(file));
}

void lay_over(AgentConfig& config, const AgentConfig& layer) {
    // Values are replaced whole, with no merging inside them, so of several layers the one laid
    // last wins.
    for (const auto& [key, value] : layer.items()) {
        config[key] = value;
    }
}

AgentConfig load_machine_defaults() {
    const std::filesystem::path file = machine_config_dir() / MACHINE_DEFAULTS_FILE_NAME;
    std::optional<std::string> text;
    try {
        text = read_machine_file(file);
    } catch (const std::system_error& e) {
        if (first_sight("padrões:" + file.string(), "erro:" + e.code().message())) {
            log()->warn("Padrões da máquina não puderam ser lidos ({}): {}", file.string(),
                        e.code().message());
        }
        return AgentConfig::object();
    }
    // Taken before the absent case returns, so that an absence is recorded as well: a malformed
    // file that is removed, seen as gone and then put back unchanged is reported again.
    const bool report = first_sight("padrões:" + file.string(), text_state(text));
    if (!text) {
        return AgentConfig::object();
    }
    try {
        AgentConfig stored = parse_settings_object(*text);
        stored.erase("auth_token_encrypted");
        return stored;
    } catch (const std::exception& e) {
        if (report) {
            log()->error("Erro ao carregar os padrões da máquina ({}): {}", file.string(),
                         e.what());
        }
        return AgentConfig::object();
    }
}

namespace {
// Atomic because a load on one thread may set it while another reads it. It is false until a load
// says otherwise.
std::atomic<bool> g_policy_server_unusable{false};
}  // namespace

bool policy_server_unusable() {
    return g_policy_server_unusable.load();
}

void set_policy_server_unusable(bool unusable) {
    g_policy_server_unusable.store(unusable);
}

AgentConfig checked_policy(const AgentConfig& raw) {
    return checked_policy(raw, first_sight("política", raw.dump()));
}

AgentConfig checked_policy(const AgentConfig& raw, bool report) {
    AgentConfig kept = AgentConfig::object();
    if (!raw.is_object()) {
        return kept;
    }
    const auto skip = [report](const std::string& why) {
        if (report) {
            log()->warn("Política ignorada: {}", why);
        }
    };
    for (const auto& [key, value] : raw.items()) {
        if (std::find(UPDATE_KEYS.begin(), UPDATE_KEYS.end(), key) != UPDATE_KEYS.end()) {
            continue;  // the updater's, read by load_policy_values
        }
        const auto known = DEFAULT_CONFIG().find(key);
        if (known == DEFAULT_CONFIG().end() || key == "auth_token_encrypted") {
            skip(key + " não é uma configuração que o administrador define");
            continue;
        }
        // No conversion is tried here: the text "true" for a boolean key is skipped. Passing this
        // test also means that `environment` has its default's type when it is read as text below.
        if (known->type() != value.type()) {
            skip(key + " deveria ser " + known->type_name() + ", não " + value.type_name());
            continue;
        }
        if (key == "environment" && !known_environment(value.get<std::string>())) {
            skip("environment '" + value.get<std::string>() + "' não é um ambiente conhecido");
            continue;
        }
        kept[key] = value;
    }
    // A server the administrator named but that could not be kept: the lock failed.
    set_policy_server_unusable(raw.contains("server_url") || raw.contains("environment")
                                   ? !kept.contains("server_url") && !kept.contains("environment")
                                   : false);
    // The server is the environment and, with "custom", server_url: locking one locks both.
    if (kept.contains("server_url") && !kept.contains("environment")) {
        kept["environment"] = "custom";
    } else if (kept.contains("environment") && !kept.contains("server_url")) {
        const std::string environment = kept["environment"].get<std::string>();
        // A policy with only a table environment gets that table's URL as its locked server_url,
        // so a URL in the user's file cannot take its place.
        if (const std::string_view* url = table_url(environment)) {
            kept["server_url"] = std::string(*url);
        } else {
            if (report) {
                log()->warn(
                    "Política: environment custom sem server_url: o agente não se conecta "
                    "até que o administrador defina o servidor");
            }
            // The empty text is stored, not left out: a missing key would not be locked, and the
            // user's own server_url would show through.
            kept["server_url"] = "";
        }
    }
    // In the default order, whatever the source's.
    AgentConfig ordered = AgentConfig::object();
    // Walks the defaults, not `kept`, because `kept` follows the source's order and has its
    // derived server key at the end. locked_keys passes this order on.
    for (const auto& [key, value] : DEFAULT_CONFIG().items()) {
        if (kept.contains(key)) {
            ordered[key] = kept[key];
        }
    }
    return ordered;
}

std::vector<std::string> locked_keys() {
    std::vector<std::string> keys;
    // Goes through the full load, so derived locks are listed too: a policy that holds just a
    // valid server_url gives both environment and server_url. The load also refreshes the flag of
    // policy_server_unusable.
    const AgentConfig policy = load_policy();
    for (const auto& [key, value] : policy.items()) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace agent::config
