// The built printer_agent on a real X display (Xvfb, started here): a plain start shows the
// settings window, a second start raises it without a second window, and a save made through
// the window's own fields and button (driven with xdotool) reconnects the agent to the new
// server.
#include "config/config.h"
#include "orchestrator/single_instance.h"
#include "support/cups_scheduler.h"
#include "support/peer_server.h"
#include "support/port_holder.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "support/xdotool.h"
#include "system/loopback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <sstream>
#include <thread>

namespace agent::ui {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::scaled;

constexpr const char* TITLE = "^Configurações · Agente de Impressão$";

class SettingsWindowOnX : public ::testing::Test {
protected:
    // The agent's second start reaches the first through the activation port: another agent
    // on the port would get it instead.
    void SetUp() override { ASSERT_TRUE(test::wait_activation_port_free()); }

    test::XServer x;
    test::TempDir tmp;
    std::map<std::string, std::string> env{{"APPDATA", tmp.path().string()},
                                           {"HOME", tmp.path().string()},
                                           {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                           {"XDG_RUNTIME_DIR", tmp.path().string()},
                                           {"DISPLAY", x.display()},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"QT_QPA_PLATFORM", ""},
                                           {"QT_SCALE_FACTOR", "1"}};

    std::unique_ptr<Process> start_agent(std::vector<std::string> args = {}) {
        args.insert(args.begin(), PRINTER_AGENT_EXE);
        return std::make_unique<Process>(args, env);
    }

    test::Xdotool xdotool{x.display()};
};

TEST_F(SettingsWindowOnX, PlainStartShowsItSecondStartRaisesItAndASaveReconnects) {
    test::PeerServer first("ok");
    test::PeerServer second("ok");
    {
        test::ScopedEnv folder("APPDATA", tmp.path().c_str());
        test::save_server_settings(first.url(), "segredo",
                                   {{"printer_name", ""}, {"start_with_windows", false}});
    }
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(20s)))
        << agent->out() << agent->err();
    std::vector<std::string> found = xdotool.wait_windows(TITLE, 1, scaled(15s));
    ASSERT_EQ(found.size(), 1u) << agent->out() << agent->err();
    const std::string window = found[0];
    // This display has no system tray: one warning, and the agent runs on with its window.
    const std::string no_tray = "[WARNING] printer_agent: Área de notificação indisponível";
    const std::string out = agent->out();
    EXPECT_NE(out.find(no_tray), std::string::npos) << out;
    EXPECT_EQ(out.find(no_tray), out.rfind(no_tray)) << "said once";

    auto again = start_agent();
    EXPECT_EQ(again->wait(scaled(10s)), 0);
    std::this_thread::sleep_for(scaled(1500ms));
    EXPECT_EQ(xdotool.windows(TITLE), std::vector<std::string>{window}) << "a second window opened";

    // Through the window: the URL field is the next in the focus chain after "Ambiente".
    xdotool({"windowactivate", "--sync", window});
    xdotool({"windowfocus", "--sync", window});
    std::this_thread::sleep_for(scaled(500ms));
    xdotool({"key", "--clearmodifiers", "Tab", "ctrl+a"});
    xdotool({"type", "--delay", "5", second.url()});
    auto g = xdotool.geometry(window);
    ASSERT_EQ(g["WIDTH"], 490);
    // "Salvar": 82 x 34 at the right end of the footer, 16 pixels in and 12 above the bottom.
    const int save_x = g["X"] + 490 - 16 - 41;
    const int save_y = g["Y"] + g["HEIGHT"] - 12 - 17;
    xdotool.click(save_x, save_y);

    EXPECT_TRUE(second.wait_for(
        [](const auto& e) {
            return e["event"] == "message" &&
                   e["text"] == R"({"type": "auth", "token": "segredo"})";
        },
        scaled(20s)))
        << agent->out();
    EXPECT_TRUE(agent->wait_for_stdout("Configuração atualizada", scaled(5s))) << agent->out();
    {
        test::ScopedEnv folder("APPDATA", tmp.path().c_str());
        EXPECT_EQ(config::load_config()["server_url"], second.url());
    }
    EXPECT_EQ(agent->out().find("segredo"), std::string::npos) << "the token reached the log";

    agent->send_signal(SIGINT);
    EXPECT_EQ(agent->wait(scaled(10s)), 0) << agent->out() << agent->err();
}

// Ctrl+C while a test print started from the window follows its job on a printer that accepts
// the connection and never reads: the exit waits for that test print no longer than its grace,
// and a second Ctrl+C during the exit ends the process at once.
TEST_F(SettingsWindowOnX, ExitDuringTheWindowsTestPrintIsBounded) {
    const struct {
        int interrupts;
        int status;
    } rows[] = {{1, 0}, {2, 130}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.interrupts);
        test::TempDir folder;
        env["APPDATA"] = folder.path().string();
        test::CupsScheduler cups;
        auto stalled = system::listen_tcp("127.0.0.1", 0, 4);  // never accepts, never reads
        ASSERT_TRUE(stalled);
        cups.add_raw_queue("recibo",
                           "socket://127.0.0.1:" + std::to_string(system::local_port(*stalled)));
        {
            test::ScopedEnv settings_folder("APPDATA", folder.path().c_str());
            config::AgentConfig settings = config::DEFAULT_CONFIG();
            settings["printer_name"] = "recibo";
            settings["start_with_windows"] = false;
            config::save_config(settings);
        }
        env["CUPS_SERVER"] = cups.server();
        auto agent = start_agent();
        const std::vector<std::string> found = xdotool.wait_windows(TITLE, 1, scaled(15s));
        ASSERT_EQ(found.size(), 1u) << agent->out() << agent->err();
        auto g = xdotool.geometry(found[0]);
        // "Testar Impressão": 122 x 34, left of "Salvar" (82 wide, 16 in) with 6 between.
        const int button_x = g["X"] + 490 - 16 - 82 - 6 - 61;
        const int button_y = g["Y"] + g["HEIGHT"] - 12 - 17;
        xdotool.click(button_x, button_y);
        const auto queued = [&] { return !cups.run({"/usr/bin/lpstat", "-o", "recibo"}).empty(); };
        const auto deadline = std::chrono::steady_clock::now() + scaled(15s);
        while (!queued() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(queued()) << "the test print sent nothing: " << agent->out();

        for (int i = 0; i < row.interrupts; ++i) {
            agent->send_signal(SIGINT);
            std::this_thread::sleep_for(100ms);
        }
        // The job watch alone lasts 8 s: an exit that waited for the test print ends later.
        EXPECT_EQ(agent->wait(6s), row.status) << agent->out() << agent->err();
        orchestrator::SingleInstanceLock lock(folder.path() / "Quorvel" / "printer_agent.lock");
        EXPECT_TRUE(lock.acquire()) << "the lock outlived the agent";
    }
}

}  // namespace
}  // namespace agent::ui
