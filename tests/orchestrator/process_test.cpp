// The built printer_agent binary, run as a user would run it.
#include "support/process.h"

#include "config/config.h"
#include "orchestrator/banner.h"
#include "orchestrator/single_instance.h"
#include "support/cups_scheduler.h"
#include "support/peer_server.h"
#include "support/port_holder.h"
#include "support/printer_emulator.h"
#include "support/settings.h"
#include "support/temp_dir.h"
#include "system/loopback.h"

#include <gtest/gtest.h>

#include <map>
#include <signal.h>
#include <sstream>
#include <thread>

namespace agent::orchestrator {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::scaled;
using test::TempDir;

constexpr std::string_view OPEN_LINE = "Pedido para abrir as configurações recebido";

class AgentProcess : public ::testing::Test {
protected:
    TempDir tmp;
    // No display: the agent runs without tray and windows.
    std::map<std::string, std::string> env{{"APPDATA", tmp.path().string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"QT_QPA_PLATFORM", ""},
                                           {"XDG_RUNTIME_DIR", tmp.path().string()}};
    std::filesystem::path dir() const { return tmp.path() / "Quorvel"; }

    // A running agent takes the activation port: with another agent on the port it would hand
    // over to that one instead. The tests that start one wait for the port first.
    std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), PRINTER_AGENT_EXE);
        return std::make_unique<Process>(args, env);
    }

    // Settings of an agent that talks to `server_url` and prints on the CUPS queue "recibo".
    static void save_settings(const std::filesystem::path& folder, const std::string& server_url) {
        test::ScopedEnv settings_folder("APPDATA", folder.c_str());
        test::save_server_settings(server_url, "segredo",
                                   {{"printer_name", "recibo"}, {"start_with_windows", false}});
    }

    // Has the peer send ticket `code` as print job `id`.
    static void send_ticket(test::PeerServer& peer, int id, const std::string& code) {
        peer.command({{"send", nlohmann::json{{"type", "print"},
                                              {"id", id},
                                              {"data",
                                               {{"header", "Atendimento"},
                                                {"code", code},
                                                {"services", "Caixa"},
                                                {"created_date", "16/12/2026 09:30"},
                                                {"footer", "Obrigado"}}}}
                                   .dump()}});
    }

    static std::size_t count(const std::string& text, std::string_view needle) {
        std::size_t n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos;
             pos = text.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(AgentProcess, SecondStartHandsOverSilentlyAndCtrlCEndsInOrder) {
    ASSERT_TRUE(test::wait_activation_port_free());
    auto agent = start();
    ASSERT_TRUE(agent->wait_for_stdout("Pressione Ctrl+C para encerrar.", scaled(10s)))
        << agent->out() << agent->err();
    ASSERT_TRUE(agent->wait_for_stdout(std::string(BANNER), scaled(2s))) << agent->out();
    // The banner comes first; without a display the warning follows it, where the GUI starts.
    ASSERT_TRUE(agent->wait_for_stdout("Sem display gráfico", scaled(5s))) << agent->out();
    EXPECT_EQ(agent->out().rfind(std::string(BANNER), 0), 0u) << agent->out();
    EXPECT_EQ(test::read_file(dir() / "printer_agent.lock"), std::to_string(agent->pid()));

    // A plain start opens the settings at once; each hand-over opens them again.
    const auto wait_opens = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
        while (count(agent->out(), OPEN_LINE) < n && std::chrono::steady_clock::now() < deadline) {
            agent->wait_for_stdout("\x01", 50ms);  // just reads what is there
        }
        return count(agent->out(), OPEN_LINE);
    };
    EXPECT_EQ(wait_opens(1), 1u) << agent->out();
    auto second = start();
    EXPECT_EQ(second->wait(scaled(5s)), 0);
    EXPECT_EQ(second->out(), "");
    EXPECT_EQ(second->err(), "");
    EXPECT_EQ(wait_opens(2), 2u) << agent->out();

    // In background mode nothing is sent: the next plain start makes the count three, not four.
    auto quiet = start({"--BACKGROUND"});
    EXPECT_EQ(quiet->wait(scaled(5s)), 0);
    EXPECT_EQ(quiet->out() + quiet->err(), "");
    auto third = start({"--whatever"});
    EXPECT_EQ(third->wait(scaled(5s)), 0);
    EXPECT_EQ(wait_opens(3), 3u) << agent->out();
    EXPECT_EQ(wait_opens(4), 3u) << agent->out();

    agent->send_signal(SIGINT);
    EXPECT_EQ(agent->wait(scaled(5s)), 0);
    EXPECT_NE(agent->out().find("[INFO] printer_agent: Interrompido pelo usuário (Ctrl+C)"),
              std::string::npos)
        << agent->out();
    SingleInstanceLock lock(dir() / "printer_agent.lock");
    EXPECT_TRUE(lock.acquire()) << "the lock outlived the agent";

    const std::string log = test::read_file(dir() / "printer_agent.log");
    EXPECT_NE(log.find(std::string(OPEN_LINE) + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, "Pressione Ctrl+C"), 0u) << "the banner is not a log line";
}

TEST_F(AgentProcess, ConnectsPrintsAndReportsToTheServer) {
    ASSERT_TRUE(test::wait_activation_port_free());
    test::CupsScheduler cups;
    test::PrinterEmulator printer;
    cups.add_raw_queue("recibo", printer.device_uri());
    test::PeerServer peer("ok");
    save_settings(tmp.path(), peer.url());
    env["CUPS_SERVER"] = cups.server();
    auto agent = start({"--background"});
    ASSERT_TRUE(agent->wait_for_stdout("[INFO] printer_agent: Status: connected", scaled(15s)))
        << agent->out() << agent->err();
    EXPECT_EQ(peer.messages(1).at(0), R"({"type": "auth", "token": "segredo"})");
    EXPECT_EQ(agent->out().find("segredo"), std::string::npos) << "the token reached the log";

    // Sends ticket `code` as job `id`: its success reaches the server, the ticket the printer.
    const auto print_ticket = [&](int id, const std::string& code, std::size_t nth) {
        send_ticket(peer, id, code);
        const std::string result =
            R"({"type": "print_result", "id": )" + std::to_string(id) +
            R"(, "status": "success", "message": "Ticket impresso com sucesso"})";
        EXPECT_TRUE(peer.wait_for(
            [&](const auto& e) { return e["event"] == "message" && e["text"] == result; },
            scaled(20s)))
            << agent->out();
        ASSERT_TRUE(printer.wait_for(nth, scaled(10s)));
        EXPECT_NE(printer.received().at(nth - 1).find(code), std::string::npos);
    };
    print_ticket(11, "A011", 1);

    peer.command({{"send", R"({"type": "print", "id": 12, "data": {"code": "A012"}})"}});
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return e["event"] == "message" &&
                   e["text"] ==
                       R"({"type": "print_result", "id": 12, "status": "error", "message": "Campos obrigat\u00f3rios ausentes: created_date, footer, header, services"})";
        },
        scaled(10s)))
        << agent->out();
    EXPECT_TRUE(agent->wait_for_stdout(
        "[WARNING] printer_service: Dados de impressão inválidos: Campos obrigatórios ausentes: "
        "created_date, footer, header, services",
        scaled(5s)));

    print_ticket(13, "A013", 2);

    agent->send_signal(SIGINT);
    EXPECT_EQ(agent->wait(scaled(10s)), 0);
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) { return e["event"] == "close" && e["code"] == 1000; }, scaled(5s)));
}

// A fresh user on a machine that its administrator set up (the machine's defaults and token in
// the machine's folder, as /etc/quorvel): the first start connects with the machine's token and
// prints, without a settings file of the user's own.
TEST_F(AgentProcess, AFreshUserConnectsAndPrintsWithTheMachinesSettings) {
    ASSERT_TRUE(test::wait_activation_port_free());
    test::CupsScheduler cups;
    test::PrinterEmulator printer;
    cups.add_raw_queue("recibo", printer.device_uri());
    test::PeerServer peer("ok");
    TempDir machine;
    test::write_file(machine / "printer_defaults.json",
                     nlohmann::ordered_json{{"environment", "custom"},
                                            {"server_url", peer.url()},
                                            {"printer_name", "recibo"},
                                            {"start_with_windows", false}}
                         .dump(2));
    test::write_file(machine / "printer_token.dat", "da-maquina-31\n");
    env["QUORVEL_MACHINE_DIR"] = machine.path().string();
    env["CUPS_SERVER"] = cups.server();
    auto agent = start({"--background"});
    ASSERT_TRUE(agent->wait_for_stdout("[INFO] printer_agent: Status: connected", scaled(15s)))
        << agent->out() << agent->err();
    EXPECT_EQ(peer.messages(1).at(0), R"({"type": "auth", "token": "da-maquina-31"})");
    send_ticket(peer, 21, "M021");
    EXPECT_TRUE(printer.wait_for(1, scaled(20s))) << agent->out();
    EXPECT_EQ(agent->out().find("da-maquina-31"), std::string::npos) << "the token reached the log";
    agent->send_signal(SIGINT);
    EXPECT_EQ(agent->wait(scaled(10s)), 0);
    EXPECT_FALSE(std::filesystem::exists(dir() / "printer_config.json"));
}

TEST_F(AgentProcess, SigtermEndsWithStatusZero) {
    ASSERT_TRUE(test::wait_activation_port_free());
    // QT_QPA_PLATFORM set but empty counts as unset: without a display the agent runs headless.
    env["QT_QPA_PLATFORM"] = test::EMPTY_ENV_VALUE;
    auto agent = start({"--background"});
    ASSERT_TRUE(agent->wait_for_stdout("Pressione Ctrl+C para encerrar.", scaled(10s)))
        << agent->err();
    ASSERT_TRUE(agent->wait_for_stdout("Sem display gráfico", scaled(5s))) << agent->err();
    agent->send_signal(SIGTERM);
    EXPECT_EQ(agent->wait(scaled(5s)), 0) << agent->err();
}

// Ctrl+C while a ticket prints on a printer that accepts the connection and never reads: the
// exit waits for the client's stop only, not for the print job.
TEST_F(AgentProcess, ExitDuringAStuckPrintIsBounded) {
    ASSERT_TRUE(test::wait_activation_port_free());
    const struct {
        int interrupts;
        int status;
    } rows[] = {{1, 0}, {2, 130}};
    for (const auto& row : rows) {
        test::TempDir folder;
        env["APPDATA"] = folder.path().string();
        test::CupsScheduler cups;
        auto stalled = system::listen_tcp("127.0.0.1", 0, 4);  // never accepts, never reads
        ASSERT_TRUE(stalled);
        cups.add_raw_queue("recibo",
                           "socket://127.0.0.1:" + std::to_string(system::local_port(*stalled)));
        test::PeerServer peer("ok");
        save_settings(folder.path(), peer.url());
        env["CUPS_SERVER"] = cups.server();
        auto agent = start({"--background"});
        ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(15s)))
            << agent->out() << agent->err();
        send_ticket(peer, 1, "A001");
        std::this_thread::sleep_for(1500ms);  // submitted; the pipeline follows the job
        for (int i = 0; i < row.interrupts; ++i) {
            agent->send_signal(SIGINT);
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(agent->wait(6s), row.status) << agent->out() << agent->err();
        EXPECT_EQ(peer.messages(1).size(), 1u) << "no result for the job that was cut off";
        SingleInstanceLock lock(folder.path() / "Quorvel" / "printer_agent.lock");
        EXPECT_TRUE(lock.acquire()) << "the lock outlived the agent";
    }
}

// Ctrl+C while a ticket's leading purge has paused the printer and waits for the queue: the
// process ends without waiting for the purge, and leaves the printer running.
TEST_F(AgentProcess, ExitDuringAPurgeLeavesThePrinterRunning) {
    ASSERT_TRUE(test::wait_activation_port_free());
    test::CupsScheduler::Options options;
    options.cancel_by_owner_only = true;
    test::CupsScheduler cups(options);
    test::PrinterEmulator printer;
    cups.add_raw_queue("recibo", printer.device_uri());
    // Another user's job, held: the purge cannot cancel it, and waits its whole time for it.
    cups.submit_with_lp("recibo", "x", {"-U", "outro", "-H", "hold"});
    test::PeerServer peer("ok");
    save_settings(tmp.path(), peer.url());
    env["CUPS_SERVER"] = cups.server();
    auto agent = start({"--background"});
    ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(15s)))
        << agent->out() << agent->err();
    send_ticket(peer, 1, "A001");
    ASSERT_TRUE(
        agent->wait_for_stdout("Limpando fila de impressão: 1 job(s) (recibo)", scaled(10s)))
        << agent->out();
    std::this_thread::sleep_for(300ms);  // paused; the purge waits for the queue to empty
    agent->send_signal(SIGINT);
    EXPECT_EQ(agent->wait(scaled(10s)), 0) << agent->out() << agent->err();
    const std::string state = cups.run({"/usr/bin/lpstat", "-p", "recibo"});
    EXPECT_EQ(state.find("disabled"), std::string::npos) << "left paused: " << state;
    EXPECT_NE(agent->out().find("[INFO] printer_service: Impressora retomada ao encerrar (recibo)"),
              std::string::npos)
        << agent->out();
}

// The diagnosis's test print (another process of the same user) asked for while the agent's
// ticket is in the queue of a slow printer (6 s a job: longer than the diagnosis's queue watch,
// shorter than the agent's job watch): it waits for the ticket's turn instead of purging the
// ticket out of the queue. Both tickets reach the printer once, both results are true, the test
// ticket enters the queue only once the agent's has left the device, and the queue ends running.
TEST_F(AgentProcess, ADiagnosisTestPrintWaitsForTheAgentsTicket) {
    ASSERT_TRUE(test::wait_activation_port_free());
    TempDir received;
    std::filesystem::permissions(received.path(), std::filesystem::perms::all);  // the lp user
    test::CupsScheduler::Options options;
    options.backends = {{"lento", test::slow_backend(received.path(), 6s)}};
    test::CupsScheduler cups(options);
    cups.add_raw_queue("lenta", "lento:/dispositivo");
    test::PeerServer peer("ok");
    {
        test::ScopedEnv settings_folder("APPDATA", tmp.path().c_str());
        test::save_server_settings(peer.url(), "segredo",
                                   {{"printer_name", "lenta"}, {"start_with_windows", false}});
    }
    env["CUPS_SERVER"] = cups.server();
    auto agent = start({"--background"});
    ASSERT_TRUE(agent->wait_for_stdout("Status: connected", scaled(15s)))
        << agent->out() << agent->err();
    send_ticket(peer, 21, "A021");
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (cups.run({"/usr/bin/lpstat", "-o", "lenta"}).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(cups.run({"/usr/bin/lpstat", "-o", "lenta"}).empty())
        << "the ticket never reached the queue\n"
        << agent->out();

    Process diagnosis({PRINTER_AGENT_EXE, "--diagnose", "--print-test"}, env);
    diagnosis.wait(scaled(60s));
    EXPECT_NE(diagnosis.out().find("OK       Teste de impressão"), std::string::npos)
        << diagnosis.out() << diagnosis.err();
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return e["event"] == "message" &&
                   e["text"] ==
                       R"({"type": "print_result", "id": 21, "status": "success", "message": "Ticket impresso com sucesso"})";
        },
        scaled(20s)))
        << agent->out();
    // Both tickets, each once: the slow device keeps every job it finished.
    const auto kept = [&] {
        std::map<std::string, std::string> jobs;  // the job's ID: its bytes
        for (const auto& entry : std::filesystem::directory_iterator(received.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("job-", 0) == 0) {
                jobs[name.substr(4)] = test::read_file(entry.path());
            }
        }
        return jobs;
    };
    const auto until = std::chrono::steady_clock::now() + scaled(10s);
    while (kept().size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    const auto jobs = kept();
    ASSERT_EQ(jobs.size(), 2u) << agent->out() << diagnosis.out();
    std::string all, ticket_job, test_job;
    for (const auto& [id, bytes] : jobs) {
        all += bytes;
        (count(bytes, "A021") != 0 ? ticket_job : test_job) = id;
    }
    EXPECT_EQ(count(all, "A021"), 1u) << "the agent's ticket, once";
    EXPECT_EQ(count(all, "T001"), 1u) << "the test ticket, once";
    // Each job's creation in the queue and its end on the device, in seconds.
    const auto times = [&](const std::string& id) {
        const std::string text = test::read_file(received / ("times-" + id));
        std::istringstream in(text);
        long long created = 0;
        long long ended = 0;
        if (!(in >> created >> ended)) {
            ADD_FAILURE() << "times-" << id << ": " << text;
        }
        return std::pair{created, ended};
    };
    EXPECT_GE(times(test_job).first, times(ticket_job).second)
        << "the test ticket was queued while the agent's was still printing";
    const std::string state = cups.run({"/usr/bin/lpstat", "-p", "lenta"});
    EXPECT_EQ(state.find("disabled"), std::string::npos) << "left paused: " << state;

    agent->send_signal(SIGINT);
    EXPECT_EQ(agent->wait(scaled(10s)), 0);
}

TEST_F(AgentProcess, LogFileThatCannotBeOpenedEndsWithTheSystemText) {
    std::filesystem::create_directories(dir() / "printer_agent.log");
    auto agent = start();
    EXPECT_NE(agent->wait(scaled(5s)).value_or(0), 0);
    EXPECT_NE(agent->err().find("Is a directory"), std::string::npos) << agent->err();
    EXPECT_EQ(agent->out(), "");
}

TEST_F(AgentProcess, SettingsFolderThatCannotBeCreatedEndsWithTheSystemText) {
    test::write_file(tmp / "plain-file", "x");
    env["APPDATA"] = (tmp / "plain-file").string();
    auto agent = start();
    EXPECT_NE(agent->wait(scaled(5s)).value_or(0), 0);
    EXPECT_NE(agent->err().find("Not a directory"), std::string::npos) << agent->err();
}

}  // namespace
}  // namespace agent::orchestrator
