/*
 * Seals the token with a per-user key and opens it again. protect_token gets the key through
 * read_key; on first use create_key makes the file and the key is then read back, so that what is
 * used is the key in the file, even when another process made it. Marker, nonce, ciphertext and
 * tag are laid out in one buffer, which unprotect_token cuts apart by the same lengths. The plain
 * text is handed out only after its tag has matched. Failures leave as TokenProtectionError with
 * the system's or OpenSSL's text.
 */
#include "token_protection.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// The stored form is Base64 (done by the caller) of:
//   0xFF (version 1 marker; never the first byte of UTF-8 text) | nonce (12) | ciphertext | tag
//   (16)
// encrypted with AES-256-GCM under a random per-user key kept in "token.key" (mode 0600) in the
// settings folder. Anything else is taken as the old form, the token's own UTF-8 bytes.

namespace agent::config {

namespace {

constexpr unsigned char BLOB_MARKER_V1 = 0xFF;
constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;
// Authenticated with the token but not stored in the blob: both directions must feed the same
// bytes, so changing this text makes blobs already stored fail their tag check.
constexpr std::string_view AAD = "PrinterAgentToken";
constexpr const char* KEY_FILE = "token.key";

// The destructor wipes the key on every way out of a scope, exceptions included. OPENSSL_cleanse
// is used because a compiler may drop a plain memset on memory that is about to die.
struct Key {
    std::array<unsigned char, KEY_LEN> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

[[noreturn]] void fail_errno(const std::string& what, int err) {
    throw TokenProtectionError(what + ": " + std::generic_category().message(err));
}

// Reports the oldest error in OpenSSL's queue and then empties the queue, so that leftovers do not
// turn up in the message of a later failure. With an empty queue the message is `what` alone.
[[noreturn]] void fail_openssl(const std::string& what) {
    const unsigned long code = ERR_get_error();
    std::array<char, 256> buf{};
    if (code != 0) {
        ERR_error_string_n(code, buf.data(), buf.size());
    }
    ERR_clear_error();
    throw TokenProtectionError(code != 0 ? what + ": " + buf.data() : what);
}

// Owns one descriptor and closes it when the scope ends. Copying is deleted because two owners
// would close the same number twice, the second time perhaps someone else's file.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads the key; false when the file does not exist. Throws on any other failure.
bool read_key(const std::filesystem::path& path, Key& key) {
    // O_NOFOLLOW makes a symbolic link in the key's place an error instead of following it; only
    // ENOENT counts as "no key yet".
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail_errno("chave do token " + path.string(), errno);
    }
    // One byte more than a key: a longer file fills all 33 bytes and fails the length check below,
    // where a 32-byte buffer would accept its first part.
    std::array<unsigned char, KEY_LEN + 1> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("chave do token " + path.string(), errno);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got != KEY_LEN) {
        OPENSSL_cleanse(buf.data(), buf.size());
        throw TokenProtectionError("chave do token " + path.string() + ": tamanho inválido");
    }
    std::memcpy(key.bytes.data(), buf.data(), KEY_LEN);
    OPENSSL_cleanse(buf.data(), buf.size());
    return true;
}

// Creates the key file without ever exposing a partly written key: the key is written to a
// private temporary file which is then linked into place (link fails if another process won).
void create_key(const std::filesystem::path& path) {
    Key fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
        fail_openssl("gerar chave do token");
    }
    std::filesystem::path tmp = path;
    // The process id keeps two processes off each other's temporary file, as in
    // "token.key.1234.tmp". A leftover of that name is removed first, or O_EXCL would refuse to
    // create it.
    tmp += "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(tmp.c_str());
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            fail_errno("criar chave do token " + tmp.string(), errno);
        }
        ::fchmod(fd.get(), 0600);
        std::size_t done = 0;
        // write may take fewer bytes than asked, so the loop goes on from `done` until all 32 are
        // out.
        while (done < KEY_LEN) {
            const ssize_t n = ::write(fd.get(), fresh.bytes.data() + done, KEY_LEN - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // errno is saved before the unlink, which may overwrite it.
                const int err = errno;
                ::unlink(tmp.c_str());
                fail_errno("gravar chave do token " + tmp.string(), err);
            }
            done += static_cast<std::size_t>(n);
        }
        // The bytes must be on disk before the final name exists; otherwise a crash could leave a
        // "token.key" without its content.
        if (::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            fail_errno("gravar chave do token " + tmp.string(), err);
        }
    }
    // link refuses an existing name, where rename would replace a key that another process may
    // already have encrypted with. EEXIST is therefore no failure: the caller reads the key that
    // won.
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && err != EEXIST) {
        fail_errno("criar chave do token " + path.string(), err);
    }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) {
        fail_openssl("EVP_CIPHER_CTX_new");
    }
    return ctx;
}

const unsigned char* uc(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string protect_token(std::string_view plain, const std::filesystem::path& settings_dir) {
    const std::filesystem::path key_path = settings_dir / KEY_FILE;
    Key key;
    if (!read_key(key_path, key)) {
        create_key(key_path);
        // Read back instead of returned by create_key, because the file may hold the other
        // process's key.
        if (!read_key(key_path, key)) {
            fail_errno("chave do token " + key_path.string(), ENOENT);
        }
    }
    // Sized once for the four parts: a 40-byte token gives 1 + 12 + 40 + 16 = 69 bytes. The
    // pointers below rest on this size.
    std::string blob(1 + NONCE_LEN + plain.size() + TAG_LEN, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = BLOB_MARKER_V1;
    unsigned char* nonce = out + 1;
    unsigned char* cipher = nonce + NONCE_LEN;
    unsigned char* tag = cipher + plain.size();
    // A fresh nonce for each call: GCM loses its protection when a nonce repeats under one key.
    if (RAND_bytes(nonce, static_cast<int>(NONCE_LEN)) != 1) {
        fail_openssl("gerar nonce");
    }
    CipherCtx ctx = new_ctx();
    int len = 0;
    // The order matters: the extra data goes in with a null output before the token, and the tag
    // can be fetched only after the final step. The || chain stops at the first call that fails.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, uc(AAD), static_cast<int>(AAD.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, uc(plain), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN), tag) != 1) {
        fail_openssl("cifrar token");
    }
    return blob;
}

std::string unprotect_token(std::string_view blob, const std::filesystem::path& settings_dir) {
    if (blob.empty() || static_cast<unsigned char>(blob[0]) != BLOB_MARKER_V1) {
        return std::string(blob);  // the old unprotected form
    }
    // The smallest blob is 1 + 12 + 16 = 29 bytes, an empty token. Without this check the
    // subtraction for cipher_len would wrap around.
    if (blob.size() < 1 + NONCE_LEN + TAG_LEN) {
        throw TokenProtectionError("token protegido truncado");
    }
    const std::filesystem::path key_path = settings_dir / KEY_FILE;
    Key key;
    // A missing key is not created here: a new one could not open this blob.
    if (!read_key(key_path, key)) {
        fail_errno("chave do token " + key_path.string(), ENOENT);
    }
    const auto* nonce = uc(blob) + 1;
    const auto* cipher = nonce + NONCE_LEN;
    const std::size_t cipher_len = blob.size() - 1 - NONCE_LEN - TAG_LEN;
    std::array<unsigned char, TAG_LEN> tag{};
    std::memcpy(tag.data(), cipher + cipher_len, TAG_LEN);
    std::string plain(cipher_len, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx ctx = new_ctx();
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, uc(AAD), static_cast<int>(AAD.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN),
                            tag.data()) != 1) {
        fail_openssl("decifrar token");
    }
    // This step compares the tag. Until it succeeds the decrypted bytes are unverified, so on a
    // mismatch they are wiped and not returned.
    if (EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), plain.size());
        throw TokenProtectionError(
            "token protegido não confere com a chave deste usuário (corrompido ou de outra conta)");
    }
    return plain;
}

}  // namespace agent::config
