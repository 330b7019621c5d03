/*
 * Checks how the agent enters and leaves a desktop's autostart, and how a program path is written
 * into an Exec line. The fixture points XDG_CONFIG_HOME at a temporary folder, so enabling,
 * disabling and querying meet in one .desktop file there, which the tests also read or write
 * directly. Whether a command exists to register depends on a process-wide packaged-build flag
 * that each test needing it sets before enabling. The escaping is tested apart, as a pure function
 * of path and arguments.
 */
#include "system/startup.h"

#include "support/temp_dir.h"
#include "system/desktop_entry.h"
#include "system/program_path.h"

#include <gtest/gtest.h>

namespace agent::system {
namespace {

class Startup : public ::testing::Test {
protected:
    // Must stay declared before config, whose initializer takes this folder's path; members are
    // built in declaration order.
    test::TempDir tmp;
    test::ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().c_str()};
    std::filesystem::path entry() const {
        return tmp.path() / "autostart" / "QuorvelPrinterAgent.desktop";
    }
    // The flag outlives a test object, so it is put back here even when an ASSERT ends the test
    // early.
    ~Startup() override { set_packaged_build(false); }
};

TEST_F(Startup, PackagedBuildRegistersTheQuotedPathInBackground) {
    set_packaged_build(true);
    EXPECT_EQ(_build_command(), "\"" + executable_path().string() + "\" --background");
    EXPECT_FALSE(is_enabled());
    EXPECT_EQ(set_enabled(true), base::Outcome::success("Inicialização automática habilitada."));
    EXPECT_TRUE(is_enabled());
    const std::string text = test::read_file(entry());
    // The newlines at both ends make this match the whole line, so extra text before or after the
    // command fails.
    EXPECT_NE(text.find("\nExec=\"" + executable_path().string() + "\" --background\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_EQ(set_enabled(false), base::Outcome::success("Inicialização automática desabilitada."));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(is_enabled());
}

// What a desktop reads back from Exec: the string value's escapes undone, then the quoted
// argument's; each case must come back as the very path.
TEST(DesktopExecValue, PathsWithBlanksAndSpecialCharactersStayOneArgument) {
    // Escaping is applied twice when writing: a dollar sign gets one backslash for the quoted
    // argument, and that backslash is doubled for the string value, giving two. A backslash in the
    // path becomes two, then four. A percent sign is doubled instead, since a single one starts a
    // field code in Exec.
    const struct {
        const char* path;
        const char* exec;
    } rows[] = {
        {"/usr/bin/quorvel-printer-agent", R"("/usr/bin/quorvel-printer-agent" --background)"},
        {"/home/joão/Meus Programas/agente", R"("/home/joão/Meus Programas/agente" --background)"},
        {"/opt/a$b/100%/x", R"("/opt/a\\$b/100%%/x" --background)"},
        {R"(/opt/back\slash/x)", R"("/opt/back\\\\slash/x" --background)"},
        {R"(/opt/"aspas" e `crase`/x)", R"("/opt/\\"aspas\\" e \\`crase\\`/x" --background)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(desktop_exec_value(row.path, "--background"), row.exec) << row.path;
    }
}

TEST_F(Startup, DevelopmentRunRefusesAndWritesNothing) {
    set_packaged_build(false);
    EXPECT_EQ(_build_command(), std::nullopt);
    EXPECT_EQ(
        set_enabled(true),
        base::Outcome::failure(
            "Inicialização automática requer o executável gerado (dist\\printer_agent.exe)."));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    // Removing what is not there succeeds.
    EXPECT_EQ(set_enabled(false), base::Outcome::success("Inicialização automática desabilitada."));
}

TEST_F(Startup, WhatCountsAsRegistered) {
    // Nothing has enabled the startup here, so the autostart folder must be made before the entry
    // is written.
    std::filesystem::create_directories(entry().parent_path());
    // A non-blank Exec inside the [Desktop Entry] group is enough: the command is not compared
    // with this program's, so an entry left by an older path still counts.
    const struct {
        const char* content;
        bool registered;
    } rows[] = {
        {"[Desktop Entry]\nExec=   \n", false},
        {"[Desktop Entry]\nExec=\n", false},
        {"[Desktop Entry]\nName=x\n", false},
        {"[Other]\nExec=/bin/true\n", false},
        {"[Desktop Entry]\nExec=\"/opt/antigo/printer_agent\" --background\n", true},
        {"[Desktop Entry]\nExec = /bin/true\n", true},
    };
    for (const auto& row : rows) {
        test::write_file(entry(), row.content);
        EXPECT_EQ(is_enabled(), row.registered) << row.content;
    }
}

TEST_F(Startup, UnusableFolderGivesTheFailureWithTheSystemText) {
    // A regular file stands where the configuration folder should be, so creating anything below
    // it fails with ENOTDIR.
    test::write_file(tmp / "arquivo", "x");
    test::ScopedEnv blocked("XDG_CONFIG_HOME", (tmp / "arquivo").c_str());
    set_packaged_build(true);
    EXPECT_EQ(
        set_enabled(true),
        base::Outcome::failure("Falha ao atualizar inicialização automática: Not a directory"));
    set_packaged_build(false);
    // The folder is checked before the command, so a development run gets the same failure.
    EXPECT_EQ(
        set_enabled(true),
        base::Outcome::failure("Falha ao atualizar inicialização automática: Not a directory"));
    EXPECT_EQ(
        set_enabled(false),
        base::Outcome::failure("Falha ao atualizar inicialização automática: Not a directory"));
    // The query has no way to report an error, so an unreachable folder reads as not registered.
    EXPECT_FALSE(is_enabled());
}

}  // namespace
}  // namespace agent::system
