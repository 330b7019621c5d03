/*
 * Leaves trust to OpenSSL's default certificate locations and reports no further roots.
 */
#include "tls_roots.h"

#include <openssl/ssl.h>

namespace agent::channel {

void trust_system_roots(ssl_ctx_st* ctx) {
    SSL_CTX_set_default_verify_paths(ctx);
}

std::vector<std::string> system_root_certificates() {
    return {};
}

}  // namespace agent::channel
