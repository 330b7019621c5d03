/*
 * Builds the updater's settings in layers: the build's defaults, then the machine's values, then
 * the policy's. load_settings gathers the inputs and lay_settings runs lay once for the machine
 * and once for the policy, so a valid policy value replaces the machine's. The channel, pin,
 * window and feed are checked in form before they replace anything. An unusable value clears the
 * url, which is what turns updates off, and leaves an entry in problems that stops a later layer's
 * feed from turning them on again.
 */
#include "settings.h"

#include "config/machine_settings.h"

#ifndef PRINTER_AGENT_UPDATE_URL
#define PRINTER_AGENT_UPDATE_URL ""
#endif
#ifndef PRINTER_AGENT_UPDATE_KEYS
#define PRINTER_AGENT_UPDATE_KEYS ""
#endif

namespace agent::update {
namespace {

constexpr std::size_t MAX_URL = 2048;
constexpr std::size_t MAX_CHANNEL = 40;

// Two digits of 0 to 99 (hours, minutes).
std::string two(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// Empty text fails too, which is how good_pin refuses "2." and "2..1".
bool digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "HH:MM" as minutes after midnight, 00:00 to 24:00.
bool parse_time(std::string_view text, int& minutes) {
    if (text.size() != 5 || text[2] != ':' || !digits(text.substr(0, 2)) ||
        !digits(text.substr(3, 2))) {
        return false;
    }
    // The characters are known to be digits here, so the arithmetic needs no further check:
    // "14:30" gives 14 * 60 + 30 = 870.
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int mins = (text[3] - '0') * 10 + (text[4] - '0');
    // 24:00 is let through so that a window can end at midnight; 24:01 is not.
    if (mins > 59 || hours > 24 || (hours == 24 && mins != 0)) {
        return false;
    }
    minutes = hours * 60 + mins;
    return true;
}

bool good_url(std::string_view url) {
    if (url.size() > MAX_URL || url.rfind("https://", 0) != 0 || url.size() == 8) {
        return false;
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return false;
        }
    }
    const std::string_view host = url.substr(8, url.find_first_of("/?#", 8) - 8);
    return !host.empty() && host.front() != ':' && host.find('@') == std::string_view::npos;
}

bool good_channel(std::string_view channel) {
    return !channel.empty() && channel.size() <= MAX_CHANNEL &&
           channel.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") ==
               std::string_view::npos;
}

// A version prefix: up to four numbers separated by dots ("2", "2.1").
bool good_pin(std::string_view pin) {
    // An empty pin is valid, so the policy can lift a pin that the machine's defaults set.
    if (pin.empty()) {
        return true;
    }
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t dot = pin.find('.', at);
        const std::string_view part = pin.substr(at, dot - at);
        // Nine digits at most keep a part below 2^32, the range of Version's numbers. "2.1" passes
        // with two parts; "1.2.3.4.5" fails at the fifth.
        if (!digits(part) || part.size() > 9 || ++parts > 4) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        at = dot + 1;
    }
}

// Lays one layer over `settings`; `from` names it for the diagnosis. A value of the wrong kind
// or form turns updates off: IT's choice could not be read, and a guess could install what IT
// meant to hold back.
void lay(Settings& settings, const nlohmann::ordered_json& layer, const char* from) {
    if (!layer.is_object()) {
        return;
    }
    const auto bad = [&](const std::string& key, const std::string& why) {
        settings.problems.push_back(std::string(from) + ": " + key + " " + why +
                                    "; as atualizações ficam desligadas");
        // Clearing the url does not end the pass: the remaining keys are still checked, so
        // problems also gets their faults.
        settings.url.clear();
        settings.url_from = from;
    };
    const auto text = [&](const char* key, std::string& value) -> bool {
        const auto found = layer.find(key);
        if (found == layer.end()) {
            return false;
        }
        if (!found->is_string()) {
            bad(key, std::string("deveria ser um texto, não ") + found->type_name());
            return false;
        }
        value = found->get<std::string>();
        return true;
    };
    // Shared by the four keys: text writes it only when it returns true, so a leftover from an
    // earlier key is not used.
    std::string value;
    if (text("update_channel", value)) {
        if (good_channel(value)) {
            settings.channel = value;
            settings.channel_from = from;
        } else {
            bad("update_channel",
                "'" + value + "' não é um canal (letras minúsculas, números, . _ -)");
        }
    }
    if (text("update_pin", value)) {
        if (good_pin(value)) {
            settings.pin = value;
            settings.pin_from = from;
        } else {
            bad("update_pin", "'" + value + "' não é uma versão (como 2 ou 2.1)");
        }
    }
    if (text("update_window", value)) {
        Window window;
        if (parse_window(value, window)) {
            settings.window = window;
            settings.window_from = from;
        } else {
            bad("update_window", "'" + value + "' não é um horário como 12:00-14:00");
        }
    }
    // The feed last: a bad value above has turned updates off whatever the feed.
    const bool turned_off = !settings.problems.empty() && settings.url.empty();
    if (text("update_url", value)) {
        if (value.empty() || good_url(value)) {
            // An empty url without problems is a plain choice, and a later layer may still name a
            // feed. After a problem the address is still checked, but not stored.
            if (!turned_off) {
                settings.url = value;
                settings.url_from = from;
            }
        } else {
            bad("update_url", "deveria ser um endereço https://");
        }
    }
}

}  // namespace

bool Window::contains(int minute_of_day) const {
    if (start <= end) {
        return minute_of_day >= start && minute_of_day < end;
    }
    // For 22:00-06:00, start is 1320 and end 360: 23:00 (1380) passes the first test, 05:00 (300)
    // the second, and noon (720) neither.
    return minute_of_day >= start || minute_of_day < end;
}

std::string Window::text() const {
    return two(start / 60) + ":" + two(start % 60) + "-" + two(end / 60) + ":" + two(end % 60);
}

bool parse_window(std::string_view text, Window& window) {
    if (text.size() != 11 || text[5] != '-') {
        return false;
    }
    Window parsed;
    // Equal ends would make a window that contains no minute, and a start of 24:00 is a minute no
    // day reaches. Parsing into a local leaves the caller's window untouched on failure.
    if (!parse_time(text.substr(0, 5), parsed.start) || !parse_time(text.substr(6), parsed.end) ||
        parsed.start == parsed.end || parsed.start == 24 * 60) {
        return false;
    }
    window = parsed;
    return true;
}

Settings built_in_settings() {
    Settings settings;
    settings.url = PRINTER_AGENT_UPDATE_URL;
    settings.window = Window{12 * 60, 14 * 60};
    return settings;
}

std::vector<PublicKey> built_in_keys() {
    return parse_public_keys(PRINTER_AGENT_UPDATE_KEYS);
}

Settings lay_settings(Settings settings, const nlohmann::ordered_json& machine,
                      const nlohmann::ordered_json& policy, bool policy_failed) {
    lay(settings, machine, "máquina");
    lay(settings, policy, "política");
    // This comes after both layers, so that a feed taken from the machine's defaults is cleared as
    // well.
    if (policy_failed) {
        settings.problems.push_back(
            "política: não pôde ser lida; as atualizações ficam desligadas");
        settings.url.clear();
        settings.url_from = "política";
    }
    return settings;
}

std::filesystem::path updates_dir() {
    return config::machine_config_dir() / "updates";
}

std::filesystem::path state_file_path() {
    return updates_dir() / "state.json";
}

Settings load_settings() {
    const std::vector<std::string_view> keys(config::UPDATE_KEYS.begin(),
                                             config::UPDATE_KEYS.end());
    bool policy_failed = false;
    // Loaded in its own statement because policy_failed must be set before it is passed on; the
    // order in which a call's arguments are evaluated is not fixed.
    const config::AgentConfig policy = config::load_policy_values(keys, policy_failed);
    return lay_settings(built_in_settings(), config::load_machine_defaults(), policy,
                        policy_failed);
}

}  // namespace agent::update
