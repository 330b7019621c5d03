// Protection of the access token for the current user. Implemented once per platform:
// token_protection_win32.cpp (Windows data protection) and token_protection_openssl.cpp
// (AES-256-GCM with a per-user key file in the settings folder).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent::config {

class TokenProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns the protected blob for `plain` (the token's UTF-8 bytes). Throws TokenProtectionError.
// `settings_dir` is where a backend keeps per-user material it needs.
std::string protect_token(std::string_view plain, const std::filesystem::path& settings_dir);

// Returns the bytes that `protect_token` was given. A blob in the old unprotected form (the
// token's bytes themselves) comes back unchanged where the backend can tell it apart.
// Throws TokenProtectionError.
std::string unprotect_token(std::string_view blob, const std::filesystem::path& settings_dir);

}  // namespace agent::config
