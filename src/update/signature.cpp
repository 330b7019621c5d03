/*
 * Reads minisign public keys and signature texts, and checks a signature with OpenSSL.
 * verify_signature splits the text into four lines, decodes the two base64 ones, picks the key by
 * the ID in the first, then makes two Ed25519 checks: one over the data or its hash, one over the
 * first signature joined to the trusted comment. It answers valid only when both pass; otherwise
 * the result tells which stage stopped it. Keys go through the same line and base64 helpers.
 */
#include "signature.h"

#include "config/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace agent::update {

namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
// The final space belongs to the prefix: the signed comment text starts right after it.
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr std::size_t SIGNATURE_SIZE = 64;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The lines are views into `text`, which must outlive them. CRLF endings and blank lines at the
// end are dropped, but blank lines before other text are kept and count as lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && trim(lines.back()).empty()) {
        lines.pop_back();
    }
    return lines;
}

std::optional<std::string> decode(std::string_view text) {
    // Base64 only: a stray character is a malformed file, not one to skip.
    if (text.empty() ||
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789+/=") != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        return config::base64_decode(text);
    } catch (const config::Base64Error&) {
        return std::nullopt;
    }
}

// `signature` must point at SIGNATURE_SIZE bytes; its length is not passed, so verify_signature
// checks the decoded sizes first.
bool ed25519_verify(const PublicKey& key, const unsigned char* signature,
                    std::string_view message) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL takes the message in one
    // call.
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // OpenSSL returns 1 for a match and 0 or a negative number otherwise, so comparing with 1
    // makes an internal error count as a failed check.
    return EVP_DigestVerify(ctx.get(), signature, SIGNATURE_SIZE,
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr) != 1) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
    const auto lines = lines_of(trim(text));
    if (lines.empty() || lines.size() > 2 ||
        (lines.size() == 2 && lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED)) {
        return std::nullopt;
    }
    const auto bytes = decode(trim(lines.back()));
    // 42 bytes are the 2 of "Ed", the 8 of the ID and the 32 of the key, which is why the copies
    // below start at offsets 2 and 10.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
        return std::nullopt;
    }
    PublicKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

std::vector<PublicKey> parse_public_keys(std::string_view text) {
    std::vector<PublicKey> keys;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of(",; \t\r\n", start);
        const std::string_view item =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        // Doubled or trailing separators give empty items, which are skipped. White space
        // separates too, so a key's comment line cannot be part of the list: its words would be
        // read as keys and empty the result.
        if (!item.empty()) {
            auto key = parse_public_key(item);
            if (!key) {
                return {};
            }
            keys.push_back(*key);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return keys;
}

SignatureCheck verify_signature(std::string_view data, std::string_view signature,
                                const std::vector<PublicKey>& keys) {
    if (trim(signature).empty()) {
        return SignatureCheck::missing;
    }
    const auto lines = lines_of(signature);
    if (lines.size() != 4 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED ||
        lines[2].substr(0, TRUSTED.size()) != TRUSTED) {
        return SignatureCheck::malformed;
    }
    const auto first = decode(trim(lines[1]));
    const auto global = decode(trim(lines[3]));
    // The first blob holds 2 + 8 + 64 = 74 bytes: algorithm, key ID and signature. The reads at
    // offsets 2 and 10 below rely on this check.
    if (!first || first->size() != 2 + 8 + SIGNATURE_SIZE || !global ||
        global->size() != SIGNATURE_SIZE) {
        return SignatureCheck::malformed;
    }
    const std::string algorithm = first->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") {
        return SignatureCheck::malformed;
    }
    // The ID only selects a key and proves nothing by itself. If two keys shared an ID, the first
    // in the list would be the one tried.
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) {
        return std::memcmp(k.id.data(), first->data() + 2, k.id.size()) == 0;
    });
    if (key == keys.end()) {
        return SignatureCheck::unknown_key;
    }
    const auto* sig = reinterpret_cast<const unsigned char*>(first->data() + 10);
    // "Ed" verifies the data itself; "ED" replaces the message with its 64-byte hash.
    std::optional<std::string> message(std::string{data});
    if (algorithm == "ED") {
        message = blake2b512(data);
        if (!message) {
            return SignatureCheck::bad;
        }
    }
    if (!ed25519_verify(*key, sig, *message)) {
        return SignatureCheck::bad;
    }
    // The trusted comment is signed together with the first signature.
    const std::string signed_comment =
        first->substr(10) + std::string(lines[2].substr(TRUSTED.size()));
    if (!ed25519_verify(*key, reinterpret_cast<const unsigned char*>(global->data()),
                        signed_comment)) {
        return SignatureCheck::bad;
    }
    return SignatureCheck::valid;
}

std::string describe(SignatureCheck check) {
    switch (check) {
        case SignatureCheck::valid:
            return "assinatura válida";
        case SignatureCheck::missing:
            return "manifesto sem assinatura";
        case SignatureCheck::malformed:
            return "assinatura ilegível";
        case SignatureCheck::unknown_key:
            return "assinatura de uma chave desconhecida";
        case SignatureCheck::bad:
            return "assinatura inválida";
    }
    // Reached only by a value outside the enum, which reads as invalid.
    return "assinatura inválida";
}

}  // namespace agent::update
