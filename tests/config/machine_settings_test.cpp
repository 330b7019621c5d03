// The settings in layers, against files in a private machine folder: built-in defaults, the
// machine's defaults, the user's own file, the administrator's policy; what a save writes when
// keys are locked; the provisioned token beside the user's own.
#include "config/machine_settings.h"

#include "config/config.h"
#include "config/provisioned_token.h"
#include "support/log_capture.h"
#include "support/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>

namespace agent::config {
namespace {

using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

class MachineSettingsTest : public ::testing::Test {
protected:
    TempDir user;
    TempDir machine;
    ScopedEnv appdata{"APPDATA", user.path().c_str()};
    ScopedEnv machine_env{MACHINE_DIR_ENV, machine.path().c_str()};
    test::ScopedPolicyDir policy_dir{machine.path()};
    std::filesystem::path user_file() const { return user.path() / "Quorvel" / CONFIG_FILE_NAME; }

    void lay(const std::optional<std::string>& machine_json,
             const std::optional<std::string>& user_json,
             const std::optional<std::string>& policy_json) {
        if (machine_json) {
            write_file(machine / std::string(MACHINE_DEFAULTS_FILE_NAME), *machine_json);
        }
        if (user_json) {
            get_config_dir();
            write_file(user_file(), *user_json);
        }
        if (policy_json) {
            write_file(machine / std::string(POLICY_FILE_NAME), *policy_json);
        }
    }
};

struct Layers {
    const char* name;
    std::optional<std::string> machine, user, policy;
    AgentConfig expected;  // the members that differ from the defaults
    std::vector<std::string> locked;
};

TEST_F(MachineSettingsTest, EachLayerOverridesTheOneBelow) {
    const std::string machine_json =
        R"({"environment": "homologacao", "printer_name": "Caixa 1", "auto_connect": false,
            "auth_token_encrypted": "QUJD", "sala": 3})";
    const std::vector<Layers> table = {
        {"built-in only", {}, {}, {}, AgentConfig::object(), {}},
        {"machine: its values, but never its token",
         machine_json,
         {},
         {},
         {{"environment", "homologacao"},
          {"printer_name", "Caixa 1"},
          {"auto_connect", false},
          {"sala", 3}},
         {}},
        {"user over machine",
         machine_json,
         R"({"printer_name": "Balcão", "auto_connect": true})",
         {},
         {{"environment", "homologacao"}, {"printer_name", "Balcão"}, {"sala", 3}},
         {}},
        {"policy over user and machine",
         machine_json,
         R"({"printer_name": "Balcão", "environment": "producao_us"})",
         R"({"printer_name": "Térmica", "environment": "localhost", "start_with_windows": false})",
         {{"environment", "localhost"},
          {"printer_name", "Térmica"},
          {"auto_connect", false},
          {"start_with_windows", false},
          {"sala", 3}},
         {"environment", "printer_name", "start_with_windows"}},
        {"policy: only known keys of their own kind, never the token",
         {},
         {},
         R"({"auto_connect": "não", "auth_token_encrypted": "QUJD", "sala": 1,
             "receipt_model": "thermal_classic"})",
         {{"receipt_model", "thermal_classic"}},
         {"receipt_model"}},
        {"a malformed user file leaves the machine and the policy",
         machine_json,
         "{ not json",
         R"({"auto_connect": true})",
         {{"environment", "homologacao"}, {"printer_name", "Caixa 1"}, {"sala", 3}},
         {"auto_connect"}},
        {"a malformed machine file is left out",
         "[1, 2]",
         R"({"printer_name": "Balcão"})",
         {},
         {{"printer_name", "Balcão"}},
         {}},
    };
    for (const Layers& row : table) {
        SCOPED_TRACE(row.name);
        TempDir fresh_user;
        TempDir fresh_machine;
        ScopedEnv a("APPDATA", fresh_user.path().c_str());
        ScopedEnv m(MACHINE_DIR_ENV, fresh_machine.path().c_str());
        test::ScopedPolicyDir p(fresh_machine.path());
        if (row.machine) {
            write_file(fresh_machine / std::string(MACHINE_DEFAULTS_FILE_NAME), *row.machine);
        }
        if (row.user) {
            get_config_dir();
            write_file(fresh_user.path() / "Quorvel" / CONFIG_FILE_NAME, *row.user);
        }
        if (row.policy) {
            write_file(fresh_machine / std::string(POLICY_FILE_NAME), *row.policy);
        }
        AgentConfig expected = DEFAULT_CONFIG();
        lay_over(expected, row.expected);
        const AgentConfig loaded = load_config();
        EXPECT_EQ(loaded.dump(), expected.dump());  // values and order
        EXPECT_EQ(locked_keys(), row.locked);
        EXPECT_EQ(get_auth_token(loaded), "");
    }
}

// The machine's folder may be named by the environment (defaults, token), the policy's may not:
// a user would otherwise point their own agent at a policy of their own.
TEST(MachinePolicy, TheEnvironmentDoesNotMoveThePolicy) {
    if (std::filesystem::exists(std::filesystem::path("/etc/quorvel") / POLICY_FILE_NAME)) {
        GTEST_SKIP() << "this machine has a policy of its own";
    }
    TempDir user;
    TempDir elsewhere;
    ScopedEnv appdata{"APPDATA", user.path().c_str()};
    ScopedEnv machine_env{MACHINE_DIR_ENV, elsewhere.path().c_str()};
    write_file(elsewhere / std::string(POLICY_FILE_NAME), R"({"environment": "homologacao"})");
    write_file(elsewhere / std::string(MACHINE_DEFAULTS_FILE_NAME), R"({"printer_name": "Caixa"})");
    EXPECT_EQ(load_policy(), AgentConfig::object());
    EXPECT_TRUE(locked_keys().empty());
    EXPECT_EQ(load_config().at("printer_name"), "Caixa");
}

struct LockedSave {
    const char* name;
    std::optional<std::string> user_before;
    std::string file_after;  // the user's file after the save
};

TEST_F(MachineSettingsTest, ASaveDoesNotWriteTheLockedValues) {
    // The window hands over the loaded map with its edits; the locked fields show the policy.
    const std::vector<LockedSave> table = {
        {"no file before: the locked keys stay out",
         {},
         "{\r\n  \"environment\": \"homologacao\",\r\n  \"server_url\": \"\",\r\n"
         "  \"auth_token_encrypted\": \"\",\r\n  \"start_with_windows\": true,\r\n"
         "  \"receipt_model\": \"thermal_classic\"\r\n}"},
        {"the user's own values for the locked keys are kept",
         R"({"printer_name": "Meu", "auto_connect": true})",
         "{\r\n  \"environment\": \"homologacao\",\r\n  \"server_url\": \"\",\r\n"
         "  \"auth_token_encrypted\": \"\",\r\n  \"printer_name\": \"Meu\",\r\n"
         "  \"auto_connect\": true,\r\n  \"start_with_windows\": true,\r\n"
         "  \"receipt_model\": \"thermal_classic\"\r\n}"},
    };
    for (const LockedSave& row : table) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(user_file());
        lay({}, row.user_before, R"({"printer_name": "Térmica", "auto_connect": false})");
        AgentConfig edited = load_config();
        EXPECT_EQ(edited["printer_name"], "Térmica");
        edited["environment"] = "homologacao";
        edited["receipt_model"] = "thermal_classic";
        save_config(edited);
        EXPECT_EQ(read_file(user_file()), row.file_after);
        const AgentConfig again = load_config();
        EXPECT_EQ(again["printer_name"], "Térmica");
        EXPECT_EQ(again["auto_connect"], false);
        EXPECT_EQ(again["receipt_model"], "thermal_classic");
    }
    // The policy taken away: the user's own values come back.
    std::filesystem::remove(machine / std::string(POLICY_FILE_NAME));
    EXPECT_EQ(load_config()["printer_name"], "Meu");
}

TEST_F(MachineSettingsTest, TheUsersOwnTokenWinsOverTheProvisionedOne) {
    LogCapture logs;
    EXPECT_EQ(connection_token(load_config()), "");
    write_file(provisioned_token_path(), "provisionado-123\n");
    EXPECT_EQ(connection_token(load_config()), "provisionado-123");
    AgentConfig own = load_config();
    set_auth_token(own, "do-usuario");
    save_config(own);
    EXPECT_EQ(connection_token(load_config()), "do-usuario");
    // An empty own token gives the machine's again.
    set_auth_token(own, "");
    save_config(own);
    EXPECT_EQ(connection_token(load_config()), "provisionado-123");
    for (const std::string& line : logs.messages()) {
        EXPECT_EQ(line.find("provisionado-123"), std::string::npos) << line;
    }
}

TEST_F(MachineSettingsTest, ABadProvisionedTokenIsNoneAndNamesNoSecret) {
    LogCapture logs;
    write_file(provisioned_token_path(), "segredo-456\xff");
    EXPECT_EQ(provisioned_token(), "");
    EXPECT_EQ(logs.count("Token provisionado não pôde ser lido"), 1u);
    for (const std::string& line : logs.messages()) {
        EXPECT_EQ(line.find("segredo-456"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace agent::config
