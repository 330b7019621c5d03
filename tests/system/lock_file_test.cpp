// Which failures of the lock mean "held elsewhere": the turns and the marker wait only for those;
// any other (a file system that cannot lock) must not read as a holder that never lets go.
#include "system/lock_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace agent::system {
namespace {

TEST(LockFile, OnlyAHolderElsewhereIsBusy) {
    test::TempDir dir;
    const NativeFile first = lock_file_open(dir / "a.lock");
    const NativeFile second = lock_file_open(dir / "a.lock");
    ASSERT_FALSE(lock_file_lock(first));
    const std::error_code held = lock_file_lock(second);
    ASSERT_TRUE(held);
    EXPECT_TRUE(lock_file_busy(held)) << held.message();
    lock_file_unlock(first);
    EXPECT_FALSE(lock_file_lock(second));
    lock_file_close(first);
    lock_file_close(second);

    for (const int error : {ENOLCK, EBADF, EINVAL, EIO}) {
        EXPECT_FALSE(lock_file_busy({error, std::generic_category()})) << error;
    }
    EXPECT_FALSE(lock_file_busy({}));
}

}  // namespace
}  // namespace agent::system
