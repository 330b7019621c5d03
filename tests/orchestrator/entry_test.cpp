/*
 * Checks three start-up helpers: recognising the background option, pointing the printer driver at
 * its capabilities file, and finding the packaged data folder. The last two depend on the
 * environment and the disk, so their tests arrange those first.
 */
#include "orchestrator/entry.h"

#include "escpos/driver.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace agent::orchestrator {
namespace {

TEST(Entry, BackgroundOptionInAnyLetterCaseOnly) {
    // The option must be one whole argument, at any position: an appended value, missing dashes or
    // a leading space each prevent a match.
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

TEST(Entry, PackagedBuildPointsTheDriverAtItsDatabaseUnlessAlreadySet) {
    {
        // The inner block ends this guard before the second case puts its own value in the same
        // variable.
        test::ScopedEnv unset(escpos::CAPABILITIES_ENV, nullptr);
        point_driver_at_capabilities("/opt/quorvel/bin");
        EXPECT_STREQ(std::getenv(escpos::CAPABILITIES_ENV),
                     "/opt/quorvel/bin/escpos/capabilities.json");
    }
    test::ScopedEnv set(escpos::CAPABILITIES_ENV, "/etc/mine.json");
    point_driver_at_capabilities("/opt/quorvel/bin");
    EXPECT_STREQ(std::getenv(escpos::CAPABILITIES_ENV), "/etc/mine.json");
}

TEST(Entry, PackagedDataFolderIsTheInstalledShareFolderElseTheExecutablesOwn) {
    test::TempDir tmp;
    const auto bin = tmp / "usr" / "bin";
    std::filesystem::create_directories(bin);
    // A build tree, or everything in one folder: the data lie beside the executable.
    EXPECT_EQ(packaged_data_dir(bin), bin);
    // The same `bin` now gives a different answer, so the result must follow the disk at each
    // call, not a remembered one.
    std::filesystem::create_directories(tmp / "usr" / "share" / "quorvel-printer-agent");
    EXPECT_EQ(packaged_data_dir(bin), tmp / "usr" / "share" / "quorvel-printer-agent");
    EXPECT_EQ(packaged_data_dir(""), "");
}

}  // namespace
}  // namespace agent::orchestrator
