// The agent as the Debian package installs it. tests/package/check_package installs the package,
// names the installed program in QUORVEL_INSTALLED_AGENT and runs this program; without that
// variable every test here is skipped.
#include "config/config.h"
#include "support/cups_scheduler.h"
#include "support/peer_server.h"
#include "support/port_holder.h"
#include "support/printer_emulator.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>

namespace agent::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* INSTALLED_AGENT_ENV = "QUORVEL_INSTALLED_AGENT";
constexpr std::string_view OPEN_LINE = "Pedido para abrir as configurações recebido";

// The value of `key` in the [Desktop Entry] group of a desktop entry file ("" when absent).
std::string desktop_entry_value(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
        } else if (in_entry && line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

class InstalledAgent : public ::testing::Test {
protected:
    void SetUp() override {
        const char* exe = std::getenv(INSTALLED_AGENT_ENV);
        if (exe == nullptr || *exe == '\0') {
            GTEST_SKIP() << INSTALLED_AGENT_ENV
                         << " is not set: tests/package/check_package installs the Debian "
                            "package (as root) and sets it to the installed program";
        }
        exe_ = exe;
        ASSERT_TRUE(std::filesystem::is_regular_file(exe_)) << exe_;
    }

    std::filesystem::path exe_;
    TempDir tmp;
    // A temporary settings folder and autostart folder, and no display: no tray, no windows.
    std::map<std::string, std::string> env{{"APPDATA", tmp.path().string()},
                                           {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"QT_QPA_PLATFORM", ""},
                                           {"ESCPOS_CAPABILITIES_FILE", ""},
                                           {"XDG_RUNTIME_DIR", tmp.path().string()}};
};

// Started as installed, the agent connects, prints a ticket through CUPS with the capability
// database of its data folder, registers itself to start at login with its installed path, and
// the menu entry's command reaches it as a second start that opens its settings.
TEST_F(InstalledAgent, ConnectsPrintsStartsAtLoginAndOpensItsSettingsFromTheMenu) {
    // The menu entry's start reaches the running agent through the activation port.
    ASSERT_TRUE(wait_activation_port_free());
    CupsScheduler cups;
    PrinterEmulator printer;
    cups.add_raw_queue("recibo", printer.device_uri());
    PeerServer peer("ok");
    {
        ScopedEnv settings_folder("APPDATA", tmp.path().c_str());
        save_server_settings(peer.url(), "segredo",
                             {{"printer_name", "recibo"}, {"start_with_windows", true}});
    }
    env["CUPS_SERVER"] = cups.server();
    Process agent({exe_.string(), "--background"}, env);
    ASSERT_TRUE(agent.wait_for_stdout("[INFO] printer_agent: Status: connected", scaled(15s)))
        << agent.out() << agent.err();

    peer.command({{"send", nlohmann::json{{"type", "print"},
                                          {"id", 7},
                                          {"data",
                                           {{"header", "Atendimento"},
                                            {"code", "P007"},
                                            {"services", "Caixa"},
                                            {"created_date", "16/12/2026 09:30"},
                                            {"footer", "Obrigado"}}}}
                               .dump()}});
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return e["event"] == "message" &&
                   e["text"] ==
                       R"({"type": "print_result", "id": 7, "status": "success", "message": "Ticket impresso com sucesso"})";
        },
        scaled(20s)))
        << ::testing::PrintToString(peer.messages()) << agent.out();
    ASSERT_TRUE(printer.wait_for(1, scaled(10s)));
    EXPECT_NE(printer.received().at(0).find("P007"), std::string::npos);

    const auto autostart = tmp / "config" / "autostart" / "QuorvelPrinterAgent.desktop";
    EXPECT_EQ(desktop_entry_value(autostart, "Exec"), "\"" + exe_.string() + "\" --background")
        << read_file(autostart);
    EXPECT_NE(agent.out().find("Inicialização automática habilitada."), std::string::npos)
        << agent.out();

    // The menu entry runs its Exec command through the search path.
    const auto menu_entry =
        exe_.parent_path().parent_path() / "share/applications/quorvel-printer-agent.desktop";
    const std::string command = desktop_entry_value(menu_entry, "Exec");
    ASSERT_FALSE(command.empty()) << menu_entry;
    ASSERT_EQ(command.find_first_of(" %\"'"), std::string::npos)
        << "a plain start takes no arguments: " << command;
    Process second({"/usr/bin/env", command}, env);
    EXPECT_EQ(second.wait(scaled(5s)), 0) << second.err();
    EXPECT_TRUE(agent.wait_for_stdout(std::string(OPEN_LINE), scaled(5s))) << agent.out();

    agent.send_signal(SIGINT);
    EXPECT_EQ(agent.wait(scaled(10s)), 0);
}

// The machine set up by its administrator with the installed agent's --provision (as root, umask
// 027): /etc/quorvel and its defaults file readable by all, the token by root and the package's
// group alone; a fresh user's first start connects with them and prints. /etc/quorvel is removed
// afterwards.
TEST_F(InstalledAgent, AFreshUserStartsWithTheDefaultsInEtc) {
    const std::filesystem::path etc = "/etc/quorvel";
    ASSERT_FALSE(std::filesystem::exists(etc)) << etc << " is there already: not touched";
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{etc};
    ASSERT_TRUE(wait_activation_port_free());
    CupsScheduler cups;
    PrinterEmulator printer;
    cups.add_raw_queue("recibo", printer.device_uri());
    PeerServer peer("ok");
    std::map<std::string, std::string> admin = env;
    admin["QUORVEL_PROVISION_ENVIRONMENT"] = "custom";
    admin["QUORVEL_PROVISION_SERVER_URL"] = peer.url();
    admin["QUORVEL_PROVISION_PRINTER_NAME"] = "recibo";
    admin["QUORVEL_PROVISION_START_WITH_WINDOWS"] = "0";
    admin["QUORVEL_PROVISION_TOKEN"] = "da-maquina-etc";
    // Under a hardened host's umask: the folder and the defaults stay readable to users.
    Process provision({"/bin/sh", "-c", "umask 027 && exec \"$0\" --provision", exe_.string()},
                      admin);
    ASSERT_EQ(provision.wait(scaled(10s)), 0) << provision.err();
    struct stat st {};
    ASSERT_EQ(::stat("/etc/quorvel", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat("/etc/quorvel/printer_defaults.json", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat("/etc/quorvel/printer_token.dat", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    const group* owners = ::getgrgid(st.st_gid);
    ASSERT_NE(owners, nullptr);
    EXPECT_STREQ(owners->gr_name, "quorvel-agent");

    env["CUPS_SERVER"] = cups.server();
    Process agent({exe_.string(), "--background"}, env);
    ASSERT_TRUE(agent.wait_for_stdout("[INFO] printer_agent: Status: connected", scaled(15s)))
        << agent.out() << agent.err();
    EXPECT_EQ(peer.messages(1).at(0), R"({"type": "auth", "token": "da-maquina-etc"})");
    peer.command({{"send", nlohmann::json{{"type", "print"},
                                          {"id", 8},
                                          {"data",
                                           {{"header", "Atendimento"},
                                            {"code", "E008"},
                                            {"services", "Caixa"},
                                            {"created_date", "16/12/2026 09:30"},
                                            {"footer", "Obrigado"}}}}
                               .dump()}});
    ASSERT_TRUE(printer.wait_for(1, scaled(20s))) << agent.out();
    EXPECT_NE(printer.received().at(0).find("E008"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tmp / "Quorvel" / "printer_config.json"));
    agent.send_signal(SIGINT);
    EXPECT_EQ(agent.wait(scaled(10s)), 0);
}

// The menu entry "Diagnóstico da Impressão" runs the installed agent's diagnosis window: on a
// display (Xvfb) the window shows up; without one the program says so and ends.
TEST_F(InstalledAgent, DiagnosisMenuEntryOpensTheDiagnosisWindow) {
    const auto entry = exe_.parent_path().parent_path() /
                       "share/applications/quorvel-printer-agent-diagnosis.desktop";
    EXPECT_EQ(desktop_entry_value(entry, "Name"), "Diagnóstico da Impressão");
    const std::string command = desktop_entry_value(entry, "Exec");
    ASSERT_EQ(command, "quorvel-printer-agent --diagnose-window");

    std::map<std::string, std::string> on_x = env;
    on_x.erase("DISPLAY");
    Process shown({"/usr/bin/xvfb-run", "-a", "/bin/sh", "-c",
                   command + " & pid=$!; timeout 30 xdotool search --sync --onlyvisible --name "
                             "'^Diagnóstico da Impressão' >/dev/null; found=$?; kill $pid; "
                             "exit $found"},
                  on_x);
    EXPECT_EQ(shown.wait(scaled(60s)), 0) << shown.out() << shown.err();

    Process headless({"/usr/bin/env", "quorvel-printer-agent", "--diagnose-window"}, env);
    EXPECT_EQ(headless.wait(scaled(10s)), 2);
    EXPECT_NE(headless.err().find("Sem display gráfico"), std::string::npos) << headless.err();
}

}  // namespace
}  // namespace agent::test
