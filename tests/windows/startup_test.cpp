// Start at login through the current user's Run key.
#include "system/startup.h"

#include "base/win32_text.h"
#include "system/program_path.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace agent::wintest {
namespace {

using system::is_enabled;
using system::set_enabled;

// Every test starts and ends with the value deleted and the packaged flag off, so no test depends
// on what another left behind. The value is the real one of the current user, reached through the
// fixture's own key handle. That lets a test compare what set_enabled stored with what is_enabled
// reports.
class WinStartup : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh Wine prefix may lack the key, which Windows always has.
        HKEY key = nullptr;
        // This call opens the key when it already exists and leaves its other values alone.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::widen(system::RUN_KEY_PATH).c_str(), 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        key_ = key;
        // The result is ignored because the value is normally absent. A value left by an
        // interrupted run would otherwise fail the tests that expect nothing registered.
        RegDeleteValueW(key_, name_.c_str());
        system::set_packaged_build(false);
    }
    void TearDown() override {
        RegDeleteValueW(key_, name_.c_str());
        RegCloseKey(key_);
        system::set_packaged_build(false);
    }
    void write(const std::wstring& data) {
        // The registry wants the size in bytes with the terminator included: the four characters
        // of the "blanks" row take (4 + 1) * 2 = 10 bytes.
        ASSERT_EQ(RegSetValueExW(key_, name_.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    std::optional<std::wstring> read() {
        wchar_t buf[2048];
        DWORD size = sizeof(buf);
        DWORD type = 0;
        // The size goes in as the buffer's 4096 bytes. Any failure reads as nullopt, which the
        // tests take to mean that no value is stored.
        if (RegQueryValueExW(key_, name_.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf),
                             &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        // A fatal ASSERT cannot be used here, since it returns without a value and this function
        // has one to return.
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        return std::wstring(buf);
    }

    HKEY key_ = nullptr;
    const std::wstring name_ = base::widen(system::RUN_VALUE_NAME);
};

TEST_F(WinStartup, PackagedBuildRegistersItsQuotedPathAndRemovesIt) {
    system::set_packaged_build(true);
    const base::Outcome on = set_enabled(true);
    EXPECT_TRUE(on.ok);
    EXPECT_EQ(on.message, system::STARTUP_ENABLED);
    EXPECT_TRUE(is_enabled());
    // The quotes keep a path with blanks together as one argument, and the option stays outside
    // them.
    EXPECT_EQ(read(), L"\"" + system::executable_path().wstring() + L"\" --background");

    const base::Outcome off = set_enabled(false);
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.message, system::STARTUP_DISABLED);
    EXPECT_FALSE(is_enabled());
    EXPECT_EQ(read(), std::nullopt);
}

// SetUp has left the packaged flag off, so this also shows that switching off is not refused in a
// development run.
TEST_F(WinStartup, RemovingWhatIsNotThereSucceeds) {
    const base::Outcome off = set_enabled(false);
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.message, system::STARTUP_DISABLED);
    EXPECT_FALSE(is_enabled());
}

TEST_F(WinStartup, DevelopmentRunWritesNothing) {
    const base::Outcome on = set_enabled(true);
    EXPECT_FALSE(on.ok);
    EXPECT_EQ(on.message, system::STARTUP_NEEDS_PACKAGED);
    EXPECT_EQ(read(), std::nullopt);
}

struct StoredValue {
    // It becomes the last part of the test's name, where GoogleTest accepts only letters, digits
    // and underscores.
    const char* name;
    std::wstring data;
    bool registered;
};

class WinStartupValue : public WinStartup, public ::testing::WithParamInterface<StoredValue> {};

TEST_P(WinStartupValue, ReadsAsRegisteredOnlyWhenNotBlank) {
    write(GetParam().data);
    EXPECT_EQ(is_enabled(), GetParam().registered);
}

// The "other_program" row counts as registered although its command names a different executable:
// is_enabled asks whether a command is there, not whose it is.
INSTANTIATE_TEST_SUITE_P(
    Values, WinStartupValue,
    ::testing::Values(
        StoredValue{"empty", L"", false}, StoredValue{"blanks", L" \t  ", false},
        StoredValue{"other_program", L"\"C:\\Antigo\\agente.exe\" --background", true},
        StoredValue{"accented", L"\"C:\\Users\\João\\agente.exe\" --background", true}),
    [](const auto& row) { return std::string(row.param.name); });

// The executable in a folder with blanks and accented letters, as under C:\Users\João: the
// command it registers names that folder exactly.
TEST_F(WinStartup, PathWithBlanksAndAccentsIsRegisteredExactly) {
    TempFolder dir(L"João da Conceição\\Agente de Impressão");
    const auto copy = dir.path() / L"printer_agent.exe";
    std::filesystem::copy_file(system::executable_path(), copy);
    // The copy has to do the registering itself, because the expected command names the copy's
    // path and not that of this process. Its output is captured to explain a failure.
    const ChildResult child = run_child({L"register"}, false, copy);
    EXPECT_EQ(child.exit_code, 0u) << child.out;
    EXPECT_EQ(read(), L"\"" + copy.wstring() + L"\" --background");
    EXPECT_TRUE(is_enabled());
}

}  // namespace
}  // namespace agent::wintest
