// A vendor's key for the updater's tests: an Ed25519 key pair with a minisign key ID, made with
// OpenSSL, that signs as minisign does (and as scripts/sign-release does).
#pragma once

#include "config/base64.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace agent::update {

// An Ed25519 key pair with a minisign key ID, that signs as minisign does.
class Signer {
public:
    explicit Signer(char id_byte) : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
        id_.assign(8, id_byte);
    }
    ~Signer() { EVP_PKEY_free(key_); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // The base64 line of the public key.
    std::string public_key() const {
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &size);
        return config::base64_encode("Ed" + id_ + std::string(reinterpret_cast<char*>(raw), 32));
    }

    std::string sign(std::string_view data, std::string trusted = "timestamp:1") const {
        unsigned char digest[64];
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr);
        const std::string first = raw_sign(std::string(reinterpret_cast<char*>(digest), size));
        const std::string global = raw_sign(first + trusted);
        return "untrusted comment: signature from minisign secret key\n" +
               config::base64_encode("ED" + id_ + first) + "\ntrusted comment: " + trusted + "\n" +
               config::base64_encode(global) + "\n";
    }

private:
    std::string raw_sign(std::string_view message) const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t size = sizeof sig;
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx.get(), sig, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return std::string(reinterpret_cast<char*>(sig), size);
    }

    EVP_PKEY* key_;
    std::string id_;
};

}  // namespace agent::update
