// Shared machines: whose are the loopback sockets (GetExtendedTcpTable's owning processes, their
// token user and session) and the per-user pipe with its security descriptor.
#include "base/win32_text.h"
#include "orchestrator/activation_server.h"
#include "system/socket_owner_win32.h"
#include "system/user_endpoint.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <sddl.h>
#include <thread>

namespace agent::wintest {
namespace {

using namespace std::chrono_literals;
using system::Owner;
using system::TcpEndpoint;

constexpr std::uint32_t LOOPBACK = 0x7F000001;

// A row as GetExtendedTcpTable writes it: addresses in network order, each port in network
// order in the low 16 bits.
MIB_TCPROW_OWNER_PID row(DWORD state, std::uint32_t local, std::uint16_t local_port,
                         std::uint32_t remote, std::uint16_t remote_port, DWORD pid) {
    return {state, htonl(local), htons(local_port), htonl(remote), htons(remote_port), pid};
}

TEST(WinOwnerTable, RowsWithOwningProcesses) {
    const MIB_TCPROW_OWNER_PID rows[] = {
        row(MIB_TCP_STATE_LISTEN, LOOPBACK, 52379, 0, 0, 4242),
        row(MIB_TCP_STATE_LISTEN, 0, 8080, 0, 0, 77),
        row(MIB_TCP_STATE_TIME_WAIT, LOOPBACK, 40000, LOOPBACK, 41394, 0),
        row(MIB_TCP_STATE_ESTAB, LOOPBACK, 41395, LOOPBACK, 52379, 5151),
        row(MIB_TCP_STATE_ESTAB, LOOPBACK, 52379, LOOPBACK, 41395, 4242),
        // Another program bound 127.0.0.1:8081 over a listener on every address.
        row(MIB_TCP_STATE_LISTEN, 0, 8081, 0, 0, 88),
        row(MIB_TCP_STATE_LISTEN, LOOPBACK, 8081, 0, 0, 99),
    };
    std::vector<BYTE> buffer(offsetof(MIB_TCPTABLE_OWNER_PID, table) + sizeof(rows));
    auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    table->dwNumEntries = static_cast<DWORD>(std::size(rows));
    std::memcpy(buffer.data() + offsetof(MIB_TCPTABLE_OWNER_PID, table), rows, sizeof(rows));

    const auto read = system::tcp_rows(*table);
    ASSERT_EQ(read.size(), std::size(rows));
    EXPECT_EQ(read[0].local, (TcpEndpoint{LOOPBACK, 52379}));
    EXPECT_EQ(read[0].state, system::TcpState::listen);
    EXPECT_EQ(read[0].owner, 4242u);
    EXPECT_EQ(read[2].state, system::TcpState::unowned);
    EXPECT_EQ(read[3].remote, (TcpEndpoint{LOOPBACK, 52379}));

    EXPECT_EQ(system::listener_row_owner(read, 52379), 4242u);
    EXPECT_EQ(system::listener_row_owner(read, 8080), 77u);
    EXPECT_EQ(system::listener_row_owner(read, 8081), 99u);
    EXPECT_EQ(system::listener_row_owner(read, 40000), std::nullopt);
    EXPECT_EQ(system::connection_row_owner(read, {LOOPBACK, 41395}, {LOOPBACK, 52379}), 5151u);
    EXPECT_EQ(system::connection_row_owner(read, {LOOPBACK, 41394}, {LOOPBACK, 40000}),
              std::nullopt);
}

bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WinOwner, ThisUsersProcessesAndSockets) {
    EXPECT_EQ(system::process_owner(GetCurrentProcessId()), Owner::self);
    EXPECT_EQ(system::process_owner(0), Owner::unknown);
    EXPECT_EQ(system::current_user_sid().rfind(L"S-1-", 0), 0u);
    // Another process of this user and session, looking at this one through its token.
    EXPECT_EQ(run_child({L"process-owner", std::to_wstring(GetCurrentProcessId())}).exit_code, 0u);

    auto listener = system::listen_tcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(listener);
    const std::uint16_t port = system::local_port(*listener);
    const Owner owner = system::loopback_listener_owner(port);
    if (owner == Owner::unknown && under_wine()) {
        // Wine's table names process 0 for every socket: no owner can be checked, and a sender
        // then sends nothing.
        EXPECT_FALSE(orchestrator::notify_open_config(port));
        GTEST_SKIP() << "Wine's TCP table names no owning process";
    }
    EXPECT_EQ(owner, Owner::self);
    auto client = system::connect_tcp("127.0.0.1", port, 2s);
    ASSERT_TRUE(client);
    ASSERT_EQ(system::wait_readable(*listener, 5s), system::WaitResult::ready);
    auto accepted = system::accept_connection(*listener);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(system::loopback_peer_owner(*accepted), Owner::self);
}

// The pipe's DACL as a client sees it: one entry, allowing this user.
void expect_only_this_user(HANDLE client) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    EXPECT_EQ(std::wstring(text), system::current_user_sid());
    LocalFree(text);
    LocalFree(descriptor);
}

TEST(WinUserEndpoint, PipeOfThisUserAndSession) {
    const std::string name = "quorvel-test-" + std::to_string(GetCurrentProcessId());
    std::string address;
    {
        system::UserEndpoint endpoint(name);
        ASSERT_TRUE(endpoint.valid());
        address = endpoint.address();
        EXPECT_EQ(address, "\\\\.\\pipe\\" + name + "-" +
                               std::to_string(system::current_session()) + "-" +
                               base::narrow(system::current_user_sid().c_str()));
        EXPECT_FALSE(system::UserEndpoint(name).valid()) << "a second pipe of the name";

        const auto receive = [&] {
            std::pair<system::UserEndpoint::Received, std::string> got;
            got.first = endpoint.receive(got.second, 64, 5s);
            return got;
        };
        // Another process of this user sends through the pipe, having let this one bring its
        // window forward (8: the foreground right went to no process or to another).
        std::pair<system::UserEndpoint::Received, std::string> got;
        std::thread receiver([&] { got = receive(); });
        EXPECT_EQ(
            run_child({L"send-endpoint", base::widen(name), std::to_wstring(GetCurrentProcessId())})
                .exit_code,
            0u);
        receiver.join();
        EXPECT_EQ(got.first, system::UserEndpoint::Received::message);
        EXPECT_EQ(got.second, "OPEN_CONFIG");

        // What the pipe lets in: this user only.
        receiver = std::thread([&] { got = receive(); });
        HANDLE client = INVALID_HANDLE_VALUE;
        for (int i = 0; i < 200 && client == INVALID_HANDLE_VALUE; ++i) {
            client = CreateFileW(base::widen(address).c_str(), GENERIC_WRITE | READ_CONTROL, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
            if (client == INVALID_HANDLE_VALUE) {
                WaitNamedPipeW(base::widen(address).c_str(), 50);
            }
        }
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        expect_only_this_user(client);
        CloseHandle(client);
        receiver.join();
        EXPECT_EQ(got.first, system::UserEndpoint::Received::message);
        EXPECT_EQ(got.second, "");

        receiver = std::thread([&] { got = receive(); });
        Sleep(50);
        endpoint.wake();
        receiver.join();
        EXPECT_EQ(got.first, system::UserEndpoint::Received::woken);
    }
    EXPECT_FALSE(system::send_to_user_endpoint(name, "OPEN_CONFIG", 500ms)) << "gone";
}

// The port taken, the listener takes this user's pipe, under a name whose last part is fresh and
// kept in the user's settings folder: a pipe made first under the name that can be guessed (by
// another user, on a real machine) does not keep it out, and a second start finds it.
TEST(WinActivation, PortTakenMeansThePerUserPipe) {
    auto taken = system::listen_tcp("127.0.0.1", 0, 2);
    ASSERT_TRUE(taken);
    const std::uint16_t port = system::local_port(*taken);
    const std::string name = "quorvel-activation-" + std::to_string(GetCurrentProcessId());
    system::UserEndpoint squatter(name);
    ASSERT_TRUE(squatter.valid());
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::filesystem::path key_file =
        std::filesystem::path(temp) / ("quorvel-activation-" + name + ".key");
    std::atomic<int> activations{0};
    {
        orchestrator::ActivationServer server([&] { ++activations; }, port, name);
        server.set_endpoint_key_file(key_file);
        server.start();
        EXPECT_EQ(server.wait_listening(10s), 0);
        const std::string address = server.user_endpoint();
        ASSERT_NE(address, "");
        EXPECT_NE(address, squatter.address());
        EXPECT_EQ(address.rfind(squatter.address() + "-", 0), 0u) << address;
        EXPECT_EQ(address.size(), squatter.address().size() + 33) << address;
        EXPECT_TRUE(orchestrator::notify_running_instance(port, name, key_file));
        for (int i = 0; i < 400 && activations == 0; ++i) {
            Sleep(25);
        }
        EXPECT_EQ(activations.load(), 1);
        server.stop();
    }
    std::filesystem::remove(key_file);
}

}  // namespace
}  // namespace agent::wintest
