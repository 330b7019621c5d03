#include "base/win32_text.h"
#include "token_protection.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <string>

namespace agent::config {

namespace {

std::string last_error_text() {
    const DWORD code = GetLastError();
    return "[WinError " + std::to_string(code) + "] " + base::error_text(code);
}

DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

std::string take(DATA_BLOB& out) {
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return bytes;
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
