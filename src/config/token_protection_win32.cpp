/*
 * Seals and opens the token with Windows data protection under the current user's account, which
 * keeps the key, so the settings folder is not used. Both directions turn a failed call into
 * TokenProtectionError.
 */
#include "base/win32_text.h"
#include "dpapi_blob_win32.h"
#include "token_protection.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <string>

namespace agent::config {

using dpapi::blob_of;
using dpapi::take;

namespace {

// The code is fetched before any string is built, since other calls may overwrite it.
std::string last_error_text() {
    const DWORD code = GetLastError();
    return "[WinError " + std::to_string(code) + "] " + base::error_text(code);
}

}  // namespace

std::string protect_token(std::string_view plain, const std::filesystem::path&) {
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"PrinterAgentToken", nullptr, nullptr, nullptr, 0, &out)) {
        throw TokenProtectionError(last_error_text());
    }
    return take(out);
}

std::string unprotect_token(std::string_view blob, const std::filesystem::path&) {
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        throw TokenProtectionError(last_error_text());
    }
    return take(out);
}

}  // namespace agent::config
