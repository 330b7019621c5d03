// How the Windows program ends and is installed, under Wine on Xvfb with a throwaway prefix:
// the agent's own hidden window ends it the orderly way at the end of the session and on an
// installer's WM_CLOSE; the setup program and the MSI package (scripts/windows-package) install,
// upgrade over a running agent and uninstall, silently; the program folder and both setups carry
// the licences of every DLL.
#include "orchestrator/banner.h"
#include "support/cups_scheduler.h"
#include "support/peer_server.h"
#include "support/printer_emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <signal.h>
#include <sstream>
#include <thread>
#include <tuple>

namespace agent::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path BUILD_WINDOWS = std::filesystem::path(SOURCE_DIR) / "build" / "windows";

std::filesystem::path golden(const std::string& name) {
    return std::filesystem::path(SOURCE_DIR) / "tests" / "escpos" / "golden" / name;
}

std::filesystem::path agent_window_exe() {
    return BUILD_WINDOWS / "tests" / "windows" / "agent_window.exe";
}

class WinePrefix : public ::testing::Test {
protected:
    void SetUp() override {
        env = {{"WINEPREFIX", prefix.path().string()},
               {"WINEDEBUG", "-all"},
               {"WINEDLLOVERRIDES", "mscoree,mshtml="},
               {"DISPLAY", x.display()},
               {"WAYLAND_DISPLAY", ""}};
        env.insert(extra_env.begin(), extra_env.end());
        Process boot({"/usr/bin/wine", "wineboot", "-i"}, env);
        ASSERT_TRUE(boot.wait(scaled(120s)).has_value()) << "wineboot did not end";
    }
    void TearDown() override {
        Process stop({"/usr/bin/wineserver", "-k"}, env);
        stop.wait(30s);
    }

    // Runs a Windows (or Wine) program to its end: its exit status and its output.
    std::pair<std::optional<int>, std::string> wine(std::vector<std::string> args,
                                                    std::chrono::milliseconds timeout = 60s) {
        args.insert(args.begin(), "/usr/bin/wine");
        Process p(args, env);
        const auto status = p.wait(scaled(timeout));
        return {status, p.out() + p.err()};
    }

    // The user's roaming application data in the prefix (C:\users\<user>\AppData\Roaming).
    std::filesystem::path roaming() {
        for (const auto& user :
             std::filesystem::directory_iterator(prefix.path() / "drive_c" / "users")) {
            if (user.path().filename() != "Public") {
                return user.path() / "AppData" / "Roaming";
            }
        }
        return {};
    }
    std::filesystem::path settings_file() { return roaming() / "Quorvel" / "printer_config.json"; }

    // A settings file that connects the agent to `url` with a token protected for this user.
    void write_settings(const std::string& url) {
        auto [status, out] = wine({agent_window_exe().string(), "protect", "segredo-da-sessao"});
        ASSERT_EQ(status, 0) << out;
        out.erase(out.find_last_not_of("\r\n") + 1);
        const nlohmann::ordered_json settings = {
            {"environment", "custom"},   {"server_url", url},    {"auth_token_encrypted", out},
            {"printer_name", ""},        {"auto_connect", true}, {"start_with_windows", true},
            {"receipt_model", "default"}};
        std::filesystem::create_directories(settings_file().parent_path());
        std::ofstream(settings_file(), std::ios::binary) << settings.dump(2);
    }

    std::unique_ptr<Process> start(const std::filesystem::path& exe) {
        return std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/wine", exe.string(), "--background"}, env);
    }

    test::XServer x{"1024x768x24"};
    TempDir prefix;
    // What a test class adds to the prefix's environment (set before SetUp).
    std::map<std::string, std::string> extra_env;
    std::map<std::string, std::string> env;
};

// The agent's window: Windows' end of the session and an installer's WM_CLOSE both end the
// agent the orderly way: the process ends, the peer sees the connection closed, and the lock is
// free for the next start.
class SessionEnd : public WinePrefix, public ::testing::WithParamInterface<const char*> {};

TEST_P(SessionEnd, EndsTheAgentTheOrderlyWay) {
    const std::filesystem::path exe = BUILD_WINDOWS / "app" / "printer_agent.exe";
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe << ": build the windows preset";
    PeerServer peer("ok");
    write_settings(peer.url());
    auto agent = start(exe);
    ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(60s)))
        << agent->out() << agent->err();

    const auto [sent, said] = wine({agent_window_exe().string(), GetParam()});
    EXPECT_EQ(sent, 0) << said;
    EXPECT_EQ(agent->wait(scaled(30s)), 0) << agent->out() << agent->err();
    EXPECT_NE(agent->out().find("Encerrando agente..."), std::string::npos) << agent->out();
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "close"; }, scaled(5s)));

    // The lock was released: the next start is the agent, not a hand-over.
    auto next = start(exe);
    EXPECT_TRUE(next->wait_for_stdout("Status: connected", scaled(60s)))
        << next->out() << next->err();
}

INSTANTIATE_TEST_SUITE_P(Messages, SessionEnd, ::testing::Values("end-session", "close"),
                         [](const auto& param_info) {
                             return std::string(param_info.param) == "close" ? "Close"
                                                                             : "EndSession";
                         });

// Runs a command of the build machine to its end: its exit status and its output.
std::pair<std::optional<int>, std::string> run(std::vector<std::string> argv,
                                               const std::map<std::string, std::string>& env = {},
                                               std::chrono::milliseconds timeout = 300s) {
    Process p(std::move(argv), env);
    const auto status = p.wait(scaled(timeout));
    return {status, p.out() + p.err()};
}

std::string last_line(std::string text) {
    text.erase(text.find_last_not_of("\r\n") + 1);
    const auto eol = text.find_last_of('\n');
    return eol == std::string::npos ? text : text.substr(eol + 1);
}

// The files of a folder, relative to it, sorted.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path().lexically_relative(dir).generic_string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The licence notices of a program folder (scripts/windows-third-party): the program's own
// licence, every DLL of the folder named in a component's "Arquivos:" line, and each component's
// licence text there and not empty.
void expect_licences_of_every_dll(const std::filesystem::path& dir) {
    std::ifstream notice(dir / "THIRD-PARTY.txt", std::ios::binary);
    ASSERT_TRUE(notice) << dir / "THIRD-PARTY.txt"
                        << " missing";
    std::set<std::string> named;
    std::vector<std::string> texts;
    bool own_licence = false;
    for (std::string line; std::getline(notice, line);) {
        line.erase(line.find_last_not_of('\r') + 1);
        own_licence = own_licence || line.find("todos os direitos reservados") != std::string::npos;
        if (line.rfind("Arquivos: ", 0) == 0) {
            std::istringstream files(line.substr(10));
            for (std::string file; files >> file;) {
                named.insert(file);
            }
        } else if (line.rfind("Texto da licença: ", 0) == 0) {
            texts.push_back(line.substr(line.find(": ") + 2));
        }
    }
    EXPECT_TRUE(own_licence) << "the program's own licence is not stated";
    for (const std::string& file : files_in(dir)) {
        std::string lower = file;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".dll") {
            EXPECT_TRUE(named.count(file)) << file << ": no component of THIRD-PARTY.txt names it";
        }
    }
    EXPECT_GE(texts.size(), 5u);
    for (const std::string& text : texts) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / text) &&
                    std::filesystem::file_size(dir / text) > 0)
            << text;
    }
}

TEST(ProgramFolder, NamesTheLicenceOfEveryDll) {
    const std::filesystem::path app = BUILD_WINDOWS / "app";
    ASSERT_TRUE(std::filesystem::exists(app / "printer_agent.exe")) << "build the windows preset";
    expect_licences_of_every_dll(app);
}

// The setup program and the MSI package: built twice by scripts/windows-package (an older
// version unsigned, the newer one signed with a throwaway certificate), installed silently,
// upgraded in place over a running agent (the setup program refusing, changing nothing, while the
// program is in use), and uninstalled silently.
class Setup : public WinePrefix {
protected:
    static constexpr const char* UNINSTALL_KEY =
        R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelPrinterAgent)";
    static constexpr const char* RUN_KEY = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

    std::filesystem::path program_files() { return prefix.path() / "drive_c" / "Program Files"; }
    std::filesystem::path install_dir() {
        return program_files() / "Quorvel" / "Agente de Impressão";
    }
    // The Start-menu entries: the agent's, and the diagnosis window's.
    std::filesystem::path shortcut(const std::string& name = "Quorvel - Agente de Impressão") {
        return prefix.path() / "drive_c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" /
               "Programs" / (name + ".lnk");
    }
    std::string reg_query(const std::string& key) {
        auto [status, text] = wine({"reg", "query", key});
        return status == 0 ? text : std::string();
    }
    std::filesystem::path machine_dir() {
        return prefix.path() / "drive_c" / "ProgramData" / "Quorvel";
    }
    // What an installer given ENVIRONMENT=custom, SERVER_URL (the peer's), PRINTER_NAME, a
    // START_WITH_WINDOWS of 0, the classic layout and TOKEN left: the machine's defaults file with
    // those values, the token with the machine's DPAPI (not in the clear); then a user who never
    // opened the window connects with that token (`agent`, started here), which reaches no log.
    // The defaults file and the stored token, as written.
    std::pair<std::string, std::string> expect_provisioned(PeerServer& peer,
                                                           const std::string& printer,
                                                           const std::string& token,
                                                           std::unique_ptr<Process>& agent) {
        const std::string defaults = read_file(machine_dir() / "printer_defaults.json");
        const auto values = nlohmann::ordered_json::parse(defaults);
        EXPECT_EQ(values.value("environment", ""), "custom") << defaults;
        EXPECT_EQ(values.value("server_url", ""), peer.url()) << defaults;
        EXPECT_EQ(values.value("printer_name", ""), printer) << defaults;
        EXPECT_EQ(values.value("receipt_model", ""), "thermal_classic") << defaults;
        EXPECT_EQ(values.value("start_with_windows", true), false) << defaults;
        EXPECT_FALSE(values.contains("auto_connect")) << defaults;
        const std::string stored = read_file(machine_dir() / "printer_token.dat");
        EXPECT_FALSE(stored.empty());
        EXPECT_EQ(stored.find(token), std::string::npos) << "the token in the clear";
        EXPECT_EQ(defaults.find(token), std::string::npos) << defaults;

        agent = start(install_dir() / "printer_agent.exe");
        EXPECT_TRUE(authenticates_with(peer, token)) << agent->out() << agent->err();
        EXPECT_EQ(agent->out().find(token), std::string::npos) << "the token reached the log";
        return {defaults, stored};
    }

    // Whether an agent says "auth" to `peer` with `token` (within a minute).
    static bool authenticates_with(PeerServer& peer, const std::string& token) {
        return peer
            .wait_for(
                [&](const auto& e) {
                    return e["event"] == "message" &&
                           e["text"] ==
                               R"({"type": "auth", "token": )" + nlohmann::json(token).dump() + "}";
                },
                scaled(60s))
            .has_value();
    }

    // Waits until every process of the prefix has ended.
    void wait_for_prefix() {
        Process wait({"/usr/bin/wineserver", "-w"}, env);
        ASSERT_TRUE(wait.wait(scaled(120s)).has_value()) << "the prefix's processes go on";
    }
};

// The two setup programs the tests share, built once by scripts/windows-package: an older
// version unsigned, a newer one signed with a throwaway certificate (made here with openssl).
struct Setups {
    TempDir dir;
    std::filesystem::path cert;
    std::optional<int> old_status, new_status;
    std::string old_log, new_log, old_setup, new_setup, old_msi, new_msi;
};

// The line before the last: the MSI package's path.
std::string msi_line(std::string text) {
    text.erase(text.find_last_not_of("\r\n") + 1);
    const auto eol = text.find_last_of('\n');
    return eol == std::string::npos ? std::string() : last_line(text.substr(0, eol));
}

const Setups& setups() {
    static const std::unique_ptr<Setups> built = [] {
        auto s = std::make_unique<Setups>();
        const std::string script = std::string(SOURCE_DIR) + "/scripts/windows-package";
        s->cert = s->dir.path() / "cert.pem";
        const auto key = s->dir.path() / "key.pem";
        const auto p12 = s->dir.path() / "cert.p12";
        const auto password = s->dir.path() / "password";
        std::ofstream(password) << "senha-descartavel\n";
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=Quorvel teste", "-addext", "extendedKeyUsage=codeSigning", "-keyout",
             key.string(), "-out", s->cert.string()});
        run({"/usr/bin/openssl", "pkcs12", "-export", "-in", s->cert.string(), "-inkey",
             key.string(), "-out", p12.string(), "-passout", "file:" + password.string()});
        std::tie(s->old_status, s->old_log) = run(
            {script, "--no-build", "--version", "1.0.0", "--out", (s->dir.path() / "old").string()},
            {{"PRINTER_AGENT_SIGN_PKCS12", ""}, {"PRINTER_AGENT_SIGN_PASSWORD_FILE", ""}});
        s->old_setup = last_line(s->old_log);
        s->old_msi = msi_line(s->old_log);
        std::tie(s->new_status, s->new_log) = run(
            {script, "--no-build", "--version", "1.0.1", "--out", (s->dir.path() / "new").string()},
            {{"PRINTER_AGENT_SIGN_PKCS12", p12.string()},
             {"PRINTER_AGENT_SIGN_PASSWORD_FILE", password.string()}});
        s->new_setup = last_line(s->new_log);
        s->new_msi = msi_line(s->new_log);
        return s;
    }();
    return *built;
}

TEST_F(Setup, InstallsUpgradesOverARunningAgentAndUninstallsSilently) {
    const std::filesystem::path app = BUILD_WINDOWS / "app";
    ASSERT_TRUE(std::filesystem::exists(app / "printer_agent.exe")) << "build the windows preset";
    const Setups& built = setups();
    ASSERT_EQ(built.old_status, 0) << built.old_log;
    EXPECT_NE(built.old_log.find("unsigned: printer_agent.exe, printer_agent-cli.exe, the setup "
                                 "program and the MSI package"),
              std::string::npos)
        << built.old_log;
    const std::string& old_setup = built.old_setup;
    EXPECT_EQ(std::filesystem::path(old_setup).filename(), "quorvel-printer-agent-1.0.0-setup.exe");
    ASSERT_EQ(built.new_status, 0) << built.new_log;
    const std::string& new_setup = built.new_setup;
    const std::filesystem::path& cert = built.cert;

    // Installed silently: the program's folder as built, the Start-menu entry, the entry of
    // "Apps & features".
    const auto [installed, install_out] = wine({old_setup, "/S"});
    ASSERT_EQ(installed, 0) << install_out;
    std::vector<std::string> expected = files_in(app);
    expected.push_back("uninstall.exe");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(install_dir()), expected);
    expect_licences_of_every_dll(install_dir());
    EXPECT_TRUE(std::filesystem::exists(shortcut()));
    // The diagnosis entry starts the program with --diagnose-window (a shortcut keeps its
    // arguments in UTF-16).
    ASSERT_TRUE(std::filesystem::exists(shortcut("Diagnóstico da Impressão")));
    std::string argument;
    for (const char c : std::string_view("--diagnose-window")) {
        argument += {c, '\0'};
    }
    EXPECT_NE(read_file(shortcut("Diagnóstico da Impressão")).find(argument), std::string::npos);
    std::string entry = reg_query(UNINSTALL_KEY);
    for (const char* value :
         {"DisplayName", "DisplayIcon", "UninstallString", "EstimatedSize", "Comments"}) {
        EXPECT_NE(entry.find(value), std::string::npos) << value << "\n" << entry;
    }
    EXPECT_NE(entry.find("DisplayVersion    REG_SZ    1.0.0"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Publisher    REG_SZ    Quorvel"), std::string::npos) << entry;
    EXPECT_NE(entry.find(R"(uninstall.exe" /S)"), std::string::npos) << entry;
    // The entry states the program's licence and points to the others' (the comment's words
    // apart from its accented ones).
    EXPECT_NE(entry.find("todos os direitos reservados"), std::string::npos) << entry;
    EXPECT_NE(entry.find(R"(Readme    REG_SZ    C:\Program Files\Quorvel\Agente de )"),
              std::string::npos)
        << entry;

    // The installed program runs: its banner first, then it connects as the agent.
    PeerServer peer("ok");
    write_settings(peer.url());
    const std::string settings = read_file(settings_file());
    auto agent = start(install_dir() / "printer_agent.exe");
    ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(60s)))
        << agent->out() << agent->err();
    std::string banner_out = agent->out();
    banner_out.erase(std::remove(banner_out.begin(), banner_out.end(), '\r'), banner_out.end());
    EXPECT_EQ(banner_out.rfind(orchestrator::BANNER, 0), 0u) << banner_out;
    EXPECT_NE(reg_query(RUN_KEY).find("QuorvelPrinterAgent"), std::string::npos);

    // The newer version while the program is in use beyond this session's reach (held open, as
    // by another user's agent): it ends this session's agent, finds the files in use, changes
    // nothing and starts the old agent again.
    const std::filesystem::path installed_exe = install_dir() / "printer_agent.exe";
    const std::string old_exe = read_file(installed_exe);
    {
        Process hold({"/usr/bin/wine", agent_window_exe().string(), "hold",
                      R"(C:\Program Files\Quorvel\Agente de Impressão\printer_agent.exe)"},
                     env);
        ASSERT_TRUE(hold.wait_for_stdout("holding", scaled(30s))) << hold.out() << hold.err();
        const auto [refused, refused_out] = wine({new_setup, "/S"});
        EXPECT_EQ(refused, 2) << refused_out;
    }
    EXPECT_EQ(agent->wait(scaled(30s)), 0) << agent->out() << agent->err();
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "close" && e["n"] == 1; },
                              scaled(5s)));
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "message" && e["n"] == 2; },
                              scaled(60s)))
        << "the old agent did not start again";
    EXPECT_EQ(read_file(installed_exe), old_exe);
    entry = reg_query(UNINSTALL_KEY);
    EXPECT_NE(entry.find("DisplayVersion    REG_SZ    1.0.0"), std::string::npos) << entry;

    // The newer version over the running agent: that agent ends the orderly way, the new one
    // starts and connects, and the settings stay as they were, byte for byte.
    const auto [upgraded, upgrade_out] = wine({new_setup, "/S"});
    ASSERT_EQ(upgraded, 0) << upgrade_out;
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "close" && e["n"] == 2; },
                              scaled(30s)));
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "message" && e["n"] == 3; },
                              scaled(60s)))
        << "the new agent did not connect";
    EXPECT_NE(read_file(installed_exe), old_exe);
    EXPECT_EQ(files_in(install_dir()), expected);
    expect_licences_of_every_dll(install_dir());
    EXPECT_EQ(read_file(settings_file()), settings);
    entry = reg_query(UNINSTALL_KEY);
    EXPECT_NE(entry.find("DisplayVersion    REG_SZ    1.0.1"), std::string::npos) << entry;

    // The signatures verify against the throwaway certificate: the setup program, the installed
    // program, its console companion and its uninstaller.
    for (const std::filesystem::path& signed_file :
         {std::filesystem::path(new_setup), install_dir() / "printer_agent.exe",
          install_dir() / "printer_agent-cli.exe", install_dir() / "uninstall.exe"}) {
        const auto [verified, verify_out] = run({"/usr/bin/osslsigncode", "verify", "-CAfile",
                                                 cert.string(), "-in", signed_file.string()});
        EXPECT_EQ(verified, 0) << signed_file << "\n" << verify_out;
    }

    // Uninstalled silently: the running agent ends; no file, entry or Run value is left behind;
    // the settings folder stays.
    const auto [removed, remove_out] = wine({(install_dir() / "uninstall.exe").string(), "/S"});
    EXPECT_EQ(removed, 0) << remove_out;
    wait_for_prefix();
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "close" && e["n"] == 3; },
                              scaled(5s)));
    EXPECT_FALSE(std::filesystem::exists(program_files() / "Quorvel"));
    EXPECT_FALSE(std::filesystem::exists(shortcut()));
    EXPECT_FALSE(std::filesystem::exists(shortcut("Diagnóstico da Impressão")));
    EXPECT_EQ(reg_query(UNINSTALL_KEY), "");
    EXPECT_EQ(reg_query(RUN_KEY).find("QuorvelPrinterAgent"), std::string::npos);
    EXPECT_EQ(read_file(settings_file()), settings);
}

// The machine's settings as parameters: a bad one refused with nothing changed; good ones
// written by the installed agent (the token with the machine's DPAPI, never in the clear), and
// used by a user who never opened the window; an upgrade without parameters keeps them, one with
// /TOKENFILE= (a file of one line, a double quote in the token) replaces the token. A value with
// a double quote on the command line is refused, never cut at it.
TEST_F(Setup, TakesTheMachinesSettingsChecksThemAndAnUpgradeKeepsThem) {
    const Setups& built = setups();
    ASSERT_EQ(built.old_status, 0) << built.old_log;
    ASSERT_EQ(built.new_status, 0) << built.new_log;
    const std::filesystem::path machine = machine_dir();
    const std::string token = "maquina-5d1c";
    for (const std::string bad :
         {"/ENVIRONMENT=marte", "/SERVER_URL=http://x/ws", "/RECEIPT_MODEL=matricial",
          "/AUTO_CONNECT=talvez", "/ENVIRONMENT=custom"}) {
        const auto [refused, out] =
            wine({built.old_setup, "/S", bad, "/PRINTER_NAME=Recibo", "/TOKEN=" + token});
        EXPECT_EQ(refused, 2) << bad << "\n" << out;
        EXPECT_FALSE(std::filesystem::exists(install_dir())) << bad;
        EXPECT_FALSE(std::filesystem::exists(machine)) << bad;
        EXPECT_EQ(reg_query(UNINSTALL_KEY), "") << bad;
    }
    TempDir share;
    const std::string file_token = "arquivo-\"9a\" 4";
    write_file(share.path() / "token.txt", "\xEF\xBB\xBF" + file_token + "\r\n");
    const std::string token_file = "Z:" + share.path().string() + "/token.txt";
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"/TOKEN=ab\"cd"},
             {"/TOKEN=ab \"cd"},
             {"/PRINTER_NAME=Caixa \"2\""},
             {"/TOKEN=" + token, "/TOKENFILE=" + token_file},
             {"/TOKENFILE=Z:" + share.path().string() + "/nenhum.txt"},
             {"/TOKENFILE=Z:" + share.path().string() + "/nenhuma/pasta/token.txt"}}) {
        std::vector<std::string> args{built.old_setup, "/S"};
        args.insert(args.end(), bad.begin(), bad.end());
        const auto [refused, out] = wine(args);
        EXPECT_EQ(refused, 2) << bad.front() << "\n" << out;
        // Silent, the reason goes to the setup's standard error, naming the parameter (and a
        // file in a folder that is not there as it was given).
        const std::string named = bad.back().substr(1, bad.back().find('=') - 1);
        EXPECT_NE(out.find(named + (named == "TOKENFILE" ? "" : ":")), std::string::npos)
            << named << "\n"
            << out;
        if (bad.back().find("nenhuma") != std::string::npos) {
            EXPECT_NE(out.find(bad.back().substr(1) + ": o arquivo não foi encontrado"),
                      std::string::npos)
                << out;
        }
        EXPECT_NE(out.find("Nada foi alterado."), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(install_dir())) << bad.front();
        EXPECT_FALSE(std::filesystem::exists(machine)) << bad.front();
    }

    PeerServer peer("ok");
    const auto [installed, install_out] =
        wine({built.old_setup, "/S", "/ENVIRONMENT=custom", "/SERVER_URL=" + peer.url(),
              "/PRINTER_NAME=EPSON TM-T20 (cozinha)", "/START_WITH_WINDOWS=0",
              "/RECEIPT_MODEL=thermal_classic", "/TOKEN=" + token});
    ASSERT_EQ(installed, 0) << install_out;
    std::unique_ptr<Process> agent;
    const auto [defaults, stored] =
        expect_provisioned(peer, "EPSON TM-T20 (cozinha)", token, agent);

    // An upgrade without parameters (over the running agent) keeps what was provisioned.
    const auto [upgraded, upgrade_out] = wine({built.new_setup, "/S"});
    ASSERT_EQ(upgraded, 0) << upgrade_out;
    EXPECT_EQ(read_file(machine / "printer_defaults.json"), defaults);
    EXPECT_EQ(read_file(machine / "printer_token.dat"), stored);

    // Again with the token in a file: the agent started again says "auth" with it.
    const auto [from_file, from_file_out] =
        wine({built.new_setup, "/S", "/TOKENFILE=" + token_file});
    ASSERT_EQ(from_file, 0) << from_file_out;
    EXPECT_EQ(read_file(machine / "printer_defaults.json"), defaults);
    EXPECT_NE(read_file(machine / "printer_token.dat"), stored);
    EXPECT_TRUE(authenticates_with(peer, file_token)) << "the token file's token was not used";

    // A token file the agent refuses (an empty one): the program stays installed, the setup ends
    // with 2 and says the agent's reason, naming the file; the machine's token is unchanged.
    const std::string kept = read_file(machine / "printer_token.dat");
    write_file(share.path() / "vazio.txt", "");
    const auto [empty, empty_out] =
        wine({built.new_setup, "/S", "/TOKENFILE=Z:" + share.path().string() + "/vazio.txt"});
    EXPECT_EQ(empty, 2) << empty_out;
    EXPECT_NE(empty_out.find("não puderam ser gravadas: TOKEN_FILE="), std::string::npos)
        << empty_out;
    EXPECT_NE(empty_out.find("vazio.txt: o arquivo está vazio"), std::string::npos) << empty_out;
    EXPECT_EQ(read_file(machine / "printer_token.dat"), kept);

    const auto [removed, remove_out] = wine({(install_dir() / "uninstall.exe").string(), "/S"});
    EXPECT_EQ(removed, 0) << remove_out;
    wait_for_prefix();
}

// The MSI package, as group policy or a device-management tool runs it (msiexec /qn with
// properties): bad values refused with nothing changed; the machine's settings written by the
// installed agent (the token with the machine's DPAPI) and used by a user who never opened the
// window, and prints for them; an upgrade without properties over the running agent ends it,
// keeps what was provisioned and starts the new one; removal leaves nothing of the program
// behind. Beside a setup program's installation it refuses to install.
// The MSI package's test also prints: a private CUPS scheduler whose raw queue "Recibo" (the
// prefix's printer of that name) sends to the printer emulator.
class MsiPackage : public Setup {
protected:
    MsiPackage() {
        cups.add_raw_queue("Recibo", printer.device_uri());
        extra_env = {{"CUPS_SERVER", cups.server()}};
    }
    CupsScheduler cups;
    PrinterEmulator printer;
};

TEST_F(MsiPackage, InstallsWithPropertiesPrintsUpgradesAndRemovesSilently) {
    const std::filesystem::path app = BUILD_WINDOWS / "app";
    const Setups& built = setups();
    ASSERT_EQ(built.old_status, 0) << built.old_log;
    ASSERT_EQ(built.new_status, 0) << built.new_log;
    EXPECT_EQ(std::filesystem::path(built.old_msi).filename(), "quorvel-printer-agent-1.0.0.msi");
    const std::filesystem::path machine = machine_dir();
    // msiexec's status reaches Linux cut to its low byte: 1603, the installation failed, is 67.
    constexpr int FAILED = 1603 % 256;
    const auto msiexec = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "msiexec");
        return wine(args, 180s);
    };
    const auto entries = [&] {
        // The package's "Apps & features" entry: its product code's key.
        std::string all = reg_query(R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)");
        std::vector<std::string> found;
        for (std::size_t at = all.find("\\{"); at != std::string::npos;
             at = all.find("\\{", at + 1)) {
            found.push_back(all.substr(at + 1, all.find('}', at) - at));
        }
        return found;
    };

    // The token's property is hidden from msiexec's log, and so is the step that hands it on.
    // (Wine's msiexec writes hidden properties to its log all the same: read from the package.)
    const auto [read, properties] = run({"/usr/bin/msiinfo", "export", built.old_msi, "Property"});
    ASSERT_EQ(read, 0) << properties;
    EXPECT_NE(properties.find("MsiHiddenProperties\tTOKEN;Provision"), std::string::npos)
        << properties;
    const std::string actions =
        run({"/usr/bin/msiinfo", "export", built.old_msi, "CustomAction"}).second;
    for (const char* step : {"PrepareProvision\t", "Provision\t"}) {
        const auto at = actions.find(std::string("\n") + step);
        ASSERT_NE(at, std::string::npos) << actions;
        const int type = std::stoi(actions.substr(at + 1 + std::string(step).size()));
        EXPECT_NE(type & 0x2000, 0) << step << " shows its data in the log: " << type;
    }

    // A ";" and a "=" pass to the agent unchanged (the steps hand the values on as lengths).
    const std::string token = "maquina;7e=2b";
    for (const std::string bad :
         {"ENVIRONMENT=marte", "SERVER_URL=http://x/ws", "RECEIPT_MODEL=matricial",
          "AUTO_CONNECT=talvez", "START_WITH_WINDOWS=sim", "ENVIRONMENT=custom"}) {
        const auto [refused, out] =
            msiexec({"/i", built.old_msi, "/qn", bad, "PRINTER_NAME=Recibo", "TOKEN=" + token});
        EXPECT_EQ(refused, FAILED) << bad << "\n" << out;
        EXPECT_FALSE(std::filesystem::exists(program_files() / "Quorvel")) << bad;
        EXPECT_FALSE(std::filesystem::exists(machine)) << bad;
        EXPECT_TRUE(entries().empty()) << bad;
    }
    // The token as a file: beside TOKEN refused; a file that is not there refused by the agent,
    // which rolls the installation back, with the agent's reason naming the file in the log.
    TempDir logs;
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"TOKEN=" + token, R"(TOKEN_FILE=C:\token.txt)"}, {R"(TOKEN_FILE=C:\nenhum.txt)"}}) {
        const std::filesystem::path log = logs.path() / "msi.log";
        std::filesystem::remove(log);
        std::vector<std::string> args{"/i",   built.old_msi,       "/qn",
                                      "/l*v", "Z:" + log.string(), "PRINTER_NAME=Recibo"};
        args.insert(args.end(), bad.begin(), bad.end());
        const auto [refused, out] = msiexec(args);
        EXPECT_EQ(refused, FAILED) << bad.back() << "\n" << out;
        if (bad.size() == 1) {
            std::string said = read_file(log);
            std::erase(said, '\0');  // (a log written as UTF-16)
            EXPECT_NE(said.find(R"(TOKEN_FILE=C:\nenhum.txt: o arquivo)"), std::string::npos)
                << said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
        }
        // (Wine's rollback leaves the program's folders behind, empty.)
        const std::filesystem::path left = program_files() / "Quorvel";
        EXPECT_TRUE(!std::filesystem::exists(left) || files_in(left).empty()) << bad.back();
        EXPECT_FALSE(std::filesystem::exists(machine)) << bad.back();
        EXPECT_TRUE(entries().empty()) << bad.back();
    }

    PeerServer peer("ok");
    const auto [installed, install_out] =
        msiexec({"/i", built.old_msi, "/qn", "ENVIRONMENT=custom", "SERVER_URL=" + peer.url(),
                 "PRINTER_NAME=Recibo", "START_WITH_WINDOWS=0", "RECEIPT_MODEL=thermal_classic",
                 "TOKEN=" + token});
    ASSERT_EQ(installed, 0) << install_out;
    // The same files as the setup program's, bar its uninstaller.
    EXPECT_EQ(files_in(install_dir()), files_in(app));
    expect_licences_of_every_dll(install_dir());
    // Start-menu entries: Windows puts a per-machine package's in the common Programs folder;
    // Wine's msiexec in the installing user's.
    const std::filesystem::path user_programs =
        roaming() / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    for (const std::string name : {"Quorvel - Agente de Impressão", "Diagnóstico da Impressão"}) {
        EXPECT_TRUE(std::filesystem::exists(shortcut(name)) ||
                    std::filesystem::exists(user_programs / (name + ".lnk")))
            << name;
    }
    const auto installed_entries = entries();
    ASSERT_EQ(installed_entries.size(), 1u);
    const std::string uninstall_key =
        R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\)" + installed_entries[0];
    std::string entry = reg_query(uninstall_key);
    EXPECT_NE(entry.find("DisplayVersion    REG_SZ    1.0.0"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Publisher    REG_SZ    Quorvel"), std::string::npos) << entry;
    EXPECT_NE(entry.find("todos os direitos reservados"), std::string::npos) << entry;
    EXPECT_NE(entry.find(R"(ReadMe    REG_SZ    C:\Program Files\Quorvel\Agente de )"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find(R"(InstallLocation    REG_SZ    C:\Program Files\Quorvel\Agente de )"),
              std::string::npos)
        << entry;

    std::unique_ptr<Process> agent;
    const auto [defaults, stored] = expect_provisioned(peer, "Recibo", token, agent);
    // ... and prints for that user on the machine's printer, in the machine's layout.
    ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(15s))) << agent->out();
    peer.command({{"send", nlohmann::json{{"type", "print"},
                                          {"id", 7},
                                          {"data", nlohmann::json::parse(read_file(
                                                       golden("classic_test_ticket.json")))}}
                               .dump()}});
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return e["event"] == "message" &&
                   e["text"] == R"({"type": "print_result", "id": 7, "status": "success", )"
                                R"("message": "Ticket impresso com sucesso"})";
        },
        scaled(60s)))
        << agent->out();
    ASSERT_TRUE(printer.wait_for(1, scaled(30s))) << cups.error_log();
    EXPECT_EQ(printer.received().at(0), read_file(golden("classic_test_ticket.bin")));

    // The newer package without properties, over the running agent: that agent ends the orderly
    // way, the new one starts and connects, what was provisioned stays, one entry is left.
    const std::string old_exe = read_file(install_dir() / "printer_agent.exe");
    const auto [upgraded, upgrade_out] = msiexec({"/i", built.new_msi, "/qn"});
    ASSERT_EQ(upgraded, 0) << upgrade_out;
    EXPECT_EQ(agent->wait(scaled(30s)), 0) << agent->out() << agent->err();
    EXPECT_NE(agent->out().find("Encerrando agente..."), std::string::npos) << agent->out();
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "message" && e["n"] == 2; },
                              scaled(60s)))
        << "the new agent did not connect";
    EXPECT_NE(read_file(install_dir() / "printer_agent.exe"), old_exe);
    EXPECT_EQ(files_in(install_dir()), files_in(app));
    EXPECT_EQ(read_file(machine / "printer_defaults.json"), defaults);
    EXPECT_EQ(read_file(machine / "printer_token.dat"), stored);
    const auto upgraded_entries = entries();
    ASSERT_EQ(upgraded_entries.size(), 1u);
    entry = reg_query(R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\)" +
                      upgraded_entries[0]);
    EXPECT_NE(entry.find("DisplayVersion    REG_SZ    1.0.1"), std::string::npos) << entry;
    const auto [verified, verify_out] = run(
        {"/usr/bin/osslsigncode", "verify", "-CAfile", built.cert.string(), "-in", built.new_msi});
    EXPECT_EQ(verified, 0) << verify_out;

    // Removed silently: the running agent ends; no file, folder, entry or Run value (the one
    // the agent writes when its person ticks the start with Windows) is left.
    ASSERT_EQ(
        wine({"reg", "add", RUN_KEY, "/v", "QuorvelPrinterAgent", "/d",
              R"("C:\Program Files\Quorvel\Agente de Impressão\printer_agent.exe" --background)",
              "/f"})
            .first,
        0);
    const auto [removed, remove_out] = msiexec({"/x", built.new_msi, "/qn"});
    EXPECT_EQ(removed, 0) << remove_out;
    wait_for_prefix();
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "close" && e["n"] == 2; },
                              scaled(5s)));
    EXPECT_FALSE(std::filesystem::exists(program_files() / "Quorvel"));
    for (const std::string name : {"Quorvel - Agente de Impressão", "Diagnóstico da Impressão"}) {
        EXPECT_FALSE(std::filesystem::exists(shortcut(name)) ||
                     std::filesystem::exists(user_programs / (name + ".lnk")))
            << name;
    }
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(reg_query(RUN_KEY).find("QuorvelPrinterAgent"), std::string::npos);

    // Beside the setup program's installation the package refuses, changing nothing.
    ASSERT_EQ(wine({built.old_setup, "/S"}).first, 0);
    const auto [beside, beside_out] = msiexec({"/i", built.old_msi, "/qn"});
    EXPECT_EQ(beside, FAILED) << beside_out;
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(std::filesystem::exists(install_dir() / "uninstall.exe"));
    const auto [setup_removed, setup_remove_out] =
        wine({(install_dir() / "uninstall.exe").string(), "/S"});
    EXPECT_EQ(setup_removed, 0) << setup_remove_out;
    wait_for_prefix();
}

// The folder: one that holds another program's files is refused, changing nothing; a new one
// outside Program Files gets Program Files' access list, not its parent's (C:\, which lets
// every signed-in user write); the uninstaller removes only its own files.
TEST_F(Setup, RefusesAForeignFolderAndLocksItsOwn) {
    const Setups& built = setups();
    ASSERT_EQ(built.old_status, 0) << built.old_log;
    const std::filesystem::path other = prefix.path() / "drive_c" / "Quorvel";
    std::filesystem::create_directories(other);
    std::ofstream(other / "Qt6Core.dll", std::ios::binary) << "de outro programa";

    const auto [refused, refused_out] = wine({built.old_setup, "/S", R"(/D=C:\Quorvel)"});
    EXPECT_EQ(refused, 2) << refused_out;
    EXPECT_NE(refused_out.find("já contém arquivos de outro programa"), std::string::npos)
        << refused_out;
    EXPECT_EQ(files_in(other), std::vector<std::string>{"Qt6Core.dll"});
    EXPECT_TRUE(read_file(other / "Qt6Core.dll") == "de outro programa") << "overwritten";
    EXPECT_EQ(reg_query(UNINSTALL_KEY), "");

    // Inside a folder other accounts may rename (Wine shows a Unix folder of mode 0777 as one
    // every account may change): refused, naming it, nothing made in it.
    const std::filesystem::path open = prefix.path() / "drive_c" / "Aberta";
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const auto [movable, movable_out] =
        wine({built.old_setup, "/S", R"(/D=C:\Aberta\Quorvel\Agente)"});
    EXPECT_EQ(movable, 2) << movable_out;
    EXPECT_NE(movable_out.find(R"(fica dentro de C:\Aberta, que outras contas)"), std::string::npos)
        << movable_out;
    EXPECT_TRUE(files_in(open).empty());
    EXPECT_EQ(reg_query(UNINSTALL_KEY), "");

    const std::filesystem::path own = other / "Agente";
    const auto [installed, install_out] = wine({built.old_setup, "/S", R"(/D=C:\Quorvel\Agente)"});
    ASSERT_EQ(installed, 0) << install_out;
    EXPECT_TRUE(std::filesystem::exists(own / "printer_agent.exe"));
    // Administrators and the system: full control; users: read and execute. Wine keeps no
    // access list of its own for a folder: it shows one made from the Unix mode (the prefix's
    // user and the system full, Everyone read and execute), so what is read back here is only
    // that nobody but those may write; the entries themselves, "not inherited" and what the
    // files inherit show on Windows alone.
    auto [read, acl] = wine({agent_window_exe().string(), "acl", R"(C:\Quorvel\Agente)"});
    ASSERT_EQ(read, 0) << acl;
    for (std::size_t at = acl.find('('); at != std::string::npos; at = acl.find('(', at + 1)) {
        const std::string entry = acl.substr(at, acl.find(')', at) - at + 1);
        const std::string trustee = entry.substr(entry.rfind(';') + 1);
        const bool full = entry.find(";FA;") != std::string::npos;
        EXPECT_TRUE(!full || trustee == "SY)" || trustee == "BA)" ||
                    trustee.rfind("S-1-5-21-", 0) == 0)
            << entry << " in " << acl;
        EXPECT_TRUE(full || entry.find(";0x1200a9;") != std::string::npos)
            << entry << " in " << acl;
    }

    // A second run into its own folder is an upgrade, not a foreign folder.
    EXPECT_EQ(wine({built.old_setup, "/S", R"(/D=C:\Quorvel\Agente)"}).first, 0);

    const auto [removed, remove_out] = wine({(own / "uninstall.exe").string(), "/S"});
    EXPECT_EQ(removed, 0) << remove_out;
    wait_for_prefix();
    EXPECT_FALSE(std::filesystem::exists(own));
    EXPECT_EQ(files_in(other), std::vector<std::string>{"Qt6Core.dll"});
}

// The interactive setup's pages, in Portuguese, as a person sees them (screenshots in
// build/windows/screenshots: installer_*.png): welcome, folder, progress, the end with the
// offer to start the agent (taken: the agent starts); then the uninstaller's confirmation.
TEST_F(Setup, InteractivePagesInPortuguese) {
    const Setups& built = setups();
    ASSERT_EQ(built.old_status, 0) << built.old_log;
    const std::filesystem::path shots = BUILD_WINDOWS / "screenshots";
    std::filesystem::create_directories(shots);
    const std::map<std::string, std::string> x_only{{"DISPLAY", x.display()}};
    const auto window_of = [&](const std::string& title) {
        std::string id;
        const auto deadline = std::chrono::steady_clock::now() + scaled(60s);
        while (id.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(500ms);
            id = last_line(
                run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}, x_only, 20s)
                    .second);
        }
        return id;
    };
    const auto page = [&](const std::string& window, const std::string& name) {
        std::this_thread::sleep_for(scaled(1500ms));
        const std::string file = (shots / ("installer_" + name + ".png")).string();
        std::filesystem::remove(file);
        run({X_SCREENSHOT, file, window}, x_only, 30s);
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    };
    const auto key = [&](const std::string& window, const std::string& keys) {
        run({"/usr/bin/xdotool", "windowactivate", "--sync", window}, x_only, 20s);
        run({"/usr/bin/xdotool", "key", "--clearmodifiers", keys}, x_only, 20s);
    };

    Process setup({"/usr/bin/wine", built.old_setup}, env);
    const std::string window = window_of("Quorvel");
    ASSERT_FALSE(window.empty()) << "no setup window";
    page(window, "1_welcome");
    key(window, "Return");
    page(window, "2_folder");
    key(window, "Return");
    // Installing, then the last page, with "Iniciar o Agente de Impressão agora" ticked: the
    // agent starts and opens its settings window.
    const auto deadline = std::chrono::steady_clock::now() + scaled(120s);
    while (!std::filesystem::exists(install_dir() / "uninstall.exe") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
    }
    page(window, "3_finish");
    key(window, "Return");
    EXPECT_EQ(setup.wait(scaled(30s)), 0) << setup.out() << setup.err();
    EXPECT_FALSE(window_of("^Configurações").empty()) << "the agent did not start";
    // Ended first, so that its windows do not cover the uninstaller's in the screenshot.
    EXPECT_EQ(wine({agent_window_exe().string(), "close"}).first, 0);
    wait_for_prefix();

    Process uninstall({"/usr/bin/wine", (install_dir() / "uninstall.exe").string()}, env);
    const std::string confirm = window_of("Quorvel");
    ASSERT_FALSE(confirm.empty()) << "no uninstaller window";
    page(confirm, "4_uninstall");
    key(confirm, "Escape");
}

}  // namespace
}  // namespace agent::test
