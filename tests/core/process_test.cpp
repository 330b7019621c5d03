// The built printer_agent binary, run as a user would run it.
#include "support/process.h"

#include "core/banner.h"
#include "core/single_instance.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace agent::core {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::scaled;
using test::TempDir;

constexpr std::string_view OPEN_LINE = "Pedido para abrir as configurações recebido";

class AgentProcess : public ::testing::Test {
protected:
    TempDir tmp;
    std::map<std::string, std::string> env{{"APPDATA", tmp.path().string()}};
    std::filesystem::path dir() const { return tmp.path() / "Quorvel"; }

    // The environment is passed at the moment of the call, so a test that changes env must do so
    // before starting the program.
    std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), PRINTER_AGENT_EXE);
        return std::make_unique<Process>(args, env);
    }

    // The search resumes one character after each match, so overlapping matches would count
    // separately.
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
    auto agent = start();
    // Waiting for this line makes sure the first agent is up before a second one is started
    // against it.
    ASSERT_TRUE(agent->wait_for_stdout("Pressione Ctrl+C para encerrar.", scaled(10s)))
        << agent->out() << agent->err();
    ASSERT_TRUE(agent->wait_for_stdout(std::string(BANNER), scaled(2s)));
    // A match at position 0 means nothing was printed before the banner.
    EXPECT_EQ(agent->out().rfind(BANNER, 0), 0u) << agent->out();
    EXPECT_EQ(test::read_file(dir() / "printer_agent.lock"), std::to_string(agent->pid()));

    auto second = start();
    EXPECT_EQ(second->wait(scaled(5s)), 0);
    EXPECT_EQ(second->out(), "");
    EXPECT_EQ(second->err(), "");
    ASSERT_TRUE(agent->wait_for_stdout(std::string(OPEN_LINE), scaled(5s))) << agent->out();

    // In background mode nothing is sent: the next plain start makes the count two, not three.
    auto quiet = start({"--BACKGROUND"});
    EXPECT_EQ(quiet->wait(scaled(5s)), 0);
    EXPECT_EQ(quiet->out() + quiet->err(), "");
    // An option the program does not know still counts as a plain start, so this one does send the
    // request.
    auto third = start({"--whatever"});
    EXPECT_EQ(third->wait(scaled(5s)), 0);
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    // The line is already in the output from the second start, so waiting for its text would not
    // show a new arrival. The loop counts occurrences until there are two or the time is up.
    while (count(agent->out(), OPEN_LINE) < 2 && std::chrono::steady_clock::now() < deadline) {
        agent->wait_for_stdout("\x01", 50ms);  // just reads what is there
    }
    EXPECT_EQ(count(agent->out(), OPEN_LINE), 2u) << agent->out();

    agent->send_signal(SIGINT);
    EXPECT_EQ(agent->wait(scaled(5s)), 0);
    EXPECT_NE(agent->out().find("[INFO] printer_agent: Interrompido pelo usuário (Ctrl+C)"),
              std::string::npos)
        << agent->out();
    // Taking the lock from this process shows that the ended agent released it.
    SingleInstanceLock lock(dir() / "printer_agent.lock");
    EXPECT_TRUE(lock.acquire()) << "the lock outlived the agent";

    const std::string log = test::read_file(dir() / "printer_agent.log");
    EXPECT_NE(log.find(std::string(OPEN_LINE) + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, "Pressione Ctrl+C"), 0u) << "the banner is not a log line";
}

TEST_F(AgentProcess, SigtermEndsWithStatusZero) {
    // The ready line is printed in background mode too, so it serves here as the sign that the
    // signal can be sent.
    auto agent = start({"--background"});
    ASSERT_TRUE(agent->wait_for_stdout("Pressione Ctrl+C para encerrar.", scaled(10s)));
    agent->send_signal(SIGTERM);
    EXPECT_EQ(agent->wait(scaled(5s)), 0);
}

TEST_F(AgentProcess, LogFileThatCannotBeOpenedEndsWithTheSystemText) {
    // A folder in the log file's place makes opening it for writing fail for every user, root
    // included, which permission bits would not.
    std::filesystem::create_directories(dir() / "printer_agent.log");
    auto agent = start();
    // A wait that times out has no status and counts as 0 here, so an agent that keeps running
    // fails the check just like one that ends with success.
    EXPECT_NE(agent->wait(scaled(5s)).value_or(0), 0);
    EXPECT_NE(agent->err().find("Is a directory"), std::string::npos) << agent->err();
    EXPECT_EQ(agent->out(), "");
}

TEST_F(AgentProcess, SettingsFolderThatCannotBeCreatedEndsWithTheSystemText) {
    // An ordinary file stands where the parent folder should be, so the settings folder cannot be
    // created below it whatever the user's rights.
    test::write_file(tmp / "plain-file", "x");
    env["APPDATA"] = (tmp / "plain-file").string();
    auto agent = start();
    EXPECT_NE(agent->wait(scaled(5s)).value_or(0), 0);
    EXPECT_NE(agent->err().find("Not a directory"), std::string::npos) << agent->err();
}

}  // namespace
}  // namespace agent::core
