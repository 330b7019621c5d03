// Trimming the working set of this very process: what it gives back, and what it must keep.
#include "core/working_set.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace agent::core {
namespace {

TEST(WorkingSet, GivesBackLoadedCodeAndTheProgramRunsOn) {
    const std::size_t before = test::resident_read_only_file_kb(getpid());
    const TrimResult trimmed = trim_working_set();
    const std::size_t after = test::resident_read_only_file_kb(getpid());
    EXPECT_GT(trimmed.regions, 0u);
    EXPECT_GT(trimmed.bytes, 0u);
    EXPECT_LT(after, before);
    // Code and constants come back on use: the library code below runs as before.
    std::string text(1000, 'x');
    text.replace(10, 5, "abc");
    EXPECT_EQ(text.find("abc"), 10u);
    EXPECT_EQ(std::to_string(12345), "12345");
}

// A page-aligned constant of this program, in its read-only segment.
alignas(16384) const unsigned char PATCHED_CONSTANT[16384] = {1, 2, 3};

TEST(WorkingSet, KeepsAPrivatelyChangedReadOnlyPage) {
    // A debugger's breakpoint does this to code: the page is made writable, changed, made
    // read-only again. Dropping it would bring the file's bytes back and lose the change.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* start =
        reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(PATCHED_CONSTANT));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(start) % page, 0u);
    ASSERT_EQ(mprotect(start, page, PROT_READ | PROT_WRITE), 0);
    start[0] = 42;
    ASSERT_EQ(mprotect(start, page, PROT_READ), 0);

    trim_working_set();
    const volatile unsigned char* read = PATCHED_CONSTANT;
    EXPECT_EQ(read[0], 42);
    EXPECT_EQ(read[1], 2);
}

}  // namespace
}  // namespace agent::core
