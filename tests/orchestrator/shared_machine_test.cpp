// A machine shared by several users, each with an agent of their own: the built agent run as
// real users that the test makes (useradd) and removes again. Root only.
#include "orchestrator/activation_server.h"
#include "support/port_holder.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "system/loopback.h"
#include "system/socket_owner_linux.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace agent::orchestrator {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::scaled;

constexpr std::string_view OPEN_LINE = "Pedido para abrir as configurações recebido";
constexpr std::string_view ENDPOINT_LINE = "ativação por ";

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// A user of this machine made for the test, with a home folder of its own under `base`; removed
// again, with its group, when the test ends.
class MachineUser {
public:
    MachineUser(const std::filesystem::path& base, const std::string& name) : name_(name) {
        Process add({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell",
                     "/usr/sbin/nologin", name_},
                    {});
        const auto status = add.wait(30s);
        if (status != 0) {
            throw std::runtime_error("useradd " + name_ + ": " + add.err());
        }
        const passwd* entry = ::getpwnam(name_.c_str());
        if (entry == nullptr) {
            throw std::runtime_error("no passwd entry for " + name_);
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        home_ = base / name_;
        for (const auto& dir : {home_, appdata(), runtime()}) {
            std::filesystem::create_directories(dir);
            ::chown(dir.c_str(), uid_, gid_);
        }
        ::chmod(runtime().c_str(), 0700);
    }
    ~MachineUser() {
        Process del({"/usr/sbin/userdel", name_}, {});
        del.wait(30s);
    }
    MachineUser(const MachineUser&) = delete;
    MachineUser& operator=(const MachineUser&) = delete;

    uid_t uid() const { return uid_; }
    std::filesystem::path appdata() const { return home_ / "appdata"; }
    std::filesystem::path runtime() const { return home_ / "runtime"; }

    // Runs `argv` as this user, with this user's folders and no display.
    std::unique_ptr<Process> run(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_), "--clear-groups", "--"});
        return std::make_unique<Process>(
            argv, std::map<std::string, std::string>{{"HOME", home_.string()},
                                                     {"APPDATA", appdata().string()},
                                                     {"XDG_RUNTIME_DIR", runtime().string()},
                                                     {"DISPLAY", ""},
                                                     {"WAYLAND_DISPLAY", ""},
                                                     {"QT_QPA_PLATFORM", ""}});
    }
    std::unique_ptr<Process> agent(std::vector<std::string> args = {}) const {
        args.insert(args.begin(), PRINTER_AGENT_EXE);
        return run(args);
    }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::filesystem::path home_;
};

std::optional<std::uint32_t> activation_port_owner() {
    std::ifstream in(system::PROC_NET_TCP);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return system::listener_row_owner(system::parse_proc_net_tcp(text), ACTIVATION_PORT);
}

// Reads the agent's output for a while: until `needle` has shown `n` times, at most `timeout`.
std::size_t wait_count(Process& agent, std::string_view needle, std::size_t n,
                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(agent.out(), needle) < n && std::chrono::steady_clock::now() < deadline) {
        agent.wait_for_stdout("\x01", 50ms);  // just reads what is there
    }
    return count(agent.out(), needle);
}

TEST(SharedMachine, EachUsersSecondStartReachesTheirOwnAgentOnly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making users for this test needs root";
    }
    // The fixed port must be free: another run of an agent on this machine would hold it.
    ASSERT_TRUE(test::wait_activation_port_free());

    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);  // each user reaches their own folder in it
    const std::string prefix = "qpa" + std::to_string(::getpid());
    MachineUser a(tmp.path(), prefix + "a");
    MachineUser b(tmp.path(), prefix + "b");
    MachineUser c(tmp.path(), prefix + "c");

    // A's agent gets the port.
    auto agent_a = a.agent({"--background"});
    ASSERT_TRUE(agent_a->wait_for_stdout("Pressione Ctrl+C para encerrar.", scaled(10s)))
        << agent_a->out() << agent_a->err();
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (activation_port_owner() != a.uid() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(activation_port_owner(), a.uid()) << agent_a->out();

    // B's agent finds the port taken and listens on its own endpoint, and says so once.
    auto agent_b = b.agent({"--background"});
    const std::string socket_path = (b.runtime() / "quorvel-printer-agent.sock").string();
    EXPECT_TRUE(agent_b->wait_for_stdout(
        "[INFO] printer_agent: Porta de ativação 127.0.0.1:52379 indisponível; ativação por " +
            socket_path,
        scaled(10s)))
        << agent_b->out() << agent_b->err();
    EXPECT_TRUE(std::filesystem::exists(socket_path));

    // B's second start reaches B's agent.
    auto second_b = b.agent();
    EXPECT_EQ(second_b->wait(scaled(5s)), 0);
    EXPECT_EQ(second_b->out() + second_b->err(), "");
    EXPECT_EQ(wait_count(*agent_b, OPEN_LINE, 1, scaled(5s)), 1u) << agent_b->out();

    // A third user sends the activation message straight to the port, keeping the connection
    // open until the listener closes it.
    auto intruder = c.run({"/bin/bash", "-c",
                           "exec 3<>/dev/tcp/127.0.0.1/52379 && printf OPEN_CONFIG >&3 && "
                           "{ cat <&3 >/dev/null 2>&1 || true; }"});
    EXPECT_EQ(intruder->wait(scaled(5s)), 0) << intruder->err();

    // A's second start still works: one request, its own; neither B's nor C's reached A.
    auto second_a = a.agent();
    EXPECT_EQ(second_a->wait(scaled(5s)), 0);
    EXPECT_EQ(second_a->out() + second_a->err(), "");
    EXPECT_EQ(wait_count(*agent_a, OPEN_LINE, 2, scaled(5s)), 1u) << agent_a->out();
    EXPECT_EQ(count(agent_b->out(), OPEN_LINE), 1u) << agent_b->out();
    EXPECT_EQ(count(agent_a->out(), ENDPOINT_LINE), 0u) << agent_a->out();
    EXPECT_EQ(count(agent_b->out(), ENDPOINT_LINE), 1u) << agent_b->out();

    for (auto* agent : {agent_a.get(), agent_b.get()}) {
        agent->send_signal(SIGINT);
        EXPECT_EQ(agent->wait(scaled(10s)), 0) << agent->out() << agent->err();
    }
    EXPECT_FALSE(std::filesystem::exists(socket_path)) << "B's socket outlived its agent";
}

}  // namespace
}  // namespace agent::orchestrator
