// The settings in layers, against files in a private machine folder: built-in defaults, the
// machine's defaults, the user's own file, the administrator's policy; what a save writes when
// keys are locked; the provisioned token beside the user's own.
#include "config/machine_settings.h"

#include "config/config.h"
#include "config/provisioned_token.h"
#include "config/provisioning.h"
#include "support/log_capture.h"
#include "support/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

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
          {"server_url", "ws://localhost:8000/ws/printer"},
          {"printer_name", "Térmica"},
          {"auto_connect", false},
          {"start_with_windows", false},
          {"sala", 3}},
         {"environment", "server_url", "printer_name", "start_with_windows"}},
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

// A save keeps the layers: the user's file gets what the user changed, and a value that only
// came from below (the machine's defaults, the built-in ones) keeps following that layer.
TEST_F(MachineSettingsTest, ASaveWritesOnlyWhatTheUserChose) {
    const std::string machine_a =
        R"({"environment": "custom", "server_url": "ws://a/ws/printer", "printer_name": "A"})";
    const std::string machine_b =
        R"({"environment": "custom", "server_url": "ws://b/ws/printer", "printer_name": "B"})";
    struct Row {
        const char* name;
        std::optional<std::string> user_before;
        std::function<void(AgentConfig&)> edit;
        std::string file_after;  // the user's file after the save
        const char* printer_after_move;
        const char* url_after_move;
    };
    const std::vector<Row> table = {
        {"an untouched save writes nothing of the machine's",
         {},
         [](AgentConfig&) {},
         "{}",
         "B",
         "ws://b/ws/printer"},
        {"a changed layout alone",
         {},
         [](AgentConfig& c) { c["receipt_model"] = "thermal_classic"; },
         "{\r\n  \"receipt_model\": \"thermal_classic\"\r\n}",
         "B",
         "ws://b/ws/printer"},
        {"the keys the file held stay; a new choice joins them in the default order",
         R"({"sala": 3, "printer_name": "Meu"})", [](AgentConfig& c) { c["auto_connect"] = false; },
         "{\r\n  \"printer_name\": \"Meu\",\r\n  \"auto_connect\": false,\r\n  \"sala\": 3\r\n}",
         "Meu", "ws://b/ws/printer"},
        {"a server typed by the user keeps the environment it belongs to",
         {},
         [](AgentConfig& c) { c["server_url"] = "ws://meu/ws/printer"; },
         "{\r\n  \"environment\": \"custom\",\r\n  \"server_url\": \"ws://meu/ws/printer\"\r\n}",
         "B",
         "ws://meu/ws/printer"},
        {"a table environment's URL is not the user's to keep",
         {},
         [](AgentConfig& c) {
             c["environment"] = "homologacao";
             c["server_url"] = "wss://homolog.quorvel.com.br/ws/printer";
         },
         "{\r\n  \"environment\": \"homologacao\"\r\n}",
         "B",
         "wss://homolog.quorvel.com.br/ws/printer"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(user_file());
        lay(machine_a, row.user_before, {});
        const AgentConfig before = load_config();
        AgentConfig after = before;
        row.edit(after);
        save_edits(before, after);
        EXPECT_EQ(read_file(user_file()), row.file_after);
        // IT moves the machine to printer B and server B: the user follows.
        lay(machine_b, {}, {});
        const AgentConfig moved = load_config();
        EXPECT_EQ(moved["printer_name"], row.printer_after_move);
        EXPECT_EQ(get_ws_url(moved), row.url_after_move);
    }
}

// A save that cannot read the user's file (a scanner holding it, an I/O error) fails and keeps
// the file: it must not replace the user's token, server and printer with the edits alone.
TEST_F(MachineSettingsTest, ASaveThatCannotReadTheUsersFileKeepsIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a file another user cannot read needs root";
    }
    const std::string own = R"({"printer_name": "Meu", "server_url": "ws://meu/ws/printer"})";
    lay({}, own, {});
    const AgentConfig before = load_config();
    AgentConfig after = before;
    after["receipt_model"] = "thermal_classic";
    ::chmod(user.path().c_str(), 0755);
    ::chmod(user_file().parent_path().c_str(), 0777);  // the save could still replace it
    ::chmod(user_file().c_str(), 0600);
    ::setfsgid(65534);  // this thread reads as nobody: the file cannot be read
    ::setfsuid(65534);
    bool failed = false;
    try {
        save_edits(before, after);
    } catch (const std::exception&) {
        failed = true;
    }
    ::setfsuid(0);
    ::setfsgid(0);
    EXPECT_TRUE(failed);
    EXPECT_EQ(read_file(user_file()), own);
}

// A policy locks a meaning: the server is the environment together with server_url.
TEST_F(MachineSettingsTest, APolicyOnTheServerLocksBothItsKeys) {
    struct Row {
        const char* name;
        std::string policy;
        std::vector<std::string> locked;
        std::string url;  // what the agent connects to, whatever the user's file says
    };
    const std::vector<Row> table = {
        {"server_url alone: the environment is custom",
         R"({"server_url": "wss://central/ws/printer"})",
         {"environment", "server_url"},
         "wss://central/ws/printer"},
        {"a table environment locks the server too",
         R"({"environment": "homologacao"})",
         {"environment", "server_url"},
         "wss://homolog.quorvel.com.br/ws/printer"},
        {"custom without a server connects nowhere",
         R"({"environment": "custom"})",
         {"environment", "server_url"},
         ""},
        {"an unknown environment is skipped",
         R"({"environment": "Producao_BR"})",
         {},
         "ws://meu/ws/printer"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        for (const char* own : {R"({"environment": "custom", "server_url": "ws://meu/ws/printer"})",
                                R"({"environment": "localhost"})"}) {
            SCOPED_TRACE(own);
            std::filesystem::remove(user_file());
            lay({}, std::string(own), row.policy);
            EXPECT_EQ(locked_keys(), row.locked);
            const AgentConfig loaded = load_config();
            if (!row.locked.empty()) {
                EXPECT_EQ(get_ws_url(loaded), row.url);
            }
        }
    }
}

// The machine's token goes only to the server that the policy allows, also from settings that
// a running agent read before the policy came.
TEST_F(MachineSettingsTest, TheMachinesTokenGoesOnlyToThePolicysServer) {
    LogCapture logs;
    write_file(provisioned_token_path(), "da-maquina-9");
    lay({}, std::string(R"({"environment": "custom", "server_url": "ws://meu/ws/printer"})"), {});
    const AgentConfig before_policy = load_config();
    EXPECT_EQ(connection_token(before_policy), "da-maquina-9");
    lay({}, {}, std::string(R"({"server_url": "wss://central/ws/printer"})"));
    EXPECT_EQ(connection_token(before_policy), "");
    EXPECT_EQ(connection_token(before_policy), "");
    EXPECT_EQ(logs.count("Token da máquina não enviado a ws://meu/ws/printer"), 1u)
        << logs.joined();
    EXPECT_EQ(connection_token(load_config()), "da-maquina-9");
    // A policy that is there but cannot be used locks nothing: the token then goes nowhere,
    // rather than to whatever server the user typed.
    for (const char* unusable :
         {"{ \"server_url\": ", R"({"server_url": 3})", R"({"environment": "nenhum"})"}) {
        lay({}, {}, std::string(unusable));
        EXPECT_EQ(connection_token(before_policy), "") << unusable;
    }
    std::filesystem::remove(machine / std::string(POLICY_FILE_NAME));
    EXPECT_EQ(connection_token(before_policy), "da-maquina-9");
}

// Every print job and every connection reads the settings: a warning about a machine file or a
// policy value is logged once, and again only when its file changes.
TEST_F(MachineSettingsTest, AWarningIsLoggedOncePerChangeOfItsFile) {
    LogCapture logs;
    lay("{ quebrado", {}, R"({"auto_connect": "sim", "sala": 1})");
    write_file(provisioned_token_path(), "token\xff");
    for (int i = 0; i < 3; ++i) {
        (void)load_config();
        (void)locked_keys();
        (void)provisioned_token();
    }
    EXPECT_EQ(logs.count("Erro ao carregar os padrões da máquina"), 1u) << logs.joined();
    EXPECT_EQ(logs.count("Política ignorada: auto_connect"), 1u) << logs.joined();
    EXPECT_EQ(logs.count("Política ignorada: sala"), 1u) << logs.joined();
    EXPECT_EQ(logs.count("Token provisionado não pôde ser lido"), 1u) << logs.joined();
    // The administrator edits the policy (still wrong): said again, once.
    lay({}, {}, R"({"auto_connect": "não"})");
    (void)load_config();
    (void)load_config();
    EXPECT_EQ(logs.count("Política ignorada: auto_connect"), 2u) << logs.joined();
}

// A strict umask (hardened hosts, sudo) must not make the machine's settings unreadable to users:
// --provision gives the folder 0755 and the defaults and the policy 0644, also repairing them.
TEST_F(MachineSettingsTest, ProvisioningGivesModesWhateverTheUmask) {
    struct Umask {
        mode_t old = ::umask(027);
        ~Umask() { ::umask(old); }
    } strict;
    const std::filesystem::path dir = machine / "quorvel";
    ScopedEnv machine_env2{MACHINE_DIR_ENV, dir.c_str()};
    test::ScopedPolicyDir policy_dir2{dir};
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    Provision provision;
    provision.values["PRINTER_NAME"] = "Caixa";
    apply_provision(provision);
    EXPECT_EQ(mode(dir), 0755u);
    EXPECT_EQ(mode(dir / MACHINE_DEFAULTS_FILE_NAME), 0644u);
    // Made or edited by hand under that umask: the next provisioning (with or without
    // parameters) puts it right.
    write_file(dir / POLICY_FILE_NAME, R"({"auto_connect": true})");
    ::chmod(dir.c_str(), 0750);
    ::chmod((dir / MACHINE_DEFAULTS_FILE_NAME).c_str(), 0640);
    ::chmod((dir / POLICY_FILE_NAME).c_str(), 0640);
    apply_provision(Provision{});
    EXPECT_EQ(mode(dir), 0755u);
    EXPECT_EQ(mode(dir / MACHINE_DEFAULTS_FILE_NAME), 0644u);
    EXPECT_EQ(mode(dir / POLICY_FILE_NAME), 0644u);
    EXPECT_EQ(load_config()["printer_name"], "Caixa");
}

// A machine file that is there but that the user cannot read (a folder 0750, a policy 0600) is
// one warning naming it, not silence: the administrator's settings would be dropped unseen.
TEST_F(MachineSettingsTest, AnUnreadableMachineFileIsOneWarningNamingIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of another user need root";
    }
    const std::filesystem::path dir = machine / "quorvel";
    const std::filesystem::path policy = machine / "politica";
    ScopedEnv machine_env2{MACHINE_DIR_ENV, dir.c_str()};
    test::ScopedPolicyDir policy_dir2{policy};
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(policy);
    write_file(dir / MACHINE_DEFAULTS_FILE_NAME, R"({"printer_name": "Caixa"})");
    write_file(policy / POLICY_FILE_NAME, R"({"auto_connect": false})");
    ::chmod(machine.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0750);
    ::chmod(policy.c_str(), 0755);
    ::chmod((policy / POLICY_FILE_NAME).c_str(), 0600);
    ::chmod(user.path().c_str(), 0777);
    LogCapture logs;
    ::setfsgid(65534);  // this thread reads as nobody
    ::setfsuid(65534);
    (void)load_config();
    const AgentConfig loaded = load_config();
    ::setfsuid(0);
    ::setfsgid(0);
    EXPECT_EQ(loaded["printer_name"], "");
    EXPECT_EQ(logs.count("(" + (dir / MACHINE_DEFAULTS_FILE_NAME).string() + ")"), 1u)
        << logs.joined();
    EXPECT_EQ(logs.count("(" + (policy / POLICY_FILE_NAME).string() + ")"), 1u) << logs.joined();
    EXPECT_EQ(logs.count("WARNING"), 2u) << logs.joined();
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
