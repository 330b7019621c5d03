// The Windows program (build/windows/app/printer_agent.exe) end to end under Wine: a real X
// display (Xvfb), a throwaway Wine prefix, the Node peer, and a private CUPS scheduler whose
// raw queue prints to the printer emulator (Wine's printing reaches it through CUPS_SERVER).
// It is configured through its settings window with key and mouse events, as a person would,
// and prints the golden tickets of both layouts. Screenshots of the settings window, the logs
// window and Wine's tray go to build/windows/screenshots.
#include "orchestrator/banner.h"
#include "support/cups_scheduler.h"
#include "support/peer_server.h"
#include "support/printer_emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "support/xdotool.h"
#include "windows/raw_document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

namespace agent::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* SETTINGS_TITLE = "^Configurações · Agente de Impressão$";
constexpr const char* LOGS_TITLE = "^Logs";
constexpr const char* TOKEN = "segredo-do-wine";

std::filesystem::path app_dir() {
    const char* env = std::getenv("WINDOWS_APP_DIR");
    return env != nullptr && *env != '\0' ? env : WINDOWS_APP_DIR;
}

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    Process p(args, {});
    ASSERT_EQ(p.wait(scaled(30s)), 0) << p.err();
}

std::filesystem::path golden(const std::string& name) {
    return std::filesystem::path(TEST_DATA_DIR) / "escpos" / "golden" / name;
}

// A Windows path for a file of this machine (Wine's Z: drive).
std::string windows_path(const std::filesystem::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// What a terminal shows of Wine's console output: its control sequences taken out, but for the
// cursor's steps to the right over erased cells, which are blanks; its carriage returns too.
std::string console_text(const std::string& raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[end]))) {
                ++end;
            }
            if (end < raw.size() && raw[end] == 'C') {
                const std::string count = raw.substr(i + 2, end - i - 2);
                text.append(count.empty() ? 1 : std::stoul(count), ' ');
            }
            i = end;
        } else if (raw[i] != '\r') {
            text += raw[i];
        }
    }
    return text;
}

class WindowsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(exe())) << exe() << ": build the windows preset";
        cups.add_raw_queue("Recibo", printer.device_uri());
        env = {{"WINEPREFIX", prefix.path().string()},
               {"WINEDEBUG", "-all"},
               {"WINEDLLOVERRIDES", "mscoree,mshtml="},
               {"DISPLAY", x.display()},
               {"WAYLAND_DISPLAY", ""},
               {"CUPS_SERVER", cups.server()}};
        // The prefix is made once, before the program's first start.
        Process boot({"/usr/bin/wine", "wineboot", "-i"}, env);
        ASSERT_TRUE(boot.wait(scaled(120s)).has_value()) << "wineboot did not end";
        std::filesystem::create_directories(shots());
    }
    void TearDown() override {
        Process stop({"/usr/bin/wineserver", "-k"}, env);
        stop.wait(30s);
    }

    static std::filesystem::path exe() { return app_dir() / "printer_agent.exe"; }
    static std::filesystem::path shots() { return app_dir().parent_path() / "screenshots"; }

    std::unique_ptr<Process> start_agent(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"/usr/bin/wine", exe().string()});
        return std::make_unique<Process>(args, env);
    }

    std::string run(std::vector<std::string> argv, bool x_only = false) {
        Process p(argv,
                  x_only ? std::map<std::string, std::string>{{"DISPLAY", x.display()}} : env);
        p.wait(scaled(20s));
        return p.out();
    }
    // A top-level window of Wine's tray process without a title and bigger than a point (the
    // tray's hidden helper windows are 1x1): a balloon, when the mouse is away from the tray.
    std::string balloon() {
        static const std::regex row(
            R"(^\s*(0x[0-9a-f]+) \(has no name\): \("explorer\.exe" "explorer\.exe"\)\s+(\d+)x(\d+)\+)");
        std::istringstream lines(run({"/usr/bin/xwininfo", "-root", "-children"}, true));
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, row) && std::stoi(m[2]) > 1 && std::stoi(m[3]) > 1) {
                return std::to_string(std::stoul(m[1], nullptr, 16));
            }
        }
        return {};
    }
    // Waits until a balloon is shown (`shown`) or none is; the balloon's window, if any.
    std::string wait_balloon(bool shown, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string found = balloon();
        while (found.empty() == shown && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            found = balloon();
        }
        return found;
    }
    void screenshot(const std::string& window, const std::string& name) {
        const std::string file = (shots() / name).string();
        std::filesystem::remove(file);
        run({X_SCREENSHOT, file, window}, true);
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }

    // The X windows of every program under Wine, one line each: id, title, (program).
    std::string x_windows() { return run({"/usr/bin/xwininfo", "-root", "-tree"}, true); }
    static std::filesystem::path helper(const std::string& name) {
        return app_dir().parent_path() / "tests" / "windows" / name;
    }

    // Runs `command` (a shell command line) in a terminal, as a person types it in a console:
    // Wine's console then shows its text there, drawn with cursor and erase sequences. The shell
    // that `script` starts ($SHELL, /bin/sh when unset) is replaced by the command: dash would
    // otherwise stay between the terminal and Wine, die of the Ctrl+C's SIGINT and report 130
    // whatever the program did.
    std::unique_ptr<Process> in_terminal(const std::string& command) {
        return std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/script", "-qec", "exec " + command, "/dev/null"},
            env, true);
    }
    // Reads the terminal until its text, once drawn, holds `needle`.
    static bool wait_for_console(Process& terminal, const std::string& needle,
                                 std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (console_text(terminal.out()).find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || !terminal.poll_output(100ms)) {
                return console_text(terminal.out()).find(needle) != std::string::npos;
            }
        }
        return true;
    }

    // The settings file in the prefix's roaming application data.
    std::filesystem::path settings_file() {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 prefix.path() / "drive_c" / "users",
                 std::filesystem::directory_options::skip_permission_denied)) {
            if (entry.path().filename() == "printer_config.json" &&
                entry.path().parent_path().filename() == "Quorvel") {
                return entry.path();
            }
        }
        return {};
    }
    void set_receipt_model(const std::string& model) {
        const auto file = settings_file();
        nlohmann::ordered_json settings = nlohmann::ordered_json::parse(read_file(file));
        settings["receipt_model"] = model;
        std::ofstream(file, std::ios::binary) << settings.dump(2);
    }

    test::XServer x;
    Xdotool xdotool{x.display(), 20s};
    TempDir prefix;
    CupsScheduler cups;
    PrinterEmulator printer;
    std::map<std::string, std::string> env;
};

TEST_F(WindowsProgram, ConfiguredThroughItsWindowItConnectsPrintsBothLayoutsAndEnds) {
    PeerServer peer("ok");
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_stdout("Pressione Ctrl+C para encerrar.", scaled(60s)))
        << agent->out() << agent->err();
    // The banner first (the console's line ends are the system's).
    std::string banner(orchestrator::BANNER);
    std::string out = agent->out();
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;

    // A plain start opens the settings window; a second start hands over and ends.
    std::vector<std::string> found = xdotool.wait_windows(SETTINGS_TITLE, 1, scaled(30s));
    ASSERT_EQ(found.size(), 1u) << agent->out();
    const std::string window = found[0];
    auto again = start_agent();
    EXPECT_EQ(again->wait(scaled(30s)), 0) << again->out() << again->err();
    std::this_thread::sleep_for(scaled(1500ms));
    EXPECT_EQ(xdotool.windows(SETTINGS_TITLE), std::vector<std::string>{window})
        << "a second window";

    // As a person: "Ambiente" gets "Personalizado" (its last entry), then the URL and the
    // token in the fields that follow it, then "Salvar".
    xdotool({"windowactivate", "--sync", window});
    xdotool({"windowfocus", "--sync", window});
    std::this_thread::sleep_for(scaled(1s));
    screenshot(window, "settings_window.png");
    xdotool({"key", "--clearmodifiers", "End", "Tab", "ctrl+a"});
    xdotool({"type", "--delay", "5", peer.url()});
    xdotool({"key", "--clearmodifiers", "Tab", "ctrl+a"});
    xdotool({"type", "--delay", "5", TOKEN});
    const auto g = xdotool.geometry(window);
    // "Salvar": 82 x 34 at the right end of the footer, 16 pixels in and 12 above the bottom.
    xdotool.click(g.at("X") + g.at("WIDTH") - 16 - 41, g.at("Y") + g.at("HEIGHT") - 12 - 17);

    ASSERT_TRUE(peer.wait_for(
        [](const auto& e) {
            return e["event"] == "message" &&
                   e["text"] == std::string(R"({"type": "auth", "token": ")") + TOKEN + "\"}";
        },
        scaled(30s)))
        << agent->out();
    ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(15s))) << agent->out();
    // The save's confirmation, a message box over the window.
    std::this_thread::sleep_for(scaled(1s));
    screenshot(window, "settings_window_saved.png");
    xdotool({"key", "--clearmodifiers", "Return"});
    std::this_thread::sleep_for(scaled(1s));
    screenshot(window, "settings_window_connected.png");

    // The token is kept protected by DPAPI, never in the clear.
    const std::string settings = read_file(settings_file());
    EXPECT_EQ(settings.find(TOKEN), std::string::npos) << settings;
    EXPECT_NE(nlohmann::json::parse(settings).value("auth_token_encrypted", ""), "") << settings;
    EXPECT_EQ(agent->out().find(TOKEN), std::string::npos) << "the token reached the log";

    peer.command({{"send", R"({"type": "ping"})"}});
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) { return e["event"] == "message" && e["text"] == R"({"type": "pong"})"; },
        scaled(10s)));

    // One golden ticket in each layout: the printer receives the Linux build's bytes.
    int id = 20;
    std::size_t printed = 0;
    for (const auto& [model, name] : std::vector<std::pair<std::string, std::string>>{
             {"default", "default_test_ticket"}, {"thermal_classic", "classic_test_ticket"}}) {
        SCOPED_TRACE(model);
        set_receipt_model(model);
        ++id;
        peer.command(
            {{"send",
              nlohmann::json{{"type", "print"},
                             {"id", id},
                             {"data", nlohmann::json::parse(read_file(golden(name + ".json")))}}
                  .dump()}});
        const std::string result =
            R"({"type": "print_result", "id": )" + std::to_string(id) +
            R"(, "status": "success", "message": "Ticket impresso com sucesso"})";
        EXPECT_TRUE(peer.wait_for(
            [&](const auto& e) { return e["event"] == "message" && e["text"] == result; },
            scaled(60s)))
            << agent->out();
        ++printed;
        ASSERT_TRUE(printer.wait_for(printed, scaled(30s))) << cups.error_log();
        EXPECT_EQ(printer.received().at(printed - 1), read_file(golden(name + ".bin")));
    }

    // "Iniciar com o Windows automaticamente" (on by default): the Run key holds the quoted path.
    const std::string run_key = run(
        {"/usr/bin/wine", "reg", "query", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)"});
    EXPECT_NE(run_key.find("\"Z:"), std::string::npos) << run_key;
    EXPECT_NE(run_key.find("printer_agent.exe\""), std::string::npos) << run_key;

    // The icon in Wine's tray; the logs window from the settings window's footer.
    const std::vector<std::string> tray =
        xdotool.wait_windows("^Wine System Tray$", 1, scaled(10s));
    ASSERT_EQ(tray.size(), 1u);
    screenshot(tray[0], "tray.png");
    // "Exibir Logs": the first button at the left end of the footer.
    xdotool.click(g.at("X") + 16 + 50, g.at("Y") + g.at("HEIGHT") - 12 - 17);
    const std::vector<std::string> logs = xdotool.wait_windows(LOGS_TITLE, 1, scaled(15s));
    ASSERT_EQ(logs.size(), 1u) << agent->out();
    std::this_thread::sleep_for(scaled(1s));
    screenshot(logs[0], "logs_window.png");
    // Qt's own texts in Portuguese: the translation beside the program was found (no warning
    // naming it), and the log view's context menu reads "Copiar", "Selecionar tudo"
    // (logs_context_menu.png).
    EXPECT_EQ(agent->out().find("qtbase_pt_BR.qm"), std::string::npos) << agent->out();
    const auto lg = xdotool.geometry(logs[0]);
    xdotool.click(lg.at("X") + lg.at("WIDTH") / 2, lg.at("Y") + lg.at("HEIGHT") / 2, "3");
    std::this_thread::sleep_for(scaled(1s));
    screenshot("", "logs_context_menu.png");
    xdotool({"key", "--clearmodifiers", "Escape"});
    // "Limpar" (left of "Atualizar" and "Copiar Logs" at the footer's right end) asks first, with
    // "Sim" and "Não" (logs_clear_question.png); Escape answers "Não".
    xdotool.click(lg.at("X") + lg.at("WIDTH") - 269, lg.at("Y") + lg.at("HEIGHT") - 29);
    const std::vector<std::string> question = xdotool.wait_windows("^Limpar Logs$", 1, scaled(15s));
    ASSERT_EQ(question.size(), 1u);
    std::this_thread::sleep_for(scaled(1s));
    screenshot(question[0], "logs_clear_question.png");
    xdotool({"key", "--clearmodifiers", "Escape"});

    // A print system that takes connections and never answers (the scheduler stopped): the
    // job still ends with its failure, pings are answered after it, and the program ends on
    // "Sair" below while spooler calls are still waiting for an answer.
    cups.stop_answering();
    ++id;
    peer.command({{"send", nlohmann::json{{"type", "print"},
                                          {"id", id},
                                          {"data", nlohmann::json::parse(read_file(
                                                       golden("classic_test_ticket.json")))}}
                               .dump()}});
    const std::string failed =
        R"({"type": "print_result", "id": )" + std::to_string(id) +
        R"(, "status": "error", "message": "Falha ao enviar para impressora"})";
    EXPECT_TRUE(peer.wait_for(
        [&](const auto& e) { return e["event"] == "message" && e["text"] == failed; }, scaled(60s)))
        << agent->out();
    // The tray's failure notification: Wine's tray (explorer.exe) draws it as a window of its
    // own without a title, beside the icon.
    const std::string shown = wait_balloon(true, scaled(15s));
    EXPECT_FALSE(shown.empty()) << run({"/usr/bin/xwininfo", "-root", "-tree"}, true);
    if (!shown.empty()) {
        screenshot(shown, "failure_notification.png");
        // A click closes it: it covers part of the tray, whose menu comes next.
        const auto b = xdotool.geometry(shown);
        xdotool.click(b.at("X") + b.at("WIDTH") / 2, b.at("Y") + b.at("HEIGHT") / 2);
        EXPECT_EQ(wait_balloon(false, scaled(10s)), "");
    }
    const auto is_pong = [](const nlohmann::json& e) {
        return e["event"] == "message" && e["text"] == R"({"type": "pong"})";
    };
    const auto all = peer.events();
    const std::ptrdiff_t before = std::count_if(all.begin(), all.end(), is_pong);
    peer.command({{"send", R"({"type": "ping"})"}});
    // The events are looked at once each, in order: the match counts the pongs it has seen.
    std::ptrdiff_t seen = 0;
    EXPECT_TRUE(
        peer.wait_for([&](const auto& e) { return is_pong(e) && ++seen > before; }, scaled(10s)))
        << agent->out();

    // "Sair" from the tray icon's menu (its last entry) ends the program.
    // On a busy machine Wine sometimes takes the right click for a hover and shows the tool tip
    // instead of the menu: the keys then reach nothing, and the click is made again.
    const auto t = xdotool.geometry(tray[0]);
    std::optional<int> status;
    for (int attempt = 0; attempt < 3 && !status; ++attempt) {
        xdotool.click(t.at("X") + 8, t.at("Y") + t.at("HEIGHT") / 2, "3");
        std::this_thread::sleep_for(scaled(1s));
        if (attempt == 0) {
            screenshot("", "tray_menu.png");
        }
        xdotool({"key", "--clearmodifiers", "Up", "Return"});
        status = agent->wait(scaled(10s));
        if (!status) {
            xdotool({"key", "--clearmodifiers", "Escape"});
        }
    }
    EXPECT_EQ(status, 0) << agent->out() << agent->err();
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "close"; }, scaled(5s)));

    // A new start reads the printers while Wine's printing loads: the scheduler answers again.
    cups.answer_again();

    // wss with an authority of the tests' own, which only the prefix's ROOT store trusts: added
    // there by trust_root.exe, as a person imports a company's authority.
    TempDir tls;
    const auto pem = [&](const std::string& name) { return (tls.path() / name).string(); };
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", pem("ca.key"), "-out", pem("ca.pem"), "-days", "2", "-subj",
             "/CN=Quorvel Wine Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign"});
    openssl({"x509", "-in", pem("ca.pem"), "-outform", "der", "-out", pem("ca.der")});
    write_file(pem("peer.ext"), "subjectAltName=IP:127.0.0.1\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", pem("peer.key"), "-out", pem("peer.csr"), "-subj", "/CN=peer"});
    openssl({"x509", "-req", "-in", pem("peer.csr"), "-CA", pem("ca.pem"), "-CAkey", pem("ca.key"),
             "-CAcreateserial", "-out", pem("peer.pem"), "-days", "2", "-extfile",
             pem("peer.ext")});
    {
        Process trust({"/usr/bin/wine",
                       (app_dir().parent_path() / "tests" / "windows" / "trust_root.exe").string(),
                       "Z:" + pem("ca.der")},
                      env);
        ASSERT_EQ(trust.wait(scaled(30s)), 0) << trust.out() << trust.err();
    }
    PeerServer secure("ok", {"--tls", pem("peer.pem"), pem("peer.key")});
    {
        const auto file = settings_file();
        nlohmann::ordered_json secure_settings = nlohmann::ordered_json::parse(read_file(file));
        secure_settings["environment"] = "custom";
        secure_settings["server_url"] = secure.url("wss");
        std::ofstream(file, std::ios::binary) << secure_settings.dump(2);
    }

    // Ctrl+C typed in the console the program runs in: started in a terminal through the
    // console companion, whose console (Wine's conhost) turns the key into the console event.
    // (Wine turns a SIGINT into that event only for a console program.) The log file has the
    // lines as written: the console shows accented letters as Wine's console draws them.
    const std::filesystem::path log = settings_file().parent_path() / "printer_agent.log";
    auto quiet = in_terminal("wine '" + windows_path(app_dir() / "printer_agent-cli.exe") +
                             "' --background");
    ASSERT_TRUE(wait_for_console(*quiet, "printer_agent: Status: connected", scaled(60s)))
        << console_text(quiet->out());
    EXPECT_NE(read_file(log).find("Conectado e autenticado em wss://"), std::string::npos)
        << read_file(log);
    secure.command({{"send", R"({"type": "ping"})"}});
    EXPECT_TRUE(secure.wait_for([&](const auto& e) { return is_pong(e); }, scaled(10s)))
        << console_text(quiet->out());
    quiet->write_stdin("\x03");
    EXPECT_EQ(quiet->wait(scaled(20s)), 0) << console_text(quiet->out());
    EXPECT_NE(read_file(log).find("Interrompido pelo usuário (Ctrl+C)"), std::string::npos)
        << read_file(log);
}

// An administrator provisions the machine (as the setup programs do, through the agent's hidden
// --provision): a user who never opened the window connects at the first start with the machine's
// token, kept with the machine's DPAPI, and the machine's server and printer. The token comes from
// a file of one line (TOKEN_FILE), kept off every command line; a double quote in it is part of
// the token.
TEST_F(WindowsProgram, ProvisionedForTheMachineItConnectsForAUserWhoNeverOpenedItsWindow) {
    PeerServer peer("ok");
    const std::string machine_token = "maquina-\"7f3e\";x";
    TempDir share;
    write_file(share.path() / "token.txt", "\xEF\xBB\xBF" + machine_token + "\r\n");
    const std::filesystem::path machine = prefix.path() / "drive_c" / "ProgramData" / "Quorvel";
    const auto provision = [&](const std::map<std::string, std::string>& values) {
        std::map<std::string, std::string> with = env;
        for (const auto& [name, value] : values) {
            with["QUORVEL_PROVISION_" + name] = value;
        }
        auto p = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/wine", exe().string(), "--provision"}, with);
        p->wait(scaled(60s));
        return p;
    };
    auto done = provision({{"ENVIRONMENT", "custom"},
                           {"SERVER_URL", peer.url()},
                           {"PRINTER_NAME", "Recibo"},
                           {"START_WITH_WINDOWS", "0"},
                           {"TOKEN_FILE", windows_path(share.path() / "token.txt")}});
    ASSERT_EQ(done->wait(0ms), 0) << done->out() << done->err();
    const std::string defaults = read_file(machine / "printer_defaults.json");
    EXPECT_EQ(nlohmann::json::parse(defaults)["server_url"], peer.url()) << defaults;
    EXPECT_EQ(nlohmann::json::parse(defaults)["start_with_windows"], false) << defaults;
    const std::string stored = read_file(machine / "printer_token.dat");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(machine_token), std::string::npos) << "the token in the clear";

    // A bad value changes nothing and says what is wrong.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"ENVIRONMENT", "marte"},
                                                          {"SERVER_URL", "http://x/ws"},
                                                          {"RECEIPT_MODEL", "matricial"},
                                                          {"AUTO_CONNECT", "talvez"}}) {
        auto refused = provision({{name, value}, {"PRINTER_NAME", "Outra"}, {"TOKEN", "novo"}});
        EXPECT_EQ(refused->wait(0ms), 2) << name;
        EXPECT_NE(refused->err().find(name + "=" + value), std::string::npos) << refused->err();
        EXPECT_EQ(read_file(machine / "printer_defaults.json"), defaults) << name;
        EXPECT_EQ(read_file(machine / "printer_token.dat"), stored) << name;
    }
    // A token file that is not one line of a token: refused, naming the file, never its text.
    write_file(share.path() / "two.txt", "primeira\r\nsegunda\r\n");
    write_file(share.path() / "empty.txt", " \r\n");
    for (const auto& [file, with_token, reason] :
         std::vector<std::tuple<std::string, bool, std::string>>{
             {"two.txt", false, "uma linha só"},
             {"empty.txt", false, "está vazio"},
             {"missing.txt", false, "não foi encontrado"},
             {"token.txt", true, "TOKEN e TOKEN_FILE"}}) {
        std::map<std::string, std::string> values{
            {"PRINTER_NAME", "Outra"}, {"TOKEN_FILE", windows_path(share.path() / file)}};
        if (with_token) {
            values["TOKEN"] = "novo";
        }
        auto refused = provision(values);
        EXPECT_EQ(refused->wait(0ms), 2) << file;
        EXPECT_NE(refused->err().find(reason), std::string::npos) << refused->err();
        EXPECT_EQ(refused->err().find("primeira"), std::string::npos) << refused->err();
        EXPECT_EQ(read_file(machine / "printer_defaults.json"), defaults) << file;
        EXPECT_EQ(read_file(machine / "printer_token.dat"), stored) << file;
    }

    auto agent = start_agent({"--background"});
    ASSERT_TRUE(peer.wait_for(
        [&](const auto& e) {
            return e["event"] == "message" &&
                   e["text"] ==
                       R"({"type": "auth", "token": )" + nlohmann::json(machine_token).dump() + "}";
        },
        scaled(60s)))
        << agent->out() << agent->err();
    ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(15s))) << agent->out();
    EXPECT_EQ(agent->out().find(machine_token), std::string::npos) << "the token reached the log";
    EXPECT_TRUE(settings_file().empty()) << "the user's own file was written";
}

// At sign-in Windows starts the Run key's command ("...\printer_agent.exe" --background, as the
// agent registers it) from Explorer, which has no console: a console program would get a console
// window of its own beside the tray icon, and closing it would end the agent.
TEST_F(WindowsProgram, StartedAsTheRunKeyStartsItOpensNoConsoleWindow) {
    Process add(
        {"/usr/bin/wine", "reg", "add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
         "/v", "QuorvelPrinterAgent", "/d", "\"" + windows_path(exe()) + "\" --background", "/f"},
        env);
    ASSERT_EQ(add.wait(scaled(30s)), 0) << add.out() << add.err();
    Process start({"/usr/bin/wine", helper("run_key_start.exe").string()}, env);
    ASSERT_EQ(start.wait(scaled(30s)), 0) << start.out() << start.err();

    // The agent runs once its tray icon's window is there.
    const auto deadline = std::chrono::steady_clock::now() + scaled(60s);
    std::string windows = x_windows();
    while (windows.find(R"("QTrayIconMessageWindow": ("printer_agent.exe")") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        windows = x_windows();
    }
    ASSERT_NE(windows.find(R"(("printer_agent.exe")"), std::string::npos) << windows;
    std::this_thread::sleep_for(scaled(2s));
    windows = x_windows();
    // Wine's console windows belong to its conhost.exe.
    EXPECT_EQ(windows.find(R"(("conhost.exe")"), std::string::npos) << windows;
    screenshot("", "run_key_start.png");
}

// Started from a console (cmd, or the console companion printer_agent-cli.exe) the agent writes
// its banner and log lines there, and ends in order on WM_CLOSE and on Ctrl+C typed in it.
TEST_F(WindowsProgram, StartedFromAConsoleItWritesThereAndEndsInOrder) {
    const std::filesystem::path cli = app_dir() / "printer_agent-cli.exe";
    struct Case {
        std::string name, command;
        bool ctrl_c;
    };
    for (const Case& c : std::vector<Case>{
             {"cmd, ended by WM_CLOSE", "wine cmd /c '" + windows_path(exe()) + "' --background",
              false},
             {"companion, ended by Ctrl+C", "wine '" + windows_path(cli) + "' --background", true},
         }) {
        SCOPED_TRACE(c.name);
        auto terminal = in_terminal(c.command);
        ASSERT_TRUE(wait_for_console(*terminal, "  Pressione Ctrl+C para encerrar.", scaled(60s)))
            << console_text(terminal->out());
        const std::string text = console_text(terminal->out());
        // The accented letters as the console shows them: one character each.
        EXPECT_NE(text.find("=============================================\n"
                            "  Quorvel - Agente de Impressão v2\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("  sistema (área de notificação, perto do relógio).\n"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(wait_for_console(*terminal, "[INFO] printer_agent: ", scaled(15s))) << text;
        if (c.ctrl_c) {
            terminal->write_stdin("\x03");
        } else {
            Process close({"/usr/bin/wine", helper("agent_window.exe").string(), "close"}, env);
            EXPECT_EQ(close.wait(scaled(30s)), 0) << close.out() << close.err();
        }
        EXPECT_EQ(terminal->wait(scaled(30s)), 0) << console_text(terminal->out());
        const std::string end = console_text(terminal->out());
        EXPECT_NE(end.find("printer_agent: Encerrando agente..."), std::string::npos) << end;
        if (c.ctrl_c) {
            EXPECT_NE(end.find("printer_agent: Interrompido pelo usuário (Ctrl+C)"),
                      std::string::npos)
                << end;
        }
    }
}

// --diagnose from a batch file in a console, to the console or redirected to a file: the report
// lands there and the status reaches %ERRORLEVEL% (1: no settings, so checks fail). cmd waits for
// a GUI program only in a batch file; the companion is waited for anywhere.
TEST_F(WindowsProgram, DiagnoseReportAndStatusReachTheConsoleThatStartedIt) {
    TempDir work;
    const std::filesystem::path cli = app_dir() / "printer_agent-cli.exe";
    struct Case {
        std::string name;
        std::filesystem::path program;
        bool redirected;
    };
    for (const Case& c : std::vector<Case>{{"agent", exe(), false},
                                           {"companion", cli, false},
                                           {"agent > file", exe(), true},
                                           {"companion > file", cli, true}}) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path report = work.path() / "report.txt";
        std::filesystem::remove(report);
        const std::filesystem::path batch = work.path() / "diagnose.bat";
        write_file(batch, "@echo off\r\n\"" + windows_path(c.program) + "\" --diagnose" +
                              (c.redirected ? " > \"" + windows_path(report) + "\"" : "") +
                              "\r\necho status=%ERRORLEVEL%\r\n");
        std::string text;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            auto terminal = in_terminal("wine cmd /c '" + windows_path(batch) + "'");
            EXPECT_TRUE(terminal->wait(scaled(120s)).has_value());
            text = console_text(terminal->out());
            // 0xC0000142: the process never started (a DLL's initialisation failed before any of
            // the program's code ran). Wine did that once on a loaded machine; a fault in the
            // program's own start would show in both attempts.
            if (text.find("status=-1073741502\n") == std::string::npos) {
                break;
            }
            std::cout << c.name << ": the program did not start (0xC0000142), attempt " << attempt
                      << std::endl;
        }
        EXPECT_NE(text.find("status=1\n"), std::string::npos) << text;
        const std::string file = std::filesystem::exists(report) ? read_file(report) : "";
        const std::string& holder = c.redirected ? file : text;
        EXPECT_NE(holder.find("Resultado: h"), std::string::npos) << holder;
        EXPECT_NE(holder.find("FALHA    Arquivo de configura"), std::string::npos) << holder;
        EXPECT_EQ((c.redirected ? text : file).find("Resultado: h"), std::string::npos);
    }
}

// The tests of the program's own libraries that only Windows can show (windows_program_tests.exe,
// beside the program's DLLs), under Wine with a throwaway prefix and no display.
TEST(WindowsProgramLibraries, PassUnderWine) {
    const std::filesystem::path exe =
        app_dir().parent_path() / "tests" / "windows" / "windows_program_tests.exe";
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe << ": build the windows preset";
    TempDir prefix;
    const std::map<std::string, std::string> env{{"WINEPREFIX", prefix.path().string()},
                                                 {"WINEDEBUG", "-all"},
                                                 {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                                                 {"WINEPATH", "Z:" + app_dir().string()},
                                                 {"DISPLAY", ""},
                                                 {"WAYLAND_DISPLAY", ""}};
    std::optional<int> status;
    std::string out;
    {
        Process wine({"/usr/bin/wine", exe.string()}, env);
        status = wine.wait(scaled(120s));
        out = wine.out() + wine.err();
    }
    Process stop({"/usr/bin/wineserver", "-k"}, env);
    stop.wait(30s);
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(*status, 0) << out;
}

// A purge while the scheduler is stopped, then continued (windows_program_tests.exe, filtered to
// that test): this side stops and continues the scheduler when the Windows side asks for it
// through files in a shared folder, and checks what the scheduler and the printer end with.
TEST(WindowsProgramLibraries, PurgeWithTheSchedulerStoppedLeavesTheQueueRunning) {
    const std::filesystem::path exe =
        app_dir().parent_path() / "tests" / "windows" / "windows_program_tests.exe";
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe << ": build the windows preset";
    CupsScheduler cups;
    PrinterEmulator printer;
    cups.add_raw_queue("Recibo_Parado", printer.device_uri());
    TempDir prefix;
    TempDir handshake;
    const std::map<std::string, std::string> env{
        {"WINEPREFIX", prefix.path().string()},
        {"WINEDEBUG", "-all"},
        {"WINEDLLOVERRIDES", "mscoree,mshtml="},
        {"WINEPATH", "Z:" + app_dir().string()},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"CUPS_SERVER", cups.server()},
        {wintest::STOPPED_PURGE_PRINTER_ENV, "Recibo_Parado"},
        {wintest::STOPPED_PURGE_HANDSHAKE_ENV, handshake.path().string()}};

    std::atomic<bool> done{false};
    std::thread host([&] {
        const auto answer = [&](const char* request, const char* reply, auto act) {
            while (!done && !std::filesystem::exists(handshake.path() / request)) {
                std::this_thread::sleep_for(50ms);
            }
            if (!done) {
                act();
                std::ofstream(handshake.path() / reply) << "1";
            }
        };
        answer("stop", "stopped", [&] { cups.stop_answering(); });
        answer("continue", "continued", [&] { cups.answer_again(); });
    });
    std::optional<int> status;
    std::string out;
    {
        Process wine(
            {"/usr/bin/wine", exe.string(), "--gtest_filter=PurgeWithTheSchedulerStopped.*"}, env);
        status = wine.wait(scaled(240s));
        out = wine.out() + wine.err();
    }
    done = true;
    host.join();
    cups.answer_again();  // whatever the Windows side got to
    Process stop({"/usr/bin/wineserver", "-k"}, env);
    stop.wait(30s);

    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(*status, 0) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    // The document ended during the stop and the one printed after it, each once.
    ASSERT_TRUE(printer.wait_for(2, scaled(30s))) << cups.error_log();
    std::vector<std::string> received = printer.received();
    std::sort(received.begin(), received.end());
    std::vector<std::string> expected{wintest::raw_document(),
                                      "\x1b@ticket escrito durante a parada\n"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
    const std::string state = cups.run({"/usr/bin/lpstat", "-p", "Recibo_Parado"});
    EXPECT_EQ(state.find("disabled"), std::string::npos) << state;
    EXPECT_EQ(cups.run({"/usr/bin/lpstat", "-o", "Recibo_Parado"}), "");
}

}  // namespace
}  // namespace agent::test
