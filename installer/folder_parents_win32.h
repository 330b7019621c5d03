// The folders above the setup program's installation folder. The agent runs from that folder at
// every person's sign-in (and an administrator's): a user who may rename one of its parents
// (C:\Apps, which they made, or which an administrator made under C:\ and so lets every signed-in
// user change) can move the program aside and put a folder of their own in its place, whatever
// the access list of the program's own folder. So every parent that is there must be owned by the
// administrators, the system, the installer service or the installing account, and let nobody
// else delete it, change its access list or owner, or delete what it holds; the parents that are
// not there yet are made with the program folder's own access list. Header-only, for the setup
// program's step (msi_actions_win32.cpp exports it) and its tests.
#pragma once

#include "base/win32_user.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <string>
#include <vector>

namespace agent::installer {

// The program folder's access list: the system and the administrators full control, users read
// and execute, not inherited from above; what it holds takes the same.
constexpr const wchar_t* PROTECTED_FOLDER_SDDL =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// True when `owner` and `dacl` (a parent's) let an account other than the trusted ones rename or
// replace the folders below it: own it, or be granted delete, a change of access list or owner,
// full control, or the deletion of what it holds (base::trusted_account says who is trusted) (a
// drive's root cannot be renamed: only the last counts there). No access list at all grants
// everything to everyone. Entries that only pass on to what the folder holds (inherit-only) do not
// apply to the folder itself.
inline bool others_may_move(PSID owner, PACL dacl, PSID self, bool root) {
    if (!base::trusted_account(owner, self) || dacl == nullptr) {
        return true;
    }
    const DWORD moving =
        (root ? 0 : DELETE) | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | FILE_DELETE_CHILD;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            return true;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & moving) != 0 && !base::trusted_account(sid, self)) {
            return true;
        }
    }
    return false;
}

// `folder`'s parents, nearest first, down to the drive's root ("C:\") or the share's
// ("\\server\share\"). `folder` is a full path.
inline std::vector<std::wstring> parents_of(std::wstring folder) {
    while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    std::size_t root_end = std::wstring::npos;  // the root's length, its last backslash included
    if (folder.size() >= 2 && folder[1] == L':') {
        root_end = 3;
    } else if (folder.rfind(L"\\\\", 0) == 0) {
        const std::size_t server = folder.find(L'\\', 2);
        const std::size_t share =
            server == std::wstring::npos ? std::wstring::npos : folder.find(L'\\', server + 1);
        root_end = share == std::wstring::npos ? std::wstring::npos : share + 1;
    }
    std::vector<std::wstring> parents;
    if (root_end == std::wstring::npos || folder.size() < root_end) {
        return parents;
    }
    for (std::size_t cut = folder.find_last_of(L"\\/");
         cut != std::wstring::npos && cut >= root_end; cut = folder.find_last_of(L"\\/", cut - 1)) {
        parents.push_back(folder.substr(0, cut));
    }
    parents.push_back(folder.substr(0, root_end - 1) + L"\\");
    return parents;
}

// The outcome of prepare_parents: 0 when every parent is safe (the missing ones made), else the
// system's error number, or MOVABLE_PARENT with `parent` naming the first parent another account
// could move.
constexpr DWORD MOVABLE_PARENT = 0xFFFF0001;

inline DWORD prepare_parents(const std::wstring& folder, PSID self, std::wstring& parent) {
    const std::vector<std::wstring> parents = parents_of(folder);
    if (parents.empty()) {
        return ERROR_BAD_PATHNAME;
    }
    // The parents that are there are checked; those that are not are made afterwards, from
    // the top down, each with the program folder's access list.
    std::vector<std::wstring> missing;
    for (std::size_t i = 0; i < parents.size(); ++i) {
        const std::wstring& path = parents[i];
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                return error;
            }
            missing.push_back(path);
            continue;
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return ERROR_DIRECTORY;
        }
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD read = GetNamedSecurityInfoW(
            path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &owner, nullptr, &dacl, nullptr, &descriptor);
        if (read != ERROR_SUCCESS) {
            return read;
        }
        const bool movable = others_may_move(owner, dacl, self, i + 1 == parents.size());
        LocalFree(descriptor);
        if (movable) {
            parent = path;
            return MOVABLE_PARENT;
        }
    }
    PSECURITY_DESCRIPTOR protected_descriptor = nullptr;
    if (!missing.empty() &&
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(
            PROTECTED_FOLDER_SDDL, SDDL_REVISION_1, &protected_descriptor, nullptr)) {
        return GetLastError();
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, protected_descriptor, FALSE};
    DWORD result = ERROR_SUCCESS;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // One that appeared since (another account's, made in between) fails here too.
        if (!CreateDirectoryW(it->c_str(), &attributes)) {
            result = GetLastError();
            break;
        }
    }
    if (protected_descriptor != nullptr) {
        LocalFree(protected_descriptor);
    }
    return result;
}

}  // namespace agent::installer
