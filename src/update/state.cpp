/*
 * Loads and saves the updater's state as a JSON object. load_state separates three outcomes: no
 * file gives a fresh state, a good file gives its contents, and an unreadable or malformed one
 * gives an error and no state. Inside, parse_state and version_at report bad content by throwing
 * Malformed, which load_state turns into the error text. save_state writes the members that
 * parse_state requires, so the two must change together.
 */
#include "state.h"

#include "config/durable_file.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace agent::update {

namespace {

using nlohmann::json;

// A malformed file: why, in the agent's language.
struct Malformed {
    std::string detail;
};

// Returns nothing only for an absent optional member. With `required` set it returns a version or
// throws, so parse_state can dereference the result directly.
std::optional<Version> version_at(const json& doc, const char* key, bool required) {
    const auto it = doc.find(key);
    if (it == doc.end()) {
        if (required) {
            throw Malformed{std::string("sem \"") + key + "\""};
        }
        return std::nullopt;
    }
    const auto version = it->is_string() ? Version::parse(it->get<std::string>()) : std::nullopt;
    if (!version) {
        throw Malformed{std::string("\"") + key + "\" não é uma versão"};
    }
    return version;
}

State parse_state(const std::string& text) {
    // With exceptions turned off, the parser marks bad text as discarded, so an empty or cut-off
    // file ends up as Malformed too.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        throw Malformed{"não é um objeto JSON"};
    }
    State state;
    state.highest_seen = *version_at(doc, "highest_seen", true);
    const auto bad = doc.find("bad");
    if (bad == doc.end() || !bad->is_array()) {
        throw Malformed{"\"bad\" não é uma lista de versões"};
    }
    for (const json& entry : *bad) {
        if (!entry.is_string() || !Version::parse(entry.get<std::string>())) {
            throw Malformed{"\"bad\" não é uma lista de versões"};
        }
        // The text is checked as a version but kept as written, so saving puts back the same
        // string; repeated entries merge in the set.
        state.bad.insert(entry.get<std::string>());
    }
    if (const auto check = doc.find("last_check"); check != doc.end()) {
        const auto time = check->is_string() ? parse_utc(check->get<std::string>()) : std::nullopt;
        if (!time) {
            throw Malformed{"\"last_check\" não é uma data"};
        }
        state.last_check = time;
    }
    state.last_offered = version_at(doc, "last_offered", false);
    state.last_installed = version_at(doc, "last_installed", false);
    if (const auto refusal = doc.find("last_refusal"); refusal != doc.end()) {
        if (!refusal->is_string()) {
            throw Malformed{"\"last_refusal\" não é um texto"};
        }
        state.last_refusal = refusal->get<std::string>();
    }
    return state;
}

}  // namespace

LoadedState load_state(const std::filesystem::path& file) {
    LoadedState loaded;
    std::error_code ec;
    // A file that does not exist leaves `ec` clear; an error here means its presence could not be
    // determined, which must not pass for a fresh start.
    const bool exists = std::filesystem::exists(file, ec);
    if (ec) {
        loaded.error =
            "o estado das atualizações não pôde ser lido: " + file.string() + ": " + ec.message();
        return loaded;
    }
    if (!exists) {
        loaded.state = State{};
        return loaded;
    }
    std::string text;
    try {
        text = config::read_shared(file);
    } catch (const std::system_error& e) {
        loaded.error = "o estado das atualizações não pôde ser lido: " + file.string() + ": " +
                       e.code().message();
        return loaded;
    }
    try {
        // If this throws, loaded.state stays empty and the caller gets the error alone, not a
        // half-read state.
        loaded.state = parse_state(text);
    } catch (const Malformed& malformed) {
        loaded.error =
            "o estado das atualizações está corrompido: " + file.string() + ": " + malformed.detail;
    }
    return loaded;
}

void save_state(const std::filesystem::path& file, const State& state) {
    json doc = json::object();
    doc["highest_seen"] = state.highest_seen.text();
    // Created even when there are no bad versions, because parse_state refuses a file without the
    // list.
    doc["bad"] = json::array();
    for (const std::string& version : state.bad) {
        doc["bad"].push_back(version);
    }
    if (state.last_check) {
        doc["last_check"] = utc_text(*state.last_check);
    }
    // Unset optional members are left out rather than written as null, which version_at would
    // refuse.
    if (state.last_offered) {
        doc["last_offered"] = state.last_offered->text();
    }
    doc["last_refusal"] = state.last_refusal;
    if (state.last_installed) {
        doc["last_installed"] = state.last_installed->text();
    }
    if (file.has_parent_path()) {
        // Makes the folder on a first save; one that already exists is no error.
        std::filesystem::create_directories(file.parent_path());
    }
    // The folder's flush comes after the rename, when either file is whole: not a failure here.
    (void)config::replace_file(file, doc.dump(2) + "\n");
}

}  // namespace agent::update
