// The updater's memory between runs, one JSON file whose path the caller names (on Windows in
// the machine's updates folder, which only administrators and the system write): the highest
// version a valid manifest offered, the versions rolled back here, the last check and what it
// found, the last version installed. Only the updater writes it, one run at a time; a reader
// (the diagnosis) only reads.
#pragma once

#include "manifest.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace agent::update {

struct State {
    Version highest_seen;       // never lowered: an older signed manifest is a replay
    std::set<std::string> bad;  // versions rolled back on this PC
    std::optional<std::chrono::sys_seconds> last_check;
    std::optional<Version> last_offered;  // the version the last valid manifest offered
    std::string last_refusal;             // why the last check refused; "" when it did not
    std::optional<Version> last_installed;
    bool operator==(const State&) const = default;
};

struct LoadedState {
    std::optional<State> state;  // a missing file is a fresh state
    // When there is no state, why: "o estado das atualizações está corrompido: ..." (or "...
    // não pôde ser lido: ..."). A file that is there but cannot be read or understood is never
    // taken as a fresh start, which would forget the highest version seen: the caller refuses
    // to update until someone looks.
    std::string error;
};

LoadedState load_state(const std::filesystem::path& file);

// Replaces the file whole (config::replace_file: a new file beside it, flushed, renamed). Throws
// std::system_error with the system's text when it cannot; the old file is then untouched.
void save_state(const std::filesystem::path& file, const State& state);

}  // namespace agent::update
