// The Windows spooler's two-call enumeration (size, then fill, once more when the list grew)
// against scripted calls: what it reads, the buffers it asks for and the error it reports.
#include "spooler/enumeration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace agent::spooler {
namespace {

// The Windows two-call enumeration against a scripted spooler: each call's outcome, the bytes it
// needs, the entries it returns and the error it leaves behind.
struct EnumStep {
    bool ok;
    std::uint32_t needed;
    std::uint32_t returned;
    std::uint32_t error;  // set as the last error when the call fails
};

struct EnumCase {
    const char* name;
    std::vector<EnumStep> steps;
    std::optional<std::uint32_t> count;  // entries read, or nothing for a failure
    std::uint32_t error;                 // the error reported on failure
};

void PrintTo(const EnumCase& row, std::ostream* os) {
    *os << row.name;
}

class SpoolingEnumeration : public ::testing::TestWithParam<EnumCase> {};

TEST_P(SpoolingEnumeration, ReadsTheFirstCallThenRetriesOnceWhenTheListGrew) {
    const auto& row = GetParam();
    std::size_t next = 0;
    // A stale code from an earlier, unrelated call: a successful call does not clear it.
    std::uint32_t last_error = 2;
    std::vector<std::uint32_t> sizes;
    const EnumerationCalls calls{
        [&](unsigned char*, std::uint32_t size, std::uint32_t& needed, std::uint32_t& returned) {
            sizes.push_back(size);
            EXPECT_LT(next, row.steps.size()) << "one call too many";
            const EnumStep step = next < row.steps.size() ? row.steps[next++] : EnumStep{};
            needed = step.needed;
            returned = step.returned;
            if (!step.ok) {
                last_error = step.error;
            }
            return step.ok;
        },
        [&] { return last_error; }};
    std::uint32_t error = 0;
    const auto result = enumerate(calls, error);
    ASSERT_EQ(result.has_value(), row.count.has_value()) << "error " << error;
    if (result) {
        EXPECT_EQ(result->count, *row.count);
    } else {
        EXPECT_EQ(error, row.error);
    }
    EXPECT_EQ(next, row.steps.size()) << ::testing::PrintToString(sizes);
    // Every fill gets a buffer of the size the call before it asked for.
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        EXPECT_EQ(sizes[i], row.steps[i - 1].needed);
    }
}

constexpr std::uint32_t TOO_SMALL = ENUM_BUFFER_TOO_SMALL;
constexpr std::uint32_t ACCESS_DENIED = 5;

INSTANTIATE_TEST_SUITE_P(
    Table, SpoolingEnumeration,
    ::testing::Values(
        EnumCase{"empty_list_first_call_succeeds", {{true, 0, 0, 0}}, 0u, 0},
        EnumCase{"two_calls", {{false, 64, 0, TOO_SMALL}, {true, 64, 2, 0}}, 2u, 0},
        EnumCase{"too_small_yet_nothing_needed", {{false, 0, 0, TOO_SMALL}}, 0u, 0},
        // Wine's other answer for an empty queue: a failure that sets no error at all.
        EnumCase{"failed_without_an_error_and_nothing_needed", {{false, 0, 0, 0}}, 0u, 0},
        EnumCase{"list_grew_between_the_calls",
                 {{false, 64, 0, TOO_SMALL}, {false, 96, 0, TOO_SMALL}, {true, 96, 3, 0}},
                 3u,
                 0},
        EnumCase{"list_grew_twice",
                 {{false, 64, 0, TOO_SMALL}, {false, 96, 0, TOO_SMALL}, {false, 128, 0, TOO_SMALL}},
                 std::nullopt,
                 TOO_SMALL},
        EnumCase{"size_query_refused", {{false, 0, 0, ACCESS_DENIED}}, std::nullopt, ACCESS_DENIED},
        EnumCase{"fill_refused",
                 {{false, 64, 0, TOO_SMALL}, {false, 0, 0, ACCESS_DENIED}},
                 std::nullopt,
                 ACCESS_DENIED}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace agent::spooler
