// Detached signatures of the update feed, in minisign's format: Ed25519, made with a key whose
// 8-byte ID the signature names, over the BLAKE2b-512 hash of the file ("ED"; the older "Ed"
// signs the file itself), plus a second signature over the first and its trusted comment.
// A vendor signs with minisign or with scripts/sign-release; the agent checks with OpenSSL.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::update {

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};

// A public key as minisign writes it: its base64 line ("RWQ..."), alone or after its
// "untrusted comment:" line. Nothing for anything else.
std::optional<PublicKey> parse_public_key(std::string_view text);
// Public keys separated by commas, semicolons or white space; the first that does not parse
// makes the whole list empty (a build given a bad key must not run with part of it).
std::vector<PublicKey> parse_public_keys(std::string_view text);

enum class SignatureCheck {
    valid,
    missing,      // no signature text at all
    malformed,    // not a minisign signature
    unknown_key,  // signed with a key that is not among the program's
    bad,          // the signature does not match the file or its trusted comment
};

// Checks `signature` (the text of the .minisig file) over `data` against `keys`. Reads nothing
// of `data` but its bytes.
SignatureCheck verify_signature(std::string_view data, std::string_view signature,
                                const std::vector<PublicKey>& keys);

// The message for the log, in the agent's language.
std::string describe(SignatureCheck check);

}  // namespace agent::update
