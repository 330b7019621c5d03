// Whose are loopback sockets: the rows of /proc/net/tcp read back, real sockets of this user and
// (as root) of another uid, and the per-user endpoint with its peer checks.
#include "system/socket_owner.h"

#include "support/temp_dir.h"
#include "system/loopback.h"
#include "system/socket_owner_linux.h"
#include "system/user_endpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace agent::system {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t NOBODY = 65534;

// 52379 is CC9B; 127.0.0.1 is 0100007F as the kernel prints it on a little-endian machine.
constexpr std::string_view TABLE =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    // Our listener on 127.0.0.1:52379.
    "   0: 0100007F:CC9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "31337 1 0000000000000000 100 0 0 10 0\n"
    // Another user's listener on every address, port 8080.
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
    "31338 1 0000000000000000 100 0 0 10 0\n"
    // A closed connection of port 40000 in TIME_WAIT: uid 0, no owner.
    "   2: 0100007F:9C40 0100007F:A1B2 06 00000000:00000000 03:00000F9A 00000000     0        0 "
    "0 3 0000000000000000\n"
    // A sender (41395) connected to 52379 and the listener's side of that connection.
    "   3: 0100007F:A1B3 0100007F:CC9B 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "31340 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:CC9B 0100007F:A1B3 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "31341 1 0000000000000000 20 4 30 10 -1\n"
    // The TIME_WAIT end of an earlier sender (41396) to 52379.
    "   5: 0100007F:A1B4 0100007F:CC9B 06 00000000:00000000 03:00000F9A 00000000     0        0 "
    "0 3 0000000000000000\n"
    // The listener's side of a sender (41397) whose own row is gone.
    "   6: 0100007F:CC9B 0100007F:A1B5 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "31342 1 0000000000000000 20 4 30 10 -1\n"
    // 127.0.0.2:8081: not where a sender to 127.0.0.1 goes.
    "   7: 0200007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 "
    "31343 1 0000000000000000 100 0 0 10 0\n"
    // On 8082, one listener on every address and one on 127.0.0.1: the specific one takes it.
    "   8: 00000000:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 "
    "31344 1 0000000000000000 100 0 0 10 0\n"
    "   9: 0100007F:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 "
    "31345 1 0000000000000000 100 0 0 10 0\n"
    // Senders (41398, 41399) that have closed their end: the kernel keeps the first only for the
    // closing handshake (uid 0), the second is held by no process any more (inode 0).
    "  10: 0100007F:A1B6 0100007F:CC9B 05 00000000:00000000 03:00000F9A 00000000     0        0 "
    "0 3 0000000000000000\n"
    "  11: 0100007F:A1B7 0100007F:CC9B 04 00000000:00000000 01:00000014 00000000  1001        0 "
    "0 2 0000000000000000 20 4 30 10 -1\n"
    // Not rows: an IPv6 row, a cut-off line, an empty line.
    "  12: 00000000000000000000000000000000:1F93 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1005        0 31346 1\n"
    "  13: 0100007F:1F94 00000000:0000 0A\n"
    "\n";

constexpr std::uint32_t LOOPBACK = 0x7F000001;

TEST(ActivationOwnerTable, RowsReadAsTheKernelWritesThem) {
    const auto rows = parse_proc_net_tcp(TABLE);
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows[0].local, (TcpEndpoint{LOOPBACK, 52379}));
    EXPECT_EQ(rows[0].remote, (TcpEndpoint{0, 0}));
    EXPECT_EQ(rows[0].state, TcpState::listen);
    EXPECT_EQ(rows[0].owner, 1000u);
    EXPECT_EQ(rows[2].state, TcpState::unowned);
    EXPECT_EQ(rows[11].state, TcpState::unowned);
    EXPECT_EQ(rows[3].local, (TcpEndpoint{LOOPBACK, 41395}));
    EXPECT_EQ(rows[3].state, TcpState::other);
    EXPECT_EQ(rows[7].local, (TcpEndpoint{0x7F000002, 8081}));
}

TEST(ActivationOwnerTable, ListenerOfAPort) {
    const auto rows = parse_proc_net_tcp(TABLE);
    const struct {
        std::uint16_t port;
        std::optional<std::uint32_t> owner;
    } cases[] = {
        {52379, 1000},          // ours, on 127.0.0.1
        {8080, 1001},           // another uid, on every address
        {40000, std::nullopt},  // only a TIME_WAIT row: nobody listens, and surely not root
        {41395, std::nullopt},  // a connection, not a listener
        {8081, std::nullopt},   // bound to 127.0.0.2 only
        {8082, 1004},           // 127.0.0.1 before every address
        {8083, std::nullopt},   // IPv6 rows are not read here
        {8084, std::nullopt},   // a cut-off row
        {0xCC9A, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listener_row_owner(rows, c.port), c.owner) << c.port;
    }
}

TEST(ActivationOwnerTable, PeerOfAConnection) {
    const auto rows = parse_proc_net_tcp(TABLE);
    const TcpEndpoint listener{LOOPBACK, 52379};
    // The peer's own row counts, never the listener's side of the connection.
    EXPECT_EQ(connection_row_owner(rows, {LOOPBACK, 41395}, listener), 1001u);
    EXPECT_EQ(connection_row_owner(rows, listener, {LOOPBACK, 41395}), 1000u);
    EXPECT_EQ(connection_row_owner(rows, {LOOPBACK, 41396}, listener), std::nullopt)
        << "a TIME_WAIT row names no owner";
    EXPECT_EQ(connection_row_owner(rows, {LOOPBACK, 41397}, listener), std::nullopt)
        << "the peer's row is gone";
    EXPECT_EQ(connection_row_owner(rows, {LOOPBACK, 41398}, listener), std::nullopt)
        << "a closed sender is not root";
    EXPECT_EQ(connection_row_owner(rows, {LOOPBACK, 41399}, listener), std::nullopt)
        << "a closed sender names no owner";
    EXPECT_EQ(connection_row_owner({}, {LOOPBACK, 41395}, listener), std::nullopt);
}

TEST(ActivationOwnerTable, RowsThatDisagreeNameNobody) {
    std::vector<TcpRow> rows = {{{LOOPBACK, 9000}, {}, TcpState::listen, 1000},
                                {{LOOPBACK, 9000}, {}, TcpState::listen, 1001},
                                {{LOOPBACK, 9001}, {}, TcpState::listen, 1000},
                                {{LOOPBACK, 9001}, {}, TcpState::listen, 1000}};
    EXPECT_EQ(listener_row_owner(rows, 9000), std::nullopt);
    EXPECT_EQ(listener_row_owner(rows, 9001), 1000u);
}

// A socket created while this thread's file-system uid is `uid`: the kernel records that uid as
// the socket's owner.
template <typename Make>
auto as_uid(std::uint32_t uid, Make make) {
    ::setfsuid(uid);
    auto made = make();
    ::setfsuid(::geteuid());
    return made;
}

bool is_root() {
    return ::geteuid() == 0;
}

TEST(ActivationOwnerLive, SocketsOfThisUserAndOfAnother) {
    auto listener = listen_tcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(listener);
    const std::uint16_t port = local_port(*listener);
    EXPECT_EQ(loopback_listener_owner(port), Owner::self);

    auto client = connect_tcp("127.0.0.1", port, 2s);
    ASSERT_TRUE(client);
    ASSERT_EQ(wait_readable(*listener, 2s), WaitResult::ready);
    auto accepted = accept_connection(*listener);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(loopback_peer_owner(*accepted), Owner::self);

    listener.reset();
    EXPECT_EQ(loopback_listener_owner(port), Owner::unknown) << "nobody listens";

    if (!is_root()) {
        GTEST_SKIP() << "sockets of another uid need root";
    }
    auto foreign = as_uid(NOBODY, [] { return listen_tcp("127.0.0.1", 0, 4); });
    ASSERT_TRUE(foreign);
    EXPECT_EQ(loopback_listener_owner(local_port(*foreign)), Owner::other);

    auto mine = listen_tcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(mine);
    auto intruder = as_uid(NOBODY, [&] { return connect_tcp("127.0.0.1", local_port(*mine), 2s); });
    ASSERT_TRUE(intruder);
    ASSERT_EQ(wait_readable(*mine, 2s), WaitResult::ready);
    auto from_intruder = accept_connection(*mine);
    ASSERT_TRUE(from_intruder);
    EXPECT_EQ(loopback_peer_owner(*from_intruder), Owner::other);
}

// A lookup reads the whole table at once into a buffer made for the largest table. That buffer
// goes back to the system when the lookup ends: the settings window opened from a second start
// looks up its peer every time, and megabytes left with the allocator each time are megabytes
// the agent keeps for good.
TEST(ActivationOwnerLive, ALookupLeavesNoMemoryWithTheAllocator) {
    auto listener = listen_tcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(listener);
    const std::uint16_t port = local_port(*listener);
    const auto held = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return m.arena + m.hblkhd;  // the heaps' size and the mapped blocks still in use
    };
    ::malloc_trim(0);  // what earlier tests left free in the heap is not counted
    const std::size_t before = held();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(loopback_listener_owner(port), Owner::self);
    }
    // The rows of a test machine take a few kilobytes; the buffer is a megabyte and more.
    EXPECT_LT(held(), before + 512 * 1024) << "the read buffer stayed with the allocator";
}

// Runs `body` in a child process whose uids are all `uid`; its result is the child's exit status.
// The child uses system calls only (the test process has threads).
template <typename Body>
int in_process_of_uid(std::uint32_t uid, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool switched = ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
                              ::syscall(SYS_setresuid, uid, uid, uid) == 0;
        ::_exit(switched ? body() : 100);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// For a child process: connects to `addr`, sends the activation message and waits until the
// listener closes. 0 when it got connected (a listener that has already closed may refuse the
// bytes).
int connect_and_send(const sockaddr_un& addr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return 1;
    }
    (void)::send(fd, "OPEN_CONFIG", 11, MSG_NOSIGNAL);
    char byte;
    (void)::read(fd, &byte, 1);
    return 0;
}

// For a child process: listens on `addr`, writes a byte to `ready`, and gives the number of
// bytes that its first connection sends (100 and up: a failure of its own).
int listen_and_count(const sockaddr_un& addr, int ready) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 2) != 0 || ::write(ready, "r", 1) != 1) {
        return 101;
    }
    const int conn = ::accept(fd, nullptr, nullptr);
    char buf[64];
    const ssize_t n = ::read(conn, buf, sizeof(buf));
    ::unlink(addr.sun_path);
    return n < 0 ? 102 : static_cast<int>(n);
}

class UserEndpointTest : public ::testing::Test {
protected:
    test::TempDir runtime;
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().c_str()};
    const std::string name = "endpoint-test";
    std::filesystem::path path() const { return runtime.path() / (name + ".sock"); }

    // Receives on `endpoint` on a thread of its own while `send` runs here.
    template <typename Send>
    std::pair<UserEndpoint::Received, std::string> exchange(UserEndpoint& endpoint, Send send) {
        std::pair<UserEndpoint::Received, std::string> got{UserEndpoint::Received::failed, ""};
        std::thread receiver([&] { got.first = endpoint.receive(got.second, 64, 2s); });
        send();
        receiver.join();
        return got;
    }
};

TEST_F(UserEndpointTest, OnlyThisUserReachesItAndItGoesAway) {
    {
        UserEndpoint endpoint(name);
        ASSERT_TRUE(endpoint.valid());
        EXPECT_EQ(endpoint.address(), path().string());
        EXPECT_EQ(user_endpoint_address(name), path().string());
        struct stat st {};
        ASSERT_EQ(::lstat(path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        bool sent = false;
        const auto got =
            exchange(endpoint, [&] { sent = send_to_user_endpoint(name, "OPEN_CONFIG", 2s); });
        EXPECT_TRUE(sent);
        EXPECT_EQ(got.first, UserEndpoint::Received::message);
        EXPECT_EQ(got.second, "OPEN_CONFIG");

        if (is_root()) {
            // A process of another uid gets in (root's folder lets it) and is refused by its
            // credentials.
            ::chmod(path().c_str(), 0666);
            ::chmod(runtime.path().c_str(), 0755);
            const sockaddr_un addr = unix_address(path());
            const auto refused = exchange(endpoint, [&] {
                EXPECT_EQ(in_process_of_uid(NOBODY, [&] { return connect_and_send(addr); }), 0);
            });
            EXPECT_EQ(refused.first, UserEndpoint::Received::refused);
        }

        std::thread waker([&] {
            std::this_thread::sleep_for(50ms);
            endpoint.wake();
        });
        std::string message;
        EXPECT_EQ(endpoint.receive(message, 64, 2s), UserEndpoint::Received::woken);
        waker.join();
        EXPECT_EQ(endpoint.receive(message, 64, 2s), UserEndpoint::Received::woken)
            << "stays woken";
    }
    EXPECT_FALSE(std::filesystem::exists(path())) << "the socket file outlived the endpoint";
    EXPECT_FALSE(send_to_user_endpoint(name, "OPEN_CONFIG", 1s)) << "nobody listens";
}

TEST_F(UserEndpointTest, LeftoverSocketFileIsTakenOver) {
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un addr = unix_address(path());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);  // its process is gone; the file stays
    }
    EXPECT_FALSE(send_to_user_endpoint(name, "OPEN_CONFIG", 1s));
    UserEndpoint endpoint(name);
    EXPECT_TRUE(endpoint.valid());
}

TEST_F(UserEndpointTest, NoneWithoutAFolderOfThisUsersOwn) {
    {
        test::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(user_endpoint_address(name), "");
        EXPECT_FALSE(UserEndpoint(name).valid());
    }
    {
        test::ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
        EXPECT_EQ(user_endpoint_address(name), "");
    }
    if (!is_root()) {
        GTEST_SKIP() << "a folder of another uid needs root";
    }
    ASSERT_EQ(::chown(runtime.path().c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(user_endpoint_address(name), "");
    EXPECT_FALSE(UserEndpoint(name).valid());
}

TEST_F(UserEndpointTest, ListenerOfAnotherUidGetsNothing) {
    if (!is_root()) {
        GTEST_SKIP() << "a listener of another uid needs root";
    }
    // Someone else's socket in the place of ours (the folder lets them in here).
    ::chmod(runtime.path().c_str(), 0777);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const sockaddr_un addr = unix_address(path());
    std::thread squatter([&] {
        EXPECT_EQ(in_process_of_uid(NOBODY, [&] { return listen_and_count(addr, ready[1]); }), 0)
            << "bytes reached the other uid's listener";
    });
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_FALSE(send_to_user_endpoint(name, "OPEN_CONFIG", 2s));
    squatter.join();
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace agent::system
