/*
 * Checks that a lock file admits one holder at a time, carries the holder's pid and stays on disk
 * after release. A forked child plays the competing process: the constructor returns only once the
 * child has tried the lock and reported the result over one pipe, so the tests need no sleeps.
 * Closing the other pipe ends the child, and the parent waits for its exit before trying the lock
 * itself.
 */
#include "orchestrator/single_instance.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace agent::orchestrator {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A child process that takes the lock and holds it until told to end.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& path) {
        int ready[2];
        int done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            SingleInstanceLock lock(path);
            const char ok = lock.acquire() ? '1' : '0';
            [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
            char c;
            // Returns at end of file once the parent closes its end. The _exit that follows skips
            // the lock's destructor, so only the kernel frees the lock.
            [[maybe_unused]] auto r = ::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        // Stays '0' if the child dies before writing, because read then meets end of file.
        char ok = '0';
        [[maybe_unused]] auto r = ::read(ready[0], &ok, 1);
        ::close(ready[0]);
        acquired_ = ok == '1';
    }
    ~LockHolder() { end(); }
    bool acquired() const { return acquired_; }
    pid_t pid() const { return pid_; }
    void end() {
        if (done_ >= 0) {
            ::close(done_);
            // Makes the destructor's end() do nothing after an explicit one; a second close could
            // hit a reused descriptor.
            done_ = -1;
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool acquired_ = false;
};

TEST(SingleInstanceLock, AnotherProcessHoldingTheLockKeepsUsOut) {
    TempDir tmp;
    const auto path = tmp / "sub" / "printer_agent.lock";
    LockHolder holder(path);
    ASSERT_TRUE(holder.acquired());
    EXPECT_EQ(read_file(path), std::to_string(holder.pid()));

    SingleInstanceLock lock(path);
    EXPECT_FALSE(lock.acquire());
    holder.end();  // the system drops the lock with the process
    EXPECT_TRUE(lock.acquire());
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

TEST(SingleInstanceLock, StaleFileWithLongerPidHoldsOnlyTheNewPid) {
    TempDir tmp;
    const auto path = tmp / "printer_agent.lock";
    // Longer than the new pid, so overwriting without truncating would leave old digits behind it.
    write_file(path, "99999999999999\n");
    SingleInstanceLock lock(path);
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

TEST(SingleInstanceLock, ReleaseIsSafeTwiceAndLetsOthersIn) {
    TempDir tmp;
    const auto path = tmp / "printer_agent.lock";
    SingleInstanceLock lock(path);
    ASSERT_TRUE(lock.acquire());
    {
        // Open-file-description locks also keep out a second open of the same process.
        SingleInstanceLock second(path);
        EXPECT_FALSE(second.acquire());
    }
    lock.release();
    lock.release();
    EXPECT_TRUE(std::filesystem::exists(path));  // never deleted
    LockHolder holder(path);
    EXPECT_TRUE(holder.acquired());
}

TEST(SingleInstanceLock, FolderThatCannotBeCreatedThrows) {
    TempDir tmp;
    write_file(tmp / "file", "x");
    SingleInstanceLock lock(tmp / "file" / "printer_agent.lock");
    EXPECT_THROW(lock.acquire(), std::system_error);
}

}  // namespace
}  // namespace agent::orchestrator
