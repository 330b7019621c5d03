// The byte blobs of DPAPI's calls (CryptProtectData, CryptUnprotectData), shared by the user's
// token and the machine's.
#pragma once

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <string>
#include <string_view>

namespace agent::config::dpapi {

// `bytes` as a call's input; it must outlive the call.
inline DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

// A call's output as bytes of our own; the system's copy is wiped and freed.
inline std::string take(DATA_BLOB& out) {
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

}  // namespace agent::config::dpapi
