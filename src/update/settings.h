// What IT controls of the updates: the feed (`update_url`; "" turns updates off), the channel,
// a version pin and the daily window of the check. The program's build gives the feed's default
// (PRINTER_AGENT_UPDATE_URL) and its public keys (PRINTER_AGENT_UPDATE_KEYS); the machine's
// defaults file may set each of the four, and the policy overrides them all. A user's own file
// never counts: the updater runs as the system, for every user of the PC.
#pragma once

#include "signature.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agent::update {

// A daily window in minutes after local midnight, [start, end); end < start spans midnight.
struct Window {
    int start = 0;
    int end = 24 * 60;
    bool contains(int minute_of_day) const;
    std::string text() const;  // "HH:MM-HH:MM"
};

struct Settings {
    std::string url;  // "" = updates off
    std::string channel = "stable";
    std::string pin;  // "" = none; else a version prefix ("2", "2.1")
    Window window;
    std::vector<std::string> problems;  // values left out, each with why (Portuguese)
    // Where each value came from ("programa", "máquina", "política"), for the diagnosis.
    std::string url_from = "programa";
    std::string channel_from = "programa";
    std::string pin_from = "programa";
    std::string window_from = "programa";

    bool enabled() const { return !url.empty(); }
};

// The build's own defaults: the feed given at build time and the default window.
Settings built_in_settings();

// The program's public keys for the feed's signatures (the key in use and the spare), from the
// build; empty when the build has none (updates cannot be taken then).
std::vector<PublicKey> built_in_keys();

// Lays `machine` (the machine's defaults' members) and then `policy` (the policy's update
// members) over `settings`. A value of the wrong kind or form, in either, or a policy that could
// not be read (`policy_failed`) turns updates off, said in `problems`: IT's choice could not be
// read, and a guess could install what IT meant to hold back.
Settings lay_settings(Settings settings, const nlohmann::ordered_json& machine,
                      const nlohmann::ordered_json& policy, bool policy_failed);

// built_in_settings() with the machine's defaults file and the policy as they are now.
Settings load_settings();

// The updater's folder, in the machine's folder (%ProgramData%\Quorvel\updates): its state
// and the packages it downloads. Only administrators and the system write there.
std::filesystem::path updates_dir();
// The updater's state file in it.
std::filesystem::path state_file_path();

// "HH:MM-HH:MM" (00:00 to 24:00, start and end apart); false when it is not one.
bool parse_window(std::string_view text, Window& window);

}  // namespace agent::update
