/*
 * Turns installation parameters into the machine's stored defaults and access token. Values are
 * first gathered from prefixed environment variables without judging them, then checked, and only
 * then written, so a bad parameter throws ProvisionError before anything on the machine changes.
 * The settings go into the machine's defaults file, laid over what it already holds, while the
 * token takes its own path to its own store. No state is kept between calls: the Provision value
 * carries everything from one step to the next.
 */
#include "provisioning.h"

#include "base/text.h"
#include "base/utf8.h"
#include "durable_file.h"
#include "machine_settings.h"
#include "provisioned_token.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include "base/win32_text.h"
#else
#include "durable_file_posix.h"
#endif

namespace agent::config {

namespace {

// An empty variable counts as not given, so a parameter left blank neither overwrites a stored
// setting nor reaches provision_token, where an empty token would mean removal.
std::optional<std::string> environment_text(const std::string& name) {
#ifdef _WIN32
    const std::wstring wide = base::widen(name);
    const wchar_t* value = _wgetenv(wide.c_str());
    if (value == nullptr || *value == L'\0') {
        return std::nullopt;
    }
    return base::narrow(value);
#else
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of non-ASCII UTF-8 text would be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Joins the keys for error messages: keys "a" and "b" give "a, b".
template <std::size_t N>
std::string keys_of(const std::array<Entry, N>& table) {
    std::string out;
    for (const auto& [key, label] : table) {
        out += (out.empty() ? "" : ", ") + std::string(key);
    }
    return out;
}

template <std::size_t N>
bool has_key(const std::array<Entry, N>& table, std::string_view key) {
    return std::any_of(table.begin(), table.end(), [&](const Entry& e) { return e.first == key; });
}

}  // namespace

Provision provision_from_environment() {
    Provision provision;
    for (const auto& [name, key] : PROVISION_PARAMETERS) {
        if (auto value = environment_text(std::string(PROVISION_ENV_PREFIX) + std::string(name))) {
            provision.values[std::string(name)] = *value;
        }
    }
    provision.token = environment_text(std::string(PROVISION_ENV_PREFIX) + "TOKEN");
    if (auto file = environment_text(std::string(PROVISION_ENV_PREFIX) + "TOKEN_FILE")) {
#ifdef _WIN32
        provision.token_file = std::filesystem::path(base::widen(*file));
#else
        provision.token_file = std::filesystem::path(*file);
#endif
    }
    return provision;
}

// Gives the token from whichever source was used, or nullopt when neither was. A token given
// directly comes back as it is; the checks and the trimming below apply only to one read from a
// file.
std::optional<std::string> checked_token(const Provision& provision) {
    if (!provision.token_file) {
        return provision.token;
    }
    if (provision.token) {
        throw ProvisionError("TOKEN e TOKEN_FILE: dê só um dos dois");
    }
#ifdef _WIN32
    const std::string name = base::narrow(provision.token_file->c_str());
#else
    const std::string name = provision.token_file->string();
#endif
    const std::string where = "TOKEN_FILE=" + name + ": ";
    if (!provision.token_file->is_absolute()) {
        throw ProvisionError(where + "dê o caminho completo do arquivo");
    }
    std::error_code ec;
    if (!std::filesystem::exists(*provision.token_file, ec)) {
        // A share the PC's account may not read answers "access denied", not "not found".
        throw ProvisionError(where + (ec ? "o arquivo não pôde ser lido (" + ec.message() + ")"
                                         : std::string("o arquivo não foi encontrado")));
    }
    if (std::filesystem::is_directory(*provision.token_file, ec)) {
        throw ProvisionError(where + "é uma pasta, não o arquivo do token");
    }
    std::ifstream in(*provision.token_file, std::ios::binary);
    if (!in) {
        throw ProvisionError(where + "o arquivo não pôde ser lido");
    }
    // One byte more than the limit is asked for, so a file that is too large shows itself without
    // being read whole: gcount reaches MAX_TOKEN_FILE_SIZE + 1 only when the file exceeds the
    // limit.
    std::string text;
    text.resize(MAX_TOKEN_FILE_SIZE + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A shorter file ends the read with eofbit and failbit set, which is the normal case here;
    // only badbit means a real read error.
    if (in.bad()) {
        throw ProvisionError(where + "o arquivo não pôde ser lido");
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_TOKEN_FILE_SIZE) {
        throw ProvisionError(where + "o arquivo é grande demais para um token");
    }
    // Some editors put a UTF-8 byte order mark first; left in, it would become part of the token.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    // Takes off one line ending at most: "abc\r\n" becomes "abc", while "abc\n\n" keeps a newline
    // and is refused by the next check.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw ProvisionError(where + "o arquivo deve ter uma linha só: o token");
    }
    if (base::find_invalid_utf8(text)) {
        throw ProvisionError(where + "o arquivo não está em UTF-8");
    }
    std::string token = base::trimmed(text);
    if (token.empty()) {
        throw ProvisionError(where + "o arquivo está vazio");
    }
    return token;
}

// Builds a settings object that holds only the parameters given, under their configuration keys.
// The first bad value throws, with the parameter's name and text in the message.
AgentConfig checked_provision(const Provision& provision) {
    AgentConfig settings = AgentConfig::object();
    for (const auto& [name, key] : PROVISION_PARAMETERS) {
        const auto it = provision.values.find(std::string(name));
        if (it == provision.values.end()) {
            continue;
        }
        const std::string& text = it->second;
        const std::string where = std::string(name) + "=" + text + ": ";
        if (name == "ENVIRONMENT" && !has_key(ENVIRONMENT_LABELS, text)) {
            throw ProvisionError(where + "ambiente desconhecido (use " +
                                 keys_of(ENVIRONMENT_LABELS) + ")");
        }
        // Only the scheme is compared without regard to case; the URL is stored as it was typed.
        if (name == "SERVER_URL" && lower(text).rfind("ws://", 0) != 0 &&
            lower(text).rfind("wss://", 0) != 0) {
            throw ProvisionError(where + "a URL do servidor deve começar com ws:// ou wss://");
        }
        if (name == "RECEIPT_MODEL" && !has_key(RECEIPT_MODEL_LABELS, text)) {
            throw ProvisionError(where + "modelo de comprovante desconhecido (use " +
                                 keys_of(RECEIPT_MODEL_LABELS) + ")");
        }
        if (name == "START_WITH_WINDOWS" || name == "AUTO_CONNECT") {
            const std::string flag = lower(text);
            if (flag != "1" && flag != "0" && flag != "true" && flag != "false") {
                throw ProvisionError(where + "use 1 ou 0");
            }
            // Stored as a JSON boolean, not as text: "TRUE" and "1" give true, "0" gives false.
            settings[std::string(key)] = flag == "1" || flag == "true";
            continue;
        }
        settings[std::string(key)] = text;
    }
    // Looks only at this call's parameters: a server_url already in the machine's defaults does
    // not count.
    if (settings.value("environment", "") == "custom" && !settings.contains("server_url")) {
        throw ProvisionError("ENVIRONMENT=custom: falta SERVER_URL, o endereço do servidor");
    }
    return settings;
}

// Both checks run before the first write. The settings are written ahead of the token, so if
// storing the token throws, the new defaults are already in place.
void apply_provision(const Provision& provision) {
    const std::optional<std::string> token = checked_token(provision);
    const AgentConfig settings = checked_provision(provision);
    if (!settings.empty()) {
        prepare_machine_dir();
        // Starts from the stored defaults so that keys not given this time stay in the file, which
        // is replaced as a whole.
        AgentConfig defaults = load_machine_defaults();
        lay_over(defaults, settings);
        const std::filesystem::path file = machine_config_dir() / MACHINE_DEFAULTS_FILE_NAME;
#ifdef _WIN32
        replace_file(file, to_file_text(defaults));  // the folder's access list
#else
        replace_file_with_mode(file, to_file_text(defaults), 0644);  // every user reads it
#endif
    }
    if (token) {
        provision_token(*token);
    }
#ifndef _WIN32
    // Without parameters it still puts the modes of an existing folder right (a policy file
    // written by hand under a strict umask, a folder made by hand).
    std::error_code ec;
    if (settings.empty() && !provision.token &&
        std::filesystem::is_directory(machine_config_dir(), ec)) {
        prepare_machine_dir();
    }
#endif
}

}  // namespace agent::config
