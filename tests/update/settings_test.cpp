// IT's controls of the updates: the machine's defaults, then the policy, over the build's own; a
// value that cannot be read turns updates off rather than guessing.
#include "update/settings.h"

#include "config/machine_settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace agent::update {
namespace {

using Json = nlohmann::ordered_json;

// The starting layer for the cases below: a feed, and a window in minutes of the day, 720 to 840,
// which text() shows as 12:00-14:00. The channel and pin stay at the defaults of Settings.
Settings built() {
    Settings settings;
    settings.url = "https://atualizacoes.example/feed.json";
    settings.window = Window{12 * 60, 14 * 60};
    return settings;
}

// Lays a machine object and a policy object over built() and compares every resulting field, so
// each row also shows what a layer leaves untouched.
TEST(UpdateSettings, TheMachineThenThePolicyChooseAndABadValueTurnsUpdatesOff) {
    struct Case {
        const char* name;
        Json machine;
        Json policy;
        bool policy_failed;
        std::string url;
        std::string channel;
        std::string pin;
        std::string window;
        // Tells the two ways of being off apart: an empty URL chosen by the policy counts 0
        // problems, a value that cannot be read counts 1.
        std::size_t problems;
    };
    const std::string feed = "https://atualizacoes.example/feed.json";
    const std::string other = "https://ti.clinica.example/quorvel.json";
    // In the rows with a bad value the URL ends empty while the bad field keeps what it had:
    // "25:00-26:00" leaves 12:00-14:00. The bad pin sits in the machine's layer and the policy
    // then gives a good URL, yet updates stay off: a later layer does not undo the problem of an
    // earlier one. A policy that failed to load counts as a problem even though its object is
    // empty.
    for (const Case& c : {
             Case{"the build's own", Json::object(), Json::object(), false, feed, "stable", "",
                  "12:00-14:00", 0},
             Case{"the machine's choices",
                  Json{{"update_channel", "beta"},
                       {"update_pin", "2.1"},
                       {"update_window", "22:30-02:00"},
                       {"update_url", other}},
                  Json::object(), false, other, "beta", "2.1", "22:30-02:00", 0},
             Case{"the policy over the machine",
                  Json{{"update_channel", "beta"}, {"update_url", other}},
                  Json{{"update_channel", "stable"}, {"update_url", feed}}, false, feed, "stable",
                  "", "12:00-14:00", 0},
             Case{"the policy turns updates off", Json::object(), Json{{"update_url", ""}}, false,
                  "", "stable", "", "12:00-14:00", 0},
             Case{"a feed that is not https", Json::object(),
                  Json{{"update_url", "http://atualizacoes.example/feed.json"}}, false, "",
                  "stable", "", "12:00-14:00", 1},
             Case{"a pin that is not a version", Json{{"update_pin", "2.x"}},
                  Json{{"update_url", other}}, false, "", "stable", "", "12:00-14:00", 1},
             Case{"a window that is not one", Json{{"update_window", "25:00-26:00"}},
                  Json::object(), false, "", "stable", "", "12:00-14:00", 1},
             Case{"a number where a text goes", Json{{"update_channel", 3}}, Json::object(), false,
                  "", "stable", "", "12:00-14:00", 1},
             Case{"a policy that cannot be read", Json::object(), Json::object(), true, "",
                  "stable", "", "12:00-14:00", 1},
         }) {
        // built() is called anew for each row, so nothing carries over from the one before.
        const Settings s = lay_settings(built(), c.machine, c.policy, c.policy_failed);
        EXPECT_EQ(s.url, c.url) << c.name;
        EXPECT_EQ(s.enabled(), !c.url.empty()) << c.name;
        EXPECT_EQ(s.channel, c.channel) << c.name;
        EXPECT_EQ(s.pin, c.pin) << c.name;
        EXPECT_EQ(s.window.text(), c.window) << c.name;
        EXPECT_EQ(s.problems.size(), c.problems) << c.name;
    }
}

// Valid texts must survive the round trip through text() and place one minute on each side; for
// invalid ones only the refusal is checked, and their two minutes are unused.
TEST(UpdateSettings, Windows) {
    struct Case {
        const char* text;
        bool valid;
        int inside;   // a minute inside it
        int outside;  // a minute outside it
    };
    // Minute 840 is outside 12:00-14:00, so the end is excluded. 22:30-02:00 crosses midnight:
    // 01:00, minute 60, is inside and noon is not. 00:00-24:00 covers the whole day, which leaves
    // only -1 as a minute outside. The refused texts have equal ends, 24:00 as a start, a
    // one-digit hour, minute 60 and no dash.
    for (const Case& c : {
             Case{"12:00-14:00", true, 13 * 60, 14 * 60},
             Case{"22:30-02:00", true, 60, 12 * 60},
             Case{"00:00-24:00", true, 0, -1},
             Case{"12:00-12:00", false, 0, 0},
             Case{"24:00-01:00", false, 0, 0},
             Case{"9:00-10:00", false, 0, 0},
             Case{"12:60-13:00", false, 0, 0},
             Case{"12:00 14:00", false, 0, 0},
         }) {
        Window window;
        // ASSERT, because a window that failed to parse has nothing meaningful to check below.
        ASSERT_EQ(parse_window(c.text, window), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(window.text(), c.text);
            EXPECT_TRUE(window.contains(c.inside)) << c.text;
            EXPECT_FALSE(window.contains(c.outside)) << c.text;
        }
    }
}

// From the files: the machine's defaults and the policy file of the machine's folder; the
// updater's keys are not the agent's own, so the agent's policy leaves them out unsaid.
TEST(UpdateSettings, ReadFromTheMachinesFilesAndLeftOutOfTheAgentsPolicy) {
    test::TempDir machine;
    // Declared after the folder, so the variable is put back before the folder is removed.
    test::ScopedEnv dir(config::MACHINE_DIR_ENV, machine.path().c_str());
    config::_set_policy_dir(machine.path());
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before load_settings() reads it.
    std::ofstream(machine.path() / config::MACHINE_DEFAULTS_FILE_NAME)
        << R"({"update_channel": "beta", "update_url": "https://a.example/f.json"})";
    std::ofstream(machine.path() / config::POLICY_FILE_NAME)
        << R"({"update_pin": "3", "update_window": "06:00-07:00", "auto_connect": true})";
    const Settings s = load_settings();
    EXPECT_EQ(s.url, "https://a.example/f.json");
    // The policy file sets no URL, so the machine's value stands and its source is the machine;
    // the pin comes from the policy file and says so.
    EXPECT_EQ(s.url_from, "máquina");
    EXPECT_EQ(s.channel, "beta");
    EXPECT_EQ(s.pin, "3");
    EXPECT_EQ(s.pin_from, "política");
    EXPECT_EQ(s.window.text(), "06:00-07:00");
    EXPECT_TRUE(s.problems.empty());
    // Reads the same policy file through the agent's own loader: update_pin is dropped, while
    // auto_connect, in the same object, stays.
    const config::AgentConfig policy = config::load_policy();
    EXPECT_FALSE(policy.contains("update_pin")) << policy.dump();
    EXPECT_TRUE(policy.contains("auto_connect")) << policy.dump();
    // The policy folder is set for the whole process; without this reset later tests would look in
    // a folder that no longer exists.
    config::_set_policy_dir({});
}

}  // namespace
}  // namespace agent::update
