// The orchestrator, headless: fake GUI loop, tray and settings window, the scripted spooler,
// and the Node peer as the server.
#include "orchestrator/agent.h"

#include "channel/websocket_client.h"
#include "printing/printer_service.h"
#include "support/agent_fakes.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/peer_server.h"
#include "support/settings.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"
#include "system/loopback.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace agent::orchestrator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::scaled;

// Runs a real PrinterAgent on its own thread against fakes for the tray, GUI, settings window and
// spooler, with a local server at the other end. A typical test writes settings, starts the agent,
// waits for log lines or recorded calls, acts through the agent's callbacks from the test thread,
// and checks what the fakes saw. The fixture's members are captured by the service lambdas, so the
// agent must be joined and destroyed before them; the destructor sees to that. Progress is
// observed by polling with deadlines, because several threads act at once.
class Agent : public ::testing::Test {
protected:
    test::TempDir tmp;
    // Declared after tmp, so the directory exists when the variable is set and is still there when
    // the variable is restored. Settings written by the tests land under it.
    test::ScopedEnv appdata{"APPDATA", tmp.path().c_str()};
    std::shared_ptr<test::VirtualClock> clock = std::make_shared<test::VirtualClock>();
    std::shared_ptr<test::FakeSpooler> spooler = std::make_shared<test::FakeSpooler>(clock);
    std::shared_ptr<printing::PrinterService> service = std::make_shared<printing::PrinterService>(
        spooler, clock, [] { return std::string("default"); });
    std::shared_ptr<test::FakeConfigWindow> window = std::make_shared<test::FakeConfigWindow>();
    // Borrowed pointer: make_tray gives the ownership to the agent, so it must not be followed
    // once the agent is gone. It is atomic because the test thread polls it while the agent
    // starts.
    std::atomic<test::FakeTray*> tray{nullptr};
    // Read through lambdas each time the agent asks, so a test can change this and packaged after
    // services() has been called.
    bool registered = false;
    bool packaged = false;
    std::vector<bool> startup_calls;
    test::LogCapture logs;
    std::unique_ptr<PrinterAgent> agent;
    std::thread runner;

    void write_settings(const std::string& url, const std::string& token,
                        const std::string& printer = "Recibo", bool auto_connect = true) {
        test::save_server_settings(url, token,
                                   {{"printer_name", printer}, {"auto_connect", auto_connect}});
    }

    // Copies the shared pointers held at the moment of the call: a test that replaces service or
    // window must do so before calling this or start(). The lambdas capture the fixture itself and
    // see later changes.
    AgentServices services() {
        AgentServices s;
        s.printer = service;
        s.make_tray = [this](TrayCallbacks callbacks) -> std::unique_ptr<TrayPort> {
            auto t = std::make_unique<test::FakeTray>(std::move(callbacks));
            tray = t.get();
            return t;
        };
        s.make_gui = [] { return std::make_unique<test::FakeGui>(); };
        s.config_window = window;
        s.startup_is_enabled = [this] { return registered; };
        s.startup_set_enabled = [this](bool on) {
            startup_calls.push_back(on);
            return base::Outcome::success(on ? "Inicialização automática habilitada."
                                             : "Inicialização automática desabilitada.");
        };
        s.packaged = [this] { return packaged; };
        // Port 0 lets the system choose a free one, so parallel runs don't collide;
        // activation_port() gives the real number.
        s.activation_port = 0;
        s.monitor_interval = 100ms;
        s.print_banner = [] {};
        s.configure_client = [](channel::PrinterWebSocketClient& client) {
            // Ignores the requested number of seconds and waits 50 ms of real time, so that tests
            // which reconnect don't sit through the full backoff. The timer uses the coroutine's
            // own executor and doesn't block its thread.
            client.set_backoff_wait([](std::chrono::seconds) -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
                co_await t.async_wait(asio::use_awaitable);
            });
        };
        return s;
    }

    // Builds the agent on the test thread, so agent is set when this returns, while run() may not
    // have got anywhere yet. open_config is captured by value because the parameter is gone before
    // the thread ends.
    void start(bool open_config = false) {
        agent = std::make_unique<PrinterAgent>(services());
        runner = std::thread([this, open_config] { agent->run(open_config); });
    }

    // The order matters: run() must have returned before the agent is destroyed under it.
    // Resetting the pointer makes a second call do nothing, so tests may call this early and the
    // destructor may call it again. A test that joins runner itself must also reset agent, or the
    // second join would throw.
    void finish() {
        if (agent) {
            agent->_request_exit();
            runner.join();
            agent.reset();
        }
    }

    // Ends the agent even when an ASSERT has left the test early; a runner still joinable at its
    // destruction would terminate the process.
    ~Agent() override { finish(); }

    // Agent calls made from the test thread stand in for the tray thread's: wait until it runs.
    void wait_tray() {
        while (tray.load() == nullptr) {
            std::this_thread::sleep_for(5ms);
        }
        tray.load()->wait_started();
    }

    // Waits until the needle has been logged at least count times since the capture began, not
    // since this call. After one connection, waiting for "Status: connected" returns at once with
    // count 1, but with count 2 it waits for the reconnection. "Status: disconnected" doesn't
    // match that needle.
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout,
                  std::size_t count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (logs.count(needle) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The settings window's test-print callback, once the window has opened.
    std::function<base::Outcome(std::string)> window_test_print() {
        // On timeout the loop just ends and whatever callback is stored is returned, possibly an
        // empty one, so the caller has to test it before use.
        const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
        while (window->show_count() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(window->mutex_);
        return window->on_test_print;
    }

    // Returns the recorded calls that start with the prefix, in order. The result is empty while
    // no tray has been made, so it can be polled from the beginning.
    std::vector<std::string> tray_calls(const std::string& prefix) {
        std::vector<std::string> out;
        if (auto* t = tray.load()) {
            for (const auto& c : t->calls()) {
                if (c.rfind(prefix, 0) == 0) {
                    out.push_back(c);
                }
            }
        }
        return out;
    }
};

TEST_F(Agent, ConnectsAndReportsEachStatus) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo");
    start();
    ASSERT_TRUE(wait_log("INFO printer_agent: Status: connected", scaled(10s))) << logs.joined();
    EXPECT_EQ(logs.count("INFO printer_agent: Status: connecting"), 1u);
    EXPECT_EQ(tray_calls("status"),
              (std::vector<std::string>{"status connecting", "status connected"}));
    EXPECT_EQ(agent->status(), "connected");
    // Compared as text, so the order of the keys and the spacing are part of what is checked.
    EXPECT_EQ(peer.messages(1).at(0), R"({"type": "auth", "token": "segredo"})");
    // The printer monitor of the client reports the printer's readiness.
    spooler->printer("Recibo");
    EXPECT_TRUE(wait_log("", 0ms));
    // The printer state comes from a periodic check, set to 100 ms in services(), and not from the
    // connection itself, so it has to be polled for.
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    while (tray_calls("printer ready Recibo").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(tray_calls("printer ready Recibo").empty());
    finish();
    // Code 1000 is the WebSocket normal closure: the exit closes the connection properly instead
    // of dropping it.
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) { return e["event"] == "close" && e["code"] == 1000; }, scaled(5s)));
}

TEST_F(Agent, EveryStatusReachesAnOpenSettingsWindow) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo");
    start(true);
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s)));
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    // Returns a copy made under the window's mutex, because the agent's side may be adding updates
    // meanwhile.
    const auto updates = [&] {
        std::lock_guard lock(window->mutex_);
        return window->updates;
    };
    // The window opens on the GUI thread while the first connection is made: "connecting" may
    // come before it is open, and only an open window is told.
    while ((updates().empty() || updates().back() != "connected") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const std::vector<std::string> first = updates();
    const std::vector<std::string> both{"connecting", "connected"};
    const std::vector<std::string> last{"connected"};
    EXPECT_TRUE(first == both || first == last) << ::testing::PrintToString(first);
    peer.command({{"close", 1011}});
    // The second occurrence is the reconnection; the line from the first connection is still in
    // the log.
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s), 2));
    // Gives the window time to receive the update behind the log line, and lets a surplus one show
    // up.
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> expected = first;
    // A connection dropped by the server adds "disconnected" and then "connected", with no second
    // "connecting". If the window opened late, the whole list is connected, disconnected,
    // connected.
    expected.insert(expected.end(), {"disconnected", "connected"});
    EXPECT_EQ(updates(), expected);
}

// Connection requests take turns. The first one throws while its client is being prepared; if it
// kept its turn, the reconnect would wait behind it and the last wait would time out.
TEST_F(Agent, AConnectionRequestThatFailsReleasesItsTurn) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo");
    std::atomic<int> made{0};
    auto s = services();
    // The copy is captured by value, so the replacement can still call the usual set-up, with its
    // short backoff, after s has been moved into the agent.
    const auto configure = s.configure_client;
    s.configure_client = [&made, configure](channel::PrinterWebSocketClient& client) {
        if (++made == 1) {
            throw std::runtime_error("falha ao preparar o cliente");
        }
        configure(client);
    };
    agent = std::make_unique<PrinterAgent>(std::move(s));
    runner = std::thread([this] { agent->run(false); });
    ASSERT_TRUE(wait_log("Status: connecting", scaled(10s)));
    agent->_reconnect();
    EXPECT_TRUE(wait_log("Status: connected", scaled(10s)))
        << "the next request never got its turn";
}

TEST_F(Agent, ARequestInFlightWhenTheExitStartsMakesNoClient) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo");
    start();
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s)));
    wait_tray();
    // The server answers the old client's close only after a while: the request waits in the
    // old client's stop while the exit starts.
    peer.command({{"pause_ms", 300}});
    agent->_reconnect();
    // Long enough for the request to reach the old client's stop, yet well short of the 300 ms
    // pause, so the exit starts while the request is waiting there.
    std::this_thread::sleep_for(50ms);
    finish();
    // Leaves time for a late client to connect. The count is thus read at least 350 ms after the
    // reconnect, when the paused answer is due, and must still be the first connection alone.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer.connections(), 1) << logs.joined();
}

// A reconnect during a print must not let the new client's job run beside the old one. The print
// function counts entries and exits: a second entry before the first exit makes running 2 and
// records an overlap.
TEST_F(Agent, TheNextConnectionsJobNeverOverlapsAnOldOne) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo");
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    std::atomic<int> printed{0};
    auto s = services();
    const auto configure = s.configure_client;
    s.configure_client = [&, configure](channel::PrinterWebSocketClient& client) {
        configure(client);
        client.set_print_function([&](const std::string&, const nlohmann::ordered_json&) {
            if (++running > 1) {
                ++overlap;
            }
            // Long enough for the reconnect to be requested while the first job is still printing.
            std::this_thread::sleep_for(600ms);
            --running;
            ++printed;
            return base::Outcome::success("Ticket impresso com sucesso");
        });
    };
    agent = std::make_unique<PrinterAgent>(std::move(s));
    runner = std::thread([this] { agent->run(false); });
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s)));
    wait_tray();
    peer.command({{"send", R"({"type": "print", "id": 1, "data": {}})"}});
    // The reconnect must come after the job has started, otherwise there would be no old job to
    // overlap with.
    while (running.load() == 0) {
        std::this_thread::sleep_for(5ms);
    }
    agent->_reconnect();  // the old client's job is still printing
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s), 2));
    peer.command({{"send", R"({"type": "print", "id": 2, "data": {}})"}});
    ASSERT_TRUE(peer.wait_for(
        [](const auto& e) {
            // In a generic lambda the type of e is dependent, so get needs the template keyword to
            // parse as a template call.
            return e["event"] == "message" && e["n"] == 2 &&
                   e["text"].template get<std::string>().find("print_result") != std::string::npos;
        },
        scaled(10s)));
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(printed.load(), 2);
}

// With a server that never answers the close, the exit must go by its own time limit. The bound
// isn't scaled: 5 s for the client's stop plus 1.5 s for all the rest.
TEST_F(Agent, ExitIsBoundedWhenThePeerIgnoresTheClose) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo");
    start();
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s)));
    wait_tray();
    peer.command({{"deaf", true}});
    const auto begin = std::chrono::steady_clock::now();
    finish();
    // The client's stop gets 5 s; the rest of the exit waits for nothing that can hang.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 6500ms);
    EXPECT_EQ(logs.count("INFO printer_agent: Encerrando agente..."), 1u);
}

// Sends open requests to the activation port without pause from before the exit until after the
// agent is destroyed, so they hit each stage of the shutdown. Passing means that nothing crashes
// or hangs.
TEST_F(Agent, ASecondStartDuringTheExitIsHarmless) {
    write_settings("", "");
    auto s = services();
    agent = std::make_unique<PrinterAgent>(std::move(s));
    runner = std::thread([this] { agent->run(false); });
    wait_tray();
    // Kept in a local because the sending thread goes on using it after finish() has destroyed the
    // agent.
    const std::uint16_t port = agent->activation_port();
    ASSERT_NE(port, 0);
    std::atomic<bool> done{false};
    std::thread second_starts([&] {
        while (!done) {
            notify_open_config(port);
        }
    });
    finish();
    // Set only after finish() has returned, so that the requests cover the entire exit.
    done = true;
    second_starts.join();
}

TEST_F(Agent, TwoQuickReconnectsLeaveExactlyOneClientTheSecond) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo");
    start();
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s)));
    wait_tray();
    const auto first = agent->current_client();
    agent->_reconnect();
    agent->_reconnect();
    // Three in all: one from the start and one for each reconnect.
    ASSERT_TRUE(wait_log("Status: connecting", scaled(10s), 3)) << logs.joined();
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    // The status alone isn't enough, since it may still be the first client's "connected"; the
    // client must have changed as well.
    while (std::chrono::steady_clock::now() < deadline &&
           !(agent->status() == "connected" && agent->current_client() != first)) {
        std::this_thread::sleep_for(10ms);
    }
    // Lets the server record the closes of the replaced clients before the events are counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(agent->status(), "connected");
    // The middle client may be stopped before it ever connects; either way one stays open.
    int opened = 0;
    int closed = 0;
    for (const auto& e : peer.events()) {
        // Counting the difference covers both courses: if the middle client connected, 3 opened
        // and 2 closed; if it was stopped earlier, 2 opened and 1 closed. Either way 1 remains.
        opened += e["event"] == "connection" ? 1 : 0;
        closed += e["event"] == "close" ? 1 : 0;
    }
    EXPECT_EQ(opened - closed, 1) << "exactly one connection stays open";
    EXPECT_TRUE(agent->current_client()->running());
    EXPECT_NE(agent->current_client(), first);
}

TEST_F(Agent, RefusedTokenLeavesItDisconnectedWithoutRetrying) {
    test::PeerServer peer("error");
    write_settings(peer.url(), "errado");
    start();
    ASSERT_TRUE(
        wait_log("ERROR printer_agent: Autenticação falhou: Token inválido — verifique o "
                 "token nas configurações",
                 scaled(10s)))
        << logs.joined();
    // Ten times the 50 ms backoff set in services(), so a retry would show up as a second
    // connection.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(agent->status(), "disconnected");
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(Agent, ExitWhileConnectingReturnsPromptly) {
    // Accepts TCP connections and never answers the WebSocket handshake.
    auto silent = system::listen_tcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(silent);
    write_settings("ws://127.0.0.1:" + std::to_string(system::local_port(*silent)) + "/ws/printer",
                   "segredo");
    start();
    ASSERT_TRUE(wait_log("Status: connecting", scaled(10s)));
    const auto begin = std::chrono::steady_clock::now();
    finish();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(10s));
    EXPECT_EQ(logs.count("INFO printer_agent: Encerrando agente..."), 1u);
}

// Two requests to open the window, one made before run() and one passed to it, must merge into a
// single opening. With URL and token empty the agent logs one hint and never reports a status.
TEST_F(Agent, OpenRequestBeforeTheGuiExistsOpensOnce) {
    write_settings("", "");
    agent = std::make_unique<PrinterAgent>(services());
    agent->_request_open_config();  // during start-up: kept pending
    runner = std::thread([this] { agent->run(true); });
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    while (window->show_count() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Time for a second opening to happen, if the pending request were handled separately.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(window->show_count(), 1u);
    EXPECT_EQ(logs.count("INFO printer_agent: URL e/ou token não configurados — abra as "
                         "configurações pelo ícone na bandeja"),
              1u);
    EXPECT_EQ(logs.count("Status:"), 0u);
}

TEST_F(Agent, AutoConnectOffMakesNoRequestButASaveConnects) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo", "Recibo", false);
    start();
    // Proving that nothing connects takes a fixed wait; there is no event to wait for.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(logs.count("URL e/ou token"), 0u);
    wait_tray();
    config::AgentConfig saved = *agent->current_config();
    // The configuration is saved unchanged, with auto_connect still off: the save itself is what
    // starts the connection.
    agent->_on_config_saved(saved);
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s)));
    EXPECT_EQ(logs.count("INFO printer_agent: Configuração atualizada"), 1u);

    // A save that leaves the token empty stops the client.
    saved["auth_token_encrypted"] = "";
    agent->_on_config_saved(saved);
    ASSERT_TRUE(wait_log("WARNING printer_agent: token não configurado(s) — abra as configurações",
                         scaled(10s)));
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "close"; }, scaled(5s)));
    EXPECT_EQ(agent->status(), "disconnected");
}

// Failures are announced in the tray and successes are not. The job number goes into the text only
// when it is meaningful: 42 gives "Ticket 42: ...", while "unknown", null, 0, false and the empty
// string give the bare message. The success of A7 adds no notification but leaves the printer
// shown as ready.
TEST_F(Agent, PrintResultsReachTheTray) {
    write_settings("", "", "Recibo");
    start();
    wait_tray();
    using Json = nlohmann::ordered_json;
    agent->_on_print_result(42, false, "Impressora não disponível: impressora offline");
    agent->_on_print_result("unknown", false, "Falhou");
    agent->_on_print_result(nullptr, false, "Nulo");
    agent->_on_print_result(0, false, "Zero");
    agent->_on_print_result(false, false, "Falso");
    agent->_on_print_result("", false, "Vazio");
    agent->_on_print_result("A7", true, "Ticket impresso com sucesso");
    EXPECT_EQ(
        tray_calls("notify"),
        (std::vector<std::string>{
            "notify Falha na Impressão | Ticket 42: Impressora não disponível: impressora offline",
            "notify Falha na Impressão | Falhou", "notify Falha na Impressão | Nulo",
            "notify Falha na Impressão | Zero", "notify Falha na Impressão | Falso",
            "notify Falha na Impressão | Vazio"}));
    EXPECT_EQ(tray_calls("printer").back(), "printer ready Recibo");
    // The log keeps the job value even where the notification leaves it out.
    EXPECT_EQ(logs.count("WARNING printer_agent: Notificando falha de impressão (job unknown): "
                         "Falhou"),
              1u);
    EXPECT_EQ(logs.count("Notificando falha de impressão (job 42): "), 1u);
    (void)Json();
}

TEST_F(Agent, TestPrintFromTheTray) {
    write_settings("", "", "");
    start();
    wait_tray();
    // With no printer name the test print ends in a notification and a warning. The notification
    // can be read straight after the call, so the call doesn't return before the result is known.
    agent->_test_print();
    EXPECT_EQ(tray_calls("notify").back(),
              "notify Impressão de Teste | Nenhuma impressora configurada.");
    EXPECT_EQ(logs.count("WARNING printer_agent: Nenhuma impressora configurada"), 1u);

    config::AgentConfig saved = *agent->current_config();
    saved["printer_name"] = "Recibo";
    spooler->printer("Recibo").submitted_job = test::FakeJob{};
    spooler->printer("Recibo").submitted_job->leaves_after = 0.5;
    // The saved configuration has to reach the agent before the second test print, which takes the
    // printer name from it.
    agent->_on_config_saved(saved);
    agent->_test_print();
    EXPECT_EQ(tray_calls("notify").back(),
              "notify Impressão de Teste | Impressão de teste realizada com sucesso!");
    EXPECT_EQ(logs.count("INFO printer_agent: Teste de impressão: OK — Impressão de teste "
                         "realizada com sucesso!"),
              1u);
    EXPECT_TRUE(tray_calls("printer").empty()) << "a test print leaves the printer state alone";
}

// Registration is changed only when it differs from the setting. Enabling also needs a packaged
// build: wanted, packaged and unregistered gives one call with true, but the same row unpackaged
// gives none. Disabling doesn't depend on the build: unwanted and registered gives one call with
// false in both cases.
TEST_F(Agent, StartAtLoginFollowsTheSetting) {
    const struct {
        bool wanted;
        bool packaged_build;
        bool is_registered;
        std::vector<bool> calls;
        const char* line;
    } rows[] = {
        {true, true, true, {}, nullptr},
        {true, true, false, {true}, "INFO printer_agent: Inicialização automática habilitada."},
        {true, false, false, {}, nullptr},
        {true, false, true, {}, nullptr},
        {false, true, true, {false}, "INFO printer_agent: Inicialização automática desabilitada."},
        {false, false, true, {false}, "INFO printer_agent: Inicialização automática desabilitada."},
        {false, true, false, {}, nullptr},
    };
    for (const auto& row : rows) {
        config::AgentConfig settings = config::DEFAULT_CONFIG();
        settings["start_with_windows"] = row.wanted;
        config::save_config(settings);
        packaged = row.packaged_build;
        registered = row.is_registered;
        startup_calls.clear();
        // A capture for each row, so lines logged by earlier rows don't count.
        test::LogCapture lines;
        // A temporary agent that never runs; it is built after the row's settings are saved and
        // destroyed at the end of the statement.
        PrinterAgent(services()).sync_windows_startup();
        EXPECT_EQ(startup_calls, row.calls);
        if (row.line != nullptr) {
            EXPECT_EQ(lines.messages(), std::vector<std::string>{row.line});
        } else {
            EXPECT_TRUE(lines.messages().empty()) << lines.joined();
        }
    }
}

// The settings window's test print runs on a thread of its own that may still be going when
// the agent has ended: the callback then must not reach into the agent.
TEST_F(Agent, WindowTestPrintCallbackAfterTheAgentEndedTouchesNothing) {
    write_settings("", "", "Recibo");
    start(true);
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    while (window->show_count() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(window->show_count(), 1u);
    std::function<base::Outcome(std::string)> test_print;
    {
        std::lock_guard lock(window->mutex_);
        // Copied out so that the callback outlives the agent, as it would in a window thread that
        // is still working.
        test_print = window->on_test_print;
    }
    finish();
    // Taken after finish(), so spooler calls made by the exit itself aren't blamed on the
    // callback.
    const std::size_t calls_before = spooler->calls().size();
    const base::Outcome result = test_print("Recibo");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(spooler->calls().size(), calls_before) << "the ended agent's printer was used";
    EXPECT_EQ(logs.count("Teste de impressão:"), 0u);
}

// Virtual time that stands still while the gate is shut: whoever sleeps on it waits there.
class GatedClock final : public base::Clock {
public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(duration d) override {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and also a sleeper that arrives after the gate
        // was opened and would miss the notification.
        opened_.wait(lock, [&] { return open_; });
        now_ += d;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    time_point now_{std::chrono::hours(1000)};
};

// A test print's purge has paused the printer and waits for a queue that never empties when the
// exit comes: the exit waits for the test print no longer than its grace, and the printer is
// resumed all the same. From the tray and from the settings window alike.
TEST_F(Agent, ExitDuringAPurgeResumesThePrinter) {
    for (const bool from_window : {false, true}) {
        SCOPED_TRACE(from_window ? "settings window" : "tray");
        // The purge's wait sleeps on this clock, so it can't run out while the gate is shut and is
        // still in progress when the exit comes.
        auto gate = std::make_shared<GatedClock>();
        auto stuck = std::make_shared<test::FakeSpooler>(gate);
        stuck->printer("Recibo").jobs_stuck = true;
        stuck->add_job("Recibo", test::FakeJob{});
        // Replaced before start(), because services() copies the pointer.
        service = std::make_shared<printing::PrinterService>(stuck, gate,
                                                             [] { return std::string("default"); });
        window = std::make_shared<test::FakeConfigWindow>();
        // Cleared so that wait_tray() in the second pass waits for the new tray and doesn't follow
        // the pointer to the destroyed one.
        tray = nullptr;
        write_settings("", "", "Recibo");
        start(true);
        wait_tray();
        std::thread window_thread;  // stands in for the window's own test-print thread
        if (from_window) {
            auto test_print = window_test_print();
            ASSERT_TRUE(test_print);
            window_thread = std::thread([test_print] { test_print("Recibo"); });
        } else {
            // Handed to the tray instead of being called here: the test print blocks on the shut
            // gate and would take the test thread with it, leaving nobody to request the exit.
            tray.load()->choose([this] { tray.load()->callbacks.on_test_print(); });
        }
        const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
        // The recorded pause shows that the purge has begun; an earlier exit would find no printer
        // to resume.
        while (stuck->count("set_printer pause") == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(stuck->count("set_printer pause"), 1u);

        // The steps of finish() are done by hand, because the agent must still exist for the
        // checks below and the gate must open before it is destroyed.
        agent->_request_exit();
        runner.join();
        EXPECT_FALSE(agent->finish_threads()) << "the exit did not wait for the test print";
        const auto calls = stuck->calls();
        const auto pause = std::find(calls.begin(), calls.end(), "set_printer pause");
        // Searches from the pause onward, so only a resume that follows it counts. Without a pause
        // the range is empty and the check fails.
        EXPECT_NE(std::find(pause, calls.end(), "set_printer resume"), calls.end())
            << ::testing::PrintToString(calls);

        // Must come before the join: the window's thread is asleep on the gate and would never
        // return.
        gate->open();
        if (window_thread.joinable()) {
            window_thread.join();
        }
        agent.reset();
    }
}

// "Reconectar" twice against a server that ignores the close, then the exit before the close
// ends: one request waits in the old client's stop and the next for its turn when the loop is
// destroyed. Dropping them must not reach what the loop has already freed (ASan sees it).
TEST_F(Agent, ExitWhileRequestsWaitBehindAStopThatNeverEnds) {
    test::PeerServer peer("ok");
    write_settings(peer.url(), "segredo");
    auto s = services();
    // Much shorter than the time a client's stop may take, so the exit gives up while both
    // requests are still waiting.
    s.exit_wait = 100ms;
    agent = std::make_unique<PrinterAgent>(std::move(s));
    runner = std::thread([this] { agent->run(false); });
    ASSERT_TRUE(wait_log("Status: connected", scaled(10s)));
    wait_tray();
    // Sent before the reconnects, so the very first close is already ignored.
    peer.command({{"deaf", true}});
    agent->_reconnect();
    agent->_reconnect();
    ASSERT_TRUE(wait_log("Reconectando...", scaled(5s), 2));
    std::this_thread::sleep_for(200ms);  // the first request reaches the stop, the second waits
    finish();
    // The single line is from the initial connection; a second would mean that a request went on
    // to make a client.
    EXPECT_EQ(logs.count("Status: connecting"), 1u) << "a request got past the old client's stop";
}

}  // namespace
}  // namespace agent::orchestrator
