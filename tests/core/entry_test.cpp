/*
 * Checks that background mode is chosen by an argument equal to --background as a whole, in any
 * letter case and at any position. An added value, a missing dash or a leading space makes it a
 * different argument.
 */
#include "core/entry.h"

#include <gtest/gtest.h>

namespace agent::core {
namespace {

TEST(Entry, BackgroundOptionInAnyLetterCaseOnly) {
    const struct {
        std::vector<std::string> args;
        bool background;
    } rows[] = {
        {{}, false},
        {{"--background"}, true},
        {{"--BACKGROUND"}, true},
        {{"x", "--BackGround", "y"}, true},
        {{"--background=1"}, false},
        {{"background"}, false},
        {{"-background"}, false},
        {{" --background"}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_background(row.args), row.background) << ::testing::PrintToString(row.args);
    }
}

}  // namespace
}  // namespace agent::core
