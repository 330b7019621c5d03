// Whom the MSI package starts the agent again for (installer/desktop_user_win32.h): only for the
// desktop's user. Wine runs one user, so a desktop of another account than the installing one
// (a technician's elevated prompt in the person's session, msiexec as SYSTEM) is given here as
// its SIDs; the live desktop of the prefix is this user's.
#include "installer/desktop_user_win32.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

namespace agent::wintest {
namespace {

std::vector<BYTE> sid(const wchar_t* text) {
    PSID value = nullptr;
    if (!ConvertStringSidToSidW(text, &value)) {
        ADD_FAILURE() << "bad SID in the table";
        return {};
    }
    std::vector<BYTE> copy(static_cast<BYTE*>(value),
                           static_cast<BYTE*>(value) + GetLengthSid(value));
    LocalFree(value);
    return copy;
}

TEST(WinDesktopUser, TheAgentStartsAgainOnlyForTheDesktopsUser) {
    constexpr const wchar_t* PERSON = L"S-1-5-21-1004336348-1177238915-682003330-1001";
    constexpr const wchar_t* TECHNICIAN = L"S-1-5-21-1004336348-1177238915-682003330-1107";
    constexpr const wchar_t* SYSTEM = L"S-1-5-18";
    // The desktop's user (nullptr: a shell whose user cannot be read, or no shell) and the
    // installing account's (nullptr: unknown).
    struct Case {
        const char* name;
        bool shell;
        const wchar_t* desktop;
        const wchar_t* installing;
        bool starts;
    };
    for (const Case& c : {
             Case{"the person installs", true, PERSON, PERSON, true},
             Case{"a technician's prompt on the person's desktop", true, PERSON, TECHNICIAN, false},
             Case{"msiexec as SYSTEM beside the person's desktop", true, PERSON, SYSTEM, false},
             Case{"a desktop whose user cannot be read", true, nullptr, PERSON, false},
             Case{"the installing account unknown", true, PERSON, nullptr, false},
             Case{"no desktop shell at all", false, nullptr, SYSTEM, true},
         }) {
        installer::DesktopUser desktop;
        desktop.shell = c.shell;
        if (c.desktop != nullptr) {
            desktop.user = sid(c.desktop);
        }
        const std::vector<BYTE> installing =
            c.installing != nullptr ? sid(c.installing) : std::vector<BYTE>{};
        EXPECT_EQ(installer::starts_as_desktop_user(desktop, installing), c.starts) << c.name;
    }
}

// The prefix's own desktop, when Wine shows one, is this user's: an upgrade there starts the
// agent again (wine_installer_tests sees it start).
TEST(WinDesktopUser, ThisUsersOwnDesktopCounts) {
    const auto self = base::token_user(GetCurrentProcess());
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE(installer::starts_as_desktop_user(installer::desktop_user(), *self));
}

}  // namespace
}  // namespace agent::wintest
