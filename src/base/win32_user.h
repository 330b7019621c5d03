// The user a Windows process runs as, for access checks and access lists.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on
#include <optional>
#include <sddl.h>
#include <string>
#include <vector>

namespace agent::base {

// The user SID of `process`'s token; nothing when the token cannot be read.
inline std::optional<std::vector<BYTE>> token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    const bool read =
        size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size) != 0;
    CloseHandle(token);
    if (!read) {
        return std::nullopt;
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
    if (!IsValidSid(sid)) {
        return std::nullopt;
    }
    std::vector<BYTE> copy(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) {
        return std::nullopt;
    }
    return copy;
}

// A SID as text ("S-1-5-21-…"); empty when it cannot be converted.
inline std::wstring sid_text(const std::vector<BYTE>& sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &text)) {
        return {};
    }
    std::wstring out(text);
    LocalFree(text);
    return out;
}

// Whether `sid` is an account an elevated step may trust with what it writes: the
// administrators, the system, the installer service (TrustedInstaller) or `self`, the account
// that runs the step (nullptr: none). Any other account that owns a folder, or may change it, can
// swap what is in it after the step has checked it.
inline bool trusted_account(PSID sid, PSID self) {
    if (sid == nullptr || !IsValidSid(sid)) {
        return false;
    }
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(sid, WinLocalSystemSid)) {
        return true;
    }
    PSID installer = nullptr;
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                               &installer)) {
        const bool same = EqualSid(sid, installer) != 0;
        LocalFree(installer);
        if (same) {
            return true;
        }
    }
    return self != nullptr && IsValidSid(self) && EqualSid(sid, self) != 0;
}

}  // namespace agent::base
