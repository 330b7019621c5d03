// The parents of the setup program's folder (installer/folder_parents_win32.h): each one that is
// there must be one that no other account can rename or replace, and the missing ones are made.
// Wine reads every owner back as the running user and keeps no access list of its own, so the
// rule is tested on access lists written out (SDDL), and the walk on the prefix's folders.
#include "base/win32_user.h"
#include "installer/folder_parents_win32.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace agent::wintest {
namespace {

constexpr const wchar_t* SELF = L"S-1-5-21-1004336348-1177238915-682003330-1107";

// Whether a parent with the security descriptor `sddl` lets another account than SELF, the
// administrators, the system or the installer service move what is below it.
bool movable(const wchar_t* sddl, bool root) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        ADD_FAILURE() << "bad SDDL in the table";
        return false;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    PACL dacl = nullptr;
    BOOL present = FALSE;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    PSID self = nullptr;
    ConvertStringSidToSidW(SELF, &self);
    const bool result = installer::others_may_move(owner, present ? dacl : nullptr, self, root);
    LocalFree(self);
    LocalFree(descriptor);
    return result;
}

TEST(WinFolderParents, OnlyTheTrustedAccountsMayMoveAParent) {
    const std::wstring self = SELF;
    struct Case {
        const char* name;
        std::wstring sddl;
        bool root;
        bool movable;
    };
    for (const Case& c : {
             Case{"Program Files",
                  L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
                  L"D:P(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
                  L"(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
                  L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)",
                  false, false},
             // C:\ lets every signed-in user make folders in it, and passes them "modify".
             Case{"a drive's root",
                  L"O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
                  L"(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
                  true, false},
             Case{"a folder an administrator made under C:\\",
                  L"O:BAD:(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)",
                  false, true},
             Case{"a folder a user made under C:\\",
                  L"O:" + std::wstring(L"S-1-5-21-1-2-3-1001") + L"D:(A;ID;FA;;;BA)(A;ID;FA;;;SY)",
                  false, true},
             Case{"the installing account's own folder",
                  L"O:" + self + L"D:P(A;OICI;FA;;;" + self + L")(A;OICI;0x1200a9;;;BU)", false,
                  false},
             Case{"users may delete what it holds", L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x1200e9;;;BU)",
                  false, true},
             Case{"users may delete what the root holds",
                  L"O:SYD:(A;OICI;FA;;;BA)(A;;0x1200e9;;;BU)", true, true},
             Case{"everyone may change its access list",
                  L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x400a9;;;WD)", false, true},
             Case{"no access list: everyone may do anything", L"O:BA", false, true},
             Case{"a denial and an inherit-only grant take nothing from the folder",
                  L"O:BAD:P(A;OICI;FA;;;BA)(D;;FA;;;WD)(A;OICIIO;FA;;;BU)", false, false},
         }) {
        EXPECT_EQ(movable(c.sddl.c_str(), c.root), c.movable) << c.name;
    }
}

TEST(WinFolderParents, ParentsRunUpToTheRoot) {
    using List = std::vector<std::wstring>;
    EXPECT_EQ(installer::parents_of(L"C:\\Apps\\Quorvel\\Agente"),
              (List{L"C:\\Apps\\Quorvel", L"C:\\Apps", L"C:\\"}));
    EXPECT_EQ(installer::parents_of(L"C:\\Agente\\"), (List{L"C:\\"}));
    EXPECT_EQ(installer::parents_of(L"\\\\servidor\\apps\\Quorvel"),
              (List{L"\\\\servidor\\apps\\"}));
    EXPECT_EQ(installer::parents_of(L"Agente"), List{});
}

// In the prefix: the missing parents are made (and the folder itself is left to the setup);
// a parent that is a file is refused.
TEST(WinFolderParents, TheMissingParentsAreMade) {
    const auto self = base::token_user(GetCurrentProcess());
    ASSERT_TRUE(self.has_value());
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::filesystem::path base = std::filesystem::path(temp) / L"pais-da-pasta";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    const std::filesystem::path folder = base / L"Quorvel" / L"Agente de Impressão";
    std::wstring parent;
    auto* sid = static_cast<PSID>(const_cast<BYTE*>(self->data()));
    EXPECT_EQ(installer::prepare_parents(folder.wstring(), sid, parent), 0u) << parent.size();
    EXPECT_TRUE(std::filesystem::is_directory(base / L"Quorvel"));
    EXPECT_FALSE(std::filesystem::exists(folder));

    std::filesystem::remove_all(base / L"Quorvel");
    { std::ofstream(base / L"Quorvel") << "um arquivo"; }
    EXPECT_EQ(installer::prepare_parents(folder.wstring(), sid, parent),
              static_cast<DWORD>(ERROR_DIRECTORY));
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace agent::wintest
