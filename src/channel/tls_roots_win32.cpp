#include "tls_roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace agent::channel {

void trust_system_roots(ssl_ctx_st* ctx) {
    // The default locations still count: SSL_CERT_FILE and SSL_CERT_DIR name extra roots.
    SSL_CTX_set_default_verify_paths(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& der : system_root_certificates()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
        if (cert == nullptr) {
            continue;  // a certificate OpenSSL cannot read is one root fewer, not a failure
        }
        X509_STORE_add_cert(store, cert);  // a duplicate of a default root is refused harmlessly
        X509_free(cert);
    }
    // What was refused above is no error of the connection that follows.
    ERR_clear_error();
}

}  // namespace agent::channel
